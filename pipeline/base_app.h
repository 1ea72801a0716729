#pragma once
// Helpers of the base-application install, exposed for tests and fuzzers.
#include <optional>
#include <string>
#include <string_view>

#include "core/installer_config.h"

namespace ombrel {

// The mount point in the property list that `hdiutil attach -plist` prints:
// the root must be a dictionary whose "system-entities" is a list of
// dictionaries; answers the first non-empty "mount-point" text among them.
std::optional<std::string> parseHdiutilMountPoint(std::string_view plistBytes);

// Moves `from` to `to` without ever replacing an item at `to`, even one that
// appears at the last moment. Answers 0, or the errno of the failure (EEXIST
// when `to` is occupied).
int renameNoReplace(const std::string& from, const std::string& to);

// Removes what killed base installs left: their work folders ("qzk-base-<UUID>")
// in the temporary directory and their staging folders
// (".qzk-base-stage-<UUID>") in both Applications folders, each only when
// it is this user's and no live run holds it. Run it under the install lock.
void sweepBaseAppDebris(const InstallerConfig& cfg) noexcept;

}  // namespace ombrel
