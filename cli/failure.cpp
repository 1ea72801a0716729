#include "cli/failure.h"

#include <nlohmann/json.hpp>

#include "core/process_runner.h"
#include "diagnostics/vocabulary.h"
#include "pipeline/installer_core.h"
#include "pipeline/user_message.h"

namespace ombrel {

std::string failureCodeText(std::exception_ptr error) { return std::string(failureCodeName(error)); }

std::optional<std::string> failureStage(std::exception_ptr error, int step) {
  if (const std::optional<DiagStep> own = failureStep(error)) return std::string(wireName(*own));
  return failureStage(step);
}

std::optional<std::string> failureStage(int step) {
  if (step < 0 || static_cast<std::size_t>(step) >= kDiagSteps.size()) return std::nullopt;
  return std::string(wireName(static_cast<DiagStep>(step)));
}

std::string failureJson(const std::string& code, const std::optional<std::string>& stage,
                        const std::string& message) {
  // In the order people read it, not sorted.
  nlohmann::ordered_json j;
  j["ok"] = false;
  j["code"] = code;
  j["stage"] = stage ? nlohmann::ordered_json(*stage) : nlohmann::ordered_json(nullptr);
  j["message"] = message;
  // A message is the user's text and may carry bytes that are not UTF-8.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace ombrel
