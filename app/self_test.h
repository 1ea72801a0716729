#pragma once
// The headless self-test behind "--self-test". The hooks exist so tests can
// prove each check fails when its defence is broken; the shipped program
// always runs with the real defences (empty hooks).
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

#include "core/installer_config.h"
#include "diagnostics/installer_diagnostics.h"

namespace ombrel {

struct SelfTestHooks {
  // Replaces validateDownloadUrl.
  std::function<std::string(const InstallerConfig&, const std::string&)> validateUrl;
  // Replaces InstallerDiagnostics::redactText.
  std::function<std::string(const std::string&, const std::string&, const std::string&)> redact;
  // Replaces InstallerDiagnostics::exportBundle.
  std::function<DiagExportResult(InstallerDiagnostics&, const std::optional<std::string>&, bool)>
      exportBundle;
};

// Runs every case in order; prints one JSON line on `out` on success, or one
// "SELF-TEST FAIL: " / "SELF-TEST ERROR: " line on `err`.
bool runSelfTestsWith(const InstallerConfig& cfg, const SelfTestHooks& hooks, std::ostream& out,
                      std::ostream& err);

}  // namespace ombrel
