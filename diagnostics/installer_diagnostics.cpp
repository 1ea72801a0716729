#include "diagnostics/installer_diagnostics.h"

#include <span>

namespace ombrel {

namespace {

template <typename E>
std::set<std::string> wireNameSet() {
  const std::span<const std::string_view> names = allWireNames<E>();
  return std::set<std::string>(names.begin(), names.end());
}

}  // namespace

// Function-local statics: built once, thread-safely, on first use.
const std::set<std::string>& InstallerDiagnostics::allowedSteps() {
  static const std::set<std::string> s = wireNameSet<DiagStep>();
  return s;
}
const std::set<std::string>& InstallerDiagnostics::allowedStatuses() {
  static const std::set<std::string> s = wireNameSet<DiagStatus>();
  return s;
}
const std::set<std::string>& InstallerDiagnostics::allowedSources() {
  static const std::set<std::string> s = wireNameSet<DiagSource>();
  return s;
}
const std::set<std::string>& InstallerDiagnostics::allowedErrorCodes() {
  static const std::set<std::string> s = wireNameSet<DiagErrorCode>();
  return s;
}

}  // namespace ombrel
