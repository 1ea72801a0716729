#pragma once
// What the front end says about a failure to a machine: one JSON object on
// standard output when --json asks for it.
#include <exception>
#include <optional>
#include <string>

namespace ombrel {

// The stage a run had reached, as the front end's observer saw it: an
// InstallStage value, or one of these past the install itself.
inline constexpr int kSkillsStage = 100;
inline constexpr int kExportStage = 101;

// The failure's code, for scripts to decide on: "cancelled" for an
// interruption, otherwise "unknown" until the error itself carries one.
std::string failureCode(std::exception_ptr error);

// The diagnostics vocabulary's name of the stage (0: none reached yet).
std::optional<std::string> failureStage(int stage);

// {"ok":false,"code":…,"stage":…,"message":…} and a newline.
std::string failureJson(const std::string& code, const std::optional<std::string>& stage,
                        const std::string& message);

}  // namespace ombrel
