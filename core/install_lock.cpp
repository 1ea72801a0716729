#include "core/install_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#include "core/constants.h"
#include "core/fs_util.h"
#include "core/probes.h"

namespace ombrel {

namespace {

using Clock = std::chrono::steady_clock;

int flockNoIntr(int fd, int op) {
  int rc;
  do {
    rc = ::flock(fd, op);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The canonical upper-case UUID text our working directories end in
// (8-4-4-4-12 hexadecimal digits): anything else is a neighbour's.
bool isUpperUuid(const std::string& s, size_t from) {
  if (s.size() - from != 36) return false;
  for (size_t i = 0; i < 36; ++i) {
    const char c = s[from + i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

// Working directories this process holds, for removeLeasedWorkDirs.
std::timed_mutex& leasedMutex() {
  static std::timed_mutex m;
  return m;
}
std::set<std::string>& leased() {
  static std::set<std::string> s;
  return s;
}
// Leased directories whose removal did not finish (under leasedMutex).
std::set<std::string>& unremoved() {
  static std::set<std::string> s;
  return s;
}

// Removes a leased directory, noting it when something of it stays.
void removeLeased(const std::string& path) noexcept {
  if (removeTree(path).complete()) return;
  try {
    unremoved().insert(path);
  } catch (...) {
  }
}

}  // namespace

FileLock::FileLock(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) throwErrno("cannot open lock file", path);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    throwErrno(err, "cannot open lock file", path);
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != ::getuid()) {
    ::close(fd);
    throwErrno(EPERM, "cannot open lock file", path);
  }
  // A second name makes the file someone else's too (a script of the user's
  // hard-linked here): never locked, never changed.
  if (st.st_nlink != 1) {
    ::close(fd);
    throwErrno(EMLINK, "cannot open lock file", path);
  }
  (void)::fchmod(fd, 0600);
  fd_ = fd;
}

FileLock::~FileLock() {
  unlock();
  ::close(fd_);
}

bool FileLock::tryLock() {
  if (locked_) return true;
  if (flockNoIntr(fd_, LOCK_EX | LOCK_NB) == 0) {
    locked_ = true;
    return true;
  }
  if (errno == EWOULDBLOCK) return false;
  throwErrno("cannot lock", "");
}

bool FileLock::lockWithin(double seconds, const CancelToken* cancel) {
  if (std::isnan(seconds) || seconds < 0) seconds = 0;
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                         std::min(seconds, 10.0 * 365 * 24 * 3600)));
  int backoffMs = 5;
  for (;;) {
    if (cancel && cancel->requested()) throw CancelledError();
    if (tryLock()) return true;
    const auto now = Clock::now();
    if (now >= deadline) return false;
    // flock has no time-out of its own: retry, sleeping on the cancel token
    // so a request ends the wait at once.
    const auto leftMs = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    const int waitMs = static_cast<int>(std::min<long long>(leftMs, backoffMs));
    backoffMs = std::min(backoffMs * 2, 100);
    if (cancel) {
      pollfd p{cancel->waitFd(), POLLIN, 0};
      (void)::poll(&p, 1, waitMs);
    } else {
      (void)::poll(nullptr, 0, waitMs);
    }
  }
}

void FileLock::unlock() noexcept {
  if (!locked_) return;
  (void)flockNoIntr(fd_, LOCK_UN);
  locked_ = false;
}

WorkDirLease::WorkDirLease(const InstallerConfig& cfg, const std::string& prefix) {
  hold([&] { return makePrivateTempDir(cfg, prefix); });
}

WorkDirLease::WorkDirLease(const std::string& parent, const std::string& prefix) {
  hold([&] {
    const std::string path = joinPath(parent, prefix + "-" + newUuidUpper());
    if (::mkdir(path.c_str(), 0700) != 0) throwErrno("cannot create directory", path);
    ::chmod(path.c_str(), 0700);
    return path;
  });
}

template <typename MakeDir>
void WorkDirLease::hold(const MakeDir& make) {
  // A sweep may catch the new directory between mkdir and flock, lock it
  // and remove it: the owner notices (its path no longer names what it
  // holds) and makes another.
  for (int attempt = 0;; ++attempt) {
    const std::string path = make();
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (attempt < 5 && errno == ENOENT) continue;
      throwErrno("cannot open directory", path);
    }
    struct stat held, named;
    if (flockNoIntr(fd, LOCK_EX) != 0 || ::fstat(fd, &held) != 0) {
      const int err = errno;
      ::close(fd);
      removeTreeNoThrow(path);
      throwErrno(err, "cannot lock", path);
    }
    if (::lstat(path.c_str(), &named) != 0 || !sameFile(held, named)) {
      ::close(fd);
      if (attempt < 5) continue;
      throwErrno(ENOENT, "cannot create directory", path);
    }
    path_ = path;
    fd_ = fd;
    break;
  }
  try {
    std::lock_guard<std::timed_mutex> lock(leasedMutex());
    leased().insert(path_);
  } catch (...) {
    // Only removeLeasedWorkDirs misses it; the next install's sweep will not.
  }
}

WorkDirLease::~WorkDirLease() {
  // Removed while still held, so no sweep races the removal, and while
  // still listed, so a signal path that ends the program meanwhile finishes
  // the removal instead of leaving half of it.
  const bool complete = removeTree(path_).complete();
  try {
    std::lock_guard<std::timed_mutex> lock(leasedMutex());
    leased().erase(path_);
    if (!complete) unremoved().insert(path_);
  } catch (...) {
  }
  ::close(fd_);
}

TreeRemovalReport WorkDirLease::remove() noexcept { return removeTree(path_); }

int sweepStaleWorkDirs(const std::string& parent, const std::string& prefix) noexcept {
  int removed = 0;
  try {
    const std::string start = prefix + "-";
    std::vector<std::string> names;
    if (DIR* d = ::opendir(parent.c_str())) {
      while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() > start.size() && name.compare(0, start.size(), start) == 0 &&
            isUpperUuid(name, start.size()))
          names.push_back(name);
      }
      ::closedir(d);
    }
    for (const std::string& name : names) {
      const std::string path = joinPath(parent, name);
      struct stat named;
      if (::lstat(path.c_str(), &named) != 0 || !S_ISDIR(named.st_mode) || named.st_uid != ::getuid())
        continue;
      const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) continue;
      struct stat held;
      if (flockNoIntr(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 && sameFile(held, named)) {
        if (removeTree(path).complete()) ++removed;
      }
      ::close(fd);
    }
  } catch (...) {
  }
  return removed;
}

void removeLeasedWorkDirs() noexcept {
  // The list is held only for an insert or an erase; a bounded wait keeps a
  // signal path from skipping a lease that is being registered.
  std::unique_lock<std::timed_mutex> lock(leasedMutex(), std::defer_lock);
  if (!lock.try_lock_for(std::chrono::seconds(2))) return;
  for (const std::string& path : leased()) removeLeased(path);
}

std::vector<std::string> interruptedInstallLeftovers(const std::string& homeDir) noexcept {
  std::vector<std::string> out;
  try {
    {
      std::unique_lock<std::timed_mutex> lock(leasedMutex(), std::defer_lock);
      if (lock.try_lock_for(std::chrono::seconds(2))) {
        for (const std::string& path : unremoved()) {
          struct stat st;
          if (::lstat(path.c_str(), &st) == 0) out.push_back(path);
        }
      }
    }
    const std::string releases =
        joinPath(joinPath(homeDir, InstallerConstants::addonHomeInHome), "releases");
    if (DIR* d = ::opendir(releases.c_str())) {
      while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name.rfind(".staging-", 0) == 0) out.push_back(joinPath(releases, name));
      }
      ::closedir(d);
    }
  } catch (...) {
  }
  return out;
}

std::string interruptionCleanupText(const std::vector<std::string>& left) {
  if (left.empty()) return "已结束子进程并删除临时目录";
  constexpr std::size_t kNamed = 3;
  std::string s = "已结束子进程，但以下临时目录仍未删除：";
  for (std::size_t i = 0; i < left.size() && i < kNamed; ++i) s += (i ? "、" : "") + left[i];
  if (left.size() > kNamed) s += " 等 " + std::to_string(left.size()) + " 项";
  return s;
}

}  // namespace ombrel
