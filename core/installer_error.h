#pragma once
// The installer's one error type, as data: a code, the stage that failed, the
// parameters of the user's sentence and a detail for the log (the platform's
// raw text, an errno, a tool's output). The sentence comes from the error
// table (core/error_table.h), never from the throw site.
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/error_codes.h"
#include "core/error_table.h"
#include "core/install_stages.h"

namespace ombrel {

class InstallerError : public std::runtime_error {
 public:
  // `params` fill the table's slots for `code`, in order; `detail` goes to the log only.
  // (Members are initialised in declaration order: the sentence is built
  // before `params` is moved into params_.)
  explicit InstallerError(ErrorCode code, std::vector<std::string> params = {}, std::string detail = {})
      : std::runtime_error(errorSentence(code, params)),
        message_(errorSentence(code, params)),
        code_(code),
        params_(std::move(params)),
        detail_(std::move(detail)) {}

  // The carried sentence, unchanged.
  const std::string& message() const noexcept { return message_; }

  ErrorCode code() const noexcept { return code_; }
  const std::vector<std::string>& params() const noexcept { return params_; }
  const std::string& detail() const noexcept { return detail_; }
  // The diagnostic step that failed, when a stage set it on the way out.
  std::optional<DiagStep> stage() const noexcept { return stage_; }
  void setStage(DiagStep step) noexcept { stage_ = step; }

 private:
  std::string message_;
  ErrorCode code_;
  std::vector<std::string> params_;
  std::string detail_;
  std::optional<DiagStep> stage_;
};

}  // namespace ombrel
