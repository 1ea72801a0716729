#pragma once
// What the front end says about a failure to a machine: one JSON object on
// standard output when --json asks for it.
#include <exception>
#include <optional>
#include <string>

namespace ombrel {

// The failure's code, for scripts to decide on: the error's own code's name
// ("cancelled" for an interruption, "unknown" for an error that carries none).
std::string failureCodeText(std::exception_ptr error);

// The wire name of the step a run had reached (a DiagStep value; -1: none yet).
std::optional<std::string> failureStage(int step);

// The step the error itself says it failed in, else the step the run had reached.
std::optional<std::string> failureStage(std::exception_ptr error, int step);

// {"ok":false,"code":…,"stage":…,"message":…} and a newline.
std::string failureJson(const std::string& code, const std::optional<std::string>& stage,
                        const std::string& message);

}  // namespace ombrel
