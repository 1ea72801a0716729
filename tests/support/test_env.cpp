#include "test_env.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/fs_util.h"

namespace fs = std::filesystem;

namespace ombrel::test {

TempDir::TempDir(const std::string& tag) {
  std::string tmpl = (fs::temp_directory_path() / ("ombrel-test-" + tag + "-XXXXXX")).string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  // Resolves links in the temp path, so path_ matches paths that the code under test has resolved.
  path_ = fs::canonical(tmpl).string();
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything removable first (tests create read-only files and dirs).
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Opening up a directory before the iterator steps into it lets the walk continue inside.
    // Links are left out because chmod would change their target, perhaps outside this tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  ::chmod(path_.c_str(), 0700);
  fs::remove_all(path_, ec);
}

std::string TempDir::sub(const std::string& rel) const { return joinPath(path_, rel); }

InstallerConfig rootedConfig(const std::string& root) {
  InstallerConfig c = InstallerConfig::forPlatform();
  c.homeDir = joinPath(root, "home");
  c.tmpDir = joinPath(root, "tmp");
  c.systemApplicationsDir = joinPath(root, "Applications");
  makeDirs(c.homeDir, 0755);
  makeDirs(c.tmpDir, 0700);
  makeDirs(c.systemApplicationsDir, 0755);
  return c;
}

// The mode is set by chmod after writing, so the umask does not reduce it and a read-only file can
// still be filled first.
void writeFile(const std::string& path, const std::string& data, unsigned mode) {
  fs::create_directories(fs::path(path).parent_path());
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) throw std::runtime_error("cannot write " + path);
    f << data;
  }
  ::chmod(path.c_str(), mode);
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void makeDirs(const std::string& path, unsigned mode) {
  fs::create_directories(path);
  ::chmod(path.c_str(), mode);
}

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // A missing directory sets ec and gives an empty list.
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    out.push_back(it->path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace ombrel::test

namespace ombrel::test {

ThreadCredentials::ThreadCredentials(unsigned uid, unsigned gid) {
  const int n = ::getgroups(0, nullptr);
  std::vector<gid_t> groups(static_cast<size_t>(n > 0 ? n : 0));
  if (n > 0 && ::getgroups(n, groups.data()) != n) return;
  groups_.assign(groups.begin(), groups.end());
  // Groups first, then the group, then the user: once the user id is no longer
  // 0 the other two can no longer be changed.
  if (::syscall(SYS_setgroups, 0, nullptr) != 0) return;
  // The saved id stays 0 here and below, which lets the destructor return to root. The raw system
  // calls change the calling thread alone, where the library functions would change the whole
  // process, so the object must be destroyed on the thread that made it.
  if (::syscall(SYS_setresgid, gid, gid, 0) != 0) return;
  if (::syscall(SYS_setresuid, uid, uid, 0) != 0) return;
  ok_ = true;
}

ThreadCredentials::~ThreadCredentials() {
  std::vector<gid_t> groups(groups_.begin(), groups_.end());
  // Back to root before the groups can be restored; failing here would leave
  // the rest of the test binary running unprivileged, so stop loudly.
  if (::syscall(SYS_setresuid, 0, 0, 0) != 0 || ::syscall(SYS_setresgid, 0, 0, 0) != 0 ||
      ::syscall(SYS_setgroups, groups.size(), groups.data()) != 0)
    std::abort();
}

std::string writeHoldingPython3(const std::string& dir) {
  const std::string path = dir + "/python3";
  // A test creates "hold", starts an install and waits for "held" to appear, which shows that the
  // script is paused for 120 seconds. Other calls go straight to the real interpreter. dir stands
  // in single quotes in the script, so it must not contain one.
  writeFile(path,
            "#!/bin/sh\n"
            "case \"$2\" in\n"
            "  */installer/entry.py)\n"
            "    if [ \"$3\" = install ] && [ -e '" + dir + "/hold' ]; then : > '" + dir +
                "/held'; sleep 120; fi ;;\n"
            "esac\n"
            "exec /usr/bin/python3 \"$@\"\n",
            0755);
  return path;
}

}  // namespace ombrel::test
