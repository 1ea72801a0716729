#pragma once
// The installer's one error type: a complete user-facing sentence.
#include <stdexcept>
#include <string>

namespace ombrel {

class InstallerError : public std::runtime_error {
 public:
  explicit InstallerError(std::string message)
      : std::runtime_error(message), message_(std::move(message)) {}

  // The carried sentence, unchanged.
  const std::string& message() const noexcept { return message_; }
  const std::string& errorDescription() const noexcept { return message_; }

 private:
  std::string message_;
};

// What a window or a log shows for any error: an InstallerError's message,
// otherwise the platform's own text.
inline std::string localizedDescription(const std::exception& e) { return e.what(); }

}  // namespace ombrel
