#pragma once
// The install pipeline. Plain C++: no toolkit, no global setting; every
// outside effect goes through the InstallerConfig it is given.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/install_stages.h"
#include "core/installer_config.h"
#include "core/records.h"

namespace ombrel {

// The recorder is an implementation detail of the core here: callers that use
// `InstallerCore::diagnostics` include "diagnostics/installer_diagnostics.h".
class InstallerDiagnostics;

using LogFn = std::function<void(const std::string&)>;

// InstallStage, kInstallStageCount and stageName ("[k/N name]") come from the
// one stage list in core/install_stages.h.

// What a front end learns while an install runs. Every member may be empty.
struct InstallObserver {
  LogFn log;                                // progress lines
  std::function<void(InstallStage)> stage;  // entering a stage
  // During the base-image and release downloads: bytes so far, expected total (-1 unknown).
  std::function<void(std::int64_t received, std::int64_t expected)> bytes;
};

// Where the methods live: the constructor and paths in installer_core.cpp,
// installMailbox in install_mailbox.cpp, ensureBaseApp in base_app.cpp,
// fetchStatus and integrateSelectedHosts in skill_hosts.cpp.
class InstallerCore {
 public:
  // `cacheDir` empty: the diagnostics use the default cache directory of cfg.homeDir.
  explicit InstallerCore(InstallerConfig cfg, std::string cacheDir = {});
  ~InstallerCore();
  InstallerCore(const InstallerCore&) = delete;
  InstallerCore& operator=(const InstallerCore&) = delete;

  const InstallerConfig& config() const { return cfg_; }

  // Makes sure the base application is installed; answers its path, or
  // nothing when this machine is not Apple Silicon.
  std::optional<std::string> ensureBaseApp(const InstallObserver& observer);
  std::optional<std::string> ensureBaseApp(const LogFn& log);

  // Whether an install ends by asking the installed core for its skill hosts
  // and checklist, or leaves that to its caller, who writes skills next and
  // asks once afterwards.
  enum class StatusRead { afterInstall, byCaller };

  // One whole install of the add-on.
  InstallOutcome installMailbox(bool installBase, const InstallObserver& observer,
                                StatusRead status = StatusRead::afterInstall);
  InstallOutcome installMailbox(bool installBase, const LogFn& log);

  // <home>/<InstallerConstants::addonHomeInHome>/current/installer/entry.py
  std::string installedEntryPath() const;
  // Skill hosts and checklist from the installed core; never fails.
  std::pair<std::vector<SkillHostItem>, std::vector<ChecklistItem>> fetchStatus();
  // Writes the skill into the named hosts; answers the fresh checklist (from
  // the core's reply; a status is asked only when the reply has none).
  std::vector<ChecklistItem> integrateSelectedHosts(const std::vector<std::string>& hosts);

 private:
  // installMailbox without its last word on a failure.
  InstallOutcome runInstallStages(bool installBase, const InstallObserver& observer, StatusRead status);

  InstallerConfig cfg_;
  std::unique_ptr<InstallerDiagnostics> diagnostics_;  // after cfg_: constructed from it

 public:
  InstallerDiagnostics& diagnostics;  // the recorder of this core's events
};

}  // namespace ombrel
