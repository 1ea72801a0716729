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

// Writes <dir>/python3, a stand-in that holds the install core's "install"
// (touching <dir>/held, then sleeping) while <dir>/hold exists and otherwise
// runs the real interpreter; answers its path.
std::string writeHoldingPython3(const std::string& dir);
std::string readFile(const std::string& path);
void makeDirs(const std::string& path, unsigned mode = 0755);
// Names of the entries of a directory (not . and ..), sorted; empty if missing.
std::vector<std::string> listDir(const std::string& dir);

}  // namespace ombrel::test

namespace ombrel::test {

// Runs the calling thread (and the threads and processes it starts from now
// on) as an unprivileged user until the object goes. The raw system calls
// change only this thread's credentials, unlike glibc's wrappers, which
// change every thread; so a test running as root can check what an ordinary
// user meets without forking a threaded process. The saved user id stays 0,
// which is what lets the destructor switch back.
class ThreadCredentials {
 public:
  ThreadCredentials(unsigned uid, unsigned gid);
  ~ThreadCredentials();
  ThreadCredentials(const ThreadCredentials&) = delete;
  ThreadCredentials& operator=(const ThreadCredentials&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
  std::vector<unsigned> groups_;
};

}  // namespace ombrel::test
