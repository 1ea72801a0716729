#pragma once
// Environment and file probes. Probes never fail: inner failures are a
// negative answer. The two file-system operations throw.
#include <cstdint>
#include <optional>
#include <string>

#include "core/installer_config.h"
#include "core/process_runner.h"
#include "core/records.h"

namespace ombrel {

bool isAppleSilicon(const InstallerConfig& cfg);
bool checkCLTReady(const InstallerConfig& cfg);
void triggerCLTInstall(const InstallerConfig& cfg);
std::optional<BaseAppInfo> detectBaseApp(const InstallerConfig& cfg);

// <cfg.tmpDir>/<prefix>-<UUID>, mode 0700. Throws the platform's error.
std::string makePrivateTempDir(const InstallerConfig& cfg, const std::string& prefix);

// Reads a small regular file without following a final symbolic link.
// Throws InstallerError.
std::string readRegularNoFollow(const std::string& path, std::int64_t maxBytes,
                                bool requireOwner = true);

// The runner's default environment for this configuration:
// minimalEnv(cfg.homeDir, cfg.tmpDir).
EnvMap defaultEnv(const InstallerConfig& cfg);

// Reads a property list (XML or binary) file; the root must be a dictionary.
// Answers the string value of `key`, or nothing when the file, the root or
// the value is unusable.
std::optional<std::string> readPlistString(const std::string& plistPath, const std::string& key);

}  // namespace ombrel
