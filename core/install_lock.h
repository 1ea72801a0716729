#pragma once
// Cross-process exclusion for installs: an advisory lock on a private file,
// and working directories that show whether their owner still lives.
#include <string>
#include <vector>

#include "core/fs_util.h"
#include "core/installer_config.h"
#include "core/process_runner.h"

namespace ombrel {

// An flock(2) on a private lock file: one holder at a time across processes
// (and across open descriptions within one). The kernel drops it when its
// holder ends, however it ends.
class FileLock {
 public:
  // Opens `path`, creating it 0600, without following a final link; it must
  // be a regular file owned by this user with no other name. Throws
  // std::system_error with the platform's words (ELOOP for a link, EPERM for
  // a foreign or special file, EMLINK for a second name); a refused file is
  // left exactly as it was.
  explicit FileLock(const std::string& path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  bool tryLock();
  // Waits at most `seconds` for the lock; false when the time ran out.
  // Throws CancelledError as soon as `cancel` is requested.
  bool lockWithin(double seconds, const CancelToken* cancel);
  void unlock() noexcept;
  bool locked() const noexcept { return locked_; }

 private:
  int fd_ = -1;
  bool locked_ = false;
};

// A private working directory (0700, "<prefix>-<UUID>" under cfg.tmpDir)
// that its owner holds with an flock on the directory itself while the object
// lives, so a sweep can tell it from one a killed run left. Removed when the
// object goes.
class WorkDirLease {
 public:
  WorkDirLease(const InstallerConfig& cfg, const std::string& prefix);
  // The same in `parent` instead of the temporary directory (a staging
  // folder beside where its contents go); `parent` must exist.
  WorkDirLease(const std::string& parent, const std::string& prefix);
  ~WorkDirLease();
  WorkDirLease(const WorkDirLease&) = delete;
  WorkDirLease& operator=(const WorkDirLease&) = delete;
  const std::string& path() const noexcept { return path_; }
  // Removes the directory now, still held, and says what stayed.
  TreeRemovalReport remove() noexcept;

 private:
  template <typename MakeDir>
  void hold(const MakeDir& make);

  std::string path_;
  int fd_ = -1;
};

// Removes the "<prefix>-<UUID>" directories in `parent` owned by this user
// that no live process holds; a name that merely starts with the prefix is
// not ours. Answers how many went. Meant to run under the install
// lock, which no install creating such a directory has to hold yet: the
// lease, not the lock, tells a live directory.
int sweepStaleWorkDirs(const std::string& parent, const std::string& prefix) noexcept;

// Removes every working directory this process holds a lease on, for a
// program about to end at once; the leases stay held until it ends.
void removeLeasedWorkDirs() noexcept;

// What an interrupted install left behind, for its front end to say: the
// release core's staging trees ("releases/.staging-*" in the add-on's folder
// under `homeDir`) and this process's working directories whose removal did
// not finish, each still there.
std::vector<std::string> interruptedInstallLeftovers(const std::string& homeDir) noexcept;

// The clause an interruption line ends with: "已结束子进程并删除临时目录"
// only when nothing stayed, otherwise what stayed.
std::string interruptionCleanupText(const std::vector<std::string>& left);

}  // namespace ombrel
