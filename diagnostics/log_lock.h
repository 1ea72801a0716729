#pragma once
// The cross-process lock of one cache directory's log files.
#include <atomic>
#include <string>

namespace ombrel::diag {

// How long a recorder or an export waits for another process's turn before
// going on without the disk log: a stopped process must not stall the queue.
inline constexpr int kLogLockWaitMs = 2000;
// Once the process is about to exit, a wait lasts at most this long from its
// start: enough for the turns of processes writing at the same moment, not
// for a holder that keeps the lock.
inline constexpr int kLogLockExitWaitMs = 150;

// An exclusive flock on the cache directory itself: every process keeps its
// size check, rotation and append (and the export its read of both files)
// inside one turn. Locking the directory leaves no file behind and needs no
// name of its own; the directory must be the user's own, as verified.
class LogLock {
 public:
  LogLock() = default;
  ~LogLock() { release(); }
  LogLock(const LogLock&) = delete;
  LogLock& operator=(const LogLock&) = delete;

  // Takes the lock unless it is held already; false when the directory
  // cannot be opened as the user's own directory or the wait ran out. After a
  // failure it does not try again until release(), so a batch pays for one
  // bounded wait at most.
  // Once `stop` is set, the wait ends kLogLockExitWaitMs after it started.
  bool acquire(const std::string& cacheDir, int waitMs = kLogLockWaitMs,
               const std::atomic<bool>* stop = nullptr);
  void release() noexcept;
  bool held() const { return fd_ >= 0; }
  // The last acquire() failed because another process kept its turn for the
  // whole wait (not because the directory was unusable).
  bool timedOut() const { return timedOut_; }

 private:
  int fd_ = -1;
  bool failed_ = false;
  bool timedOut_ = false;
};

// `dir` without trailing slashes and "." components, so that the last
// component names the directory itself: an lstat of "link/" or "link/."
// follows the link.
std::string withoutTrailingSlashes(const std::string& dir);

}  // namespace ombrel::diag
