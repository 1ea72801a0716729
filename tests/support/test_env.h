#pragma once
// Test helpers: a temporary directory tree and a configuration rooted in it.
#include <string>
#include <vector>

#include "core/installer_config.h"

namespace ombrel::test {

// A fresh directory under the system temp dir, removed with everything in it
// when the object goes.
class TempDir {
 public:
  explicit TempDir(const std::string& tag = "t");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string sub(const std::string& rel) const;  // path()/rel

 private:
  std::string path_;
};

// InstallerConfig::forPlatform() with home, temp and /Applications moved into
// `root` (root/home, root/tmp, root/Applications are created). Tools keep their
// platform paths; the network settings are untouched.
InstallerConfig rootedConfig(const std::string& root);

// Helpers for writing fixtures.
void writeFile(const std::string& path, const std::string& data, unsigned mode = 0644);
std::string readFile(const std::string& path);
void makeDirs(const std::string& path, unsigned mode = 0755);
// Names of the entries of a directory (not . and ..), sorted; empty if missing.
std::vector<std::string> listDir(const std::string& dir);

}  // namespace ombrel::test
