#pragma once
// The one blocking child-process runner. No shell anywhere.
#include <atomic>
#include <cstdint>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/installer_error.h"

namespace ombrel {

// A request to stop what a program is doing. request() is async-signal-safe,
// so a signal handler may call it; a runner waiting on a child notices at once
// (waitFd() turns readable and stays so) and ends the child's process group.
class CancelToken {
 public:
  CancelToken();  // throws std::system_error when no pipe can be made
  ~CancelToken();
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;

  // `reason` is non-zero (the front ends pass the signal number); the first
  // request wins.
  void request(int reason) noexcept;
  bool requested() const noexcept { return reason_.load(std::memory_order_acquire) != 0; }
  int reason() const noexcept { return reason_.load(std::memory_order_acquire); }
  int waitFd() const noexcept { return pipe_[0]; }

 private:
  std::atomic<int> reason_{0};
  int pipe_[2] = {-1, -1};
};
static_assert(std::atomic<int>::is_always_lock_free);

// The token a program's front end installs for everything it runs (nullptr
// when none); runners without a token of their own watch it.
CancelToken* processCancelToken() noexcept;
void setProcessCancelToken(CancelToken* token) noexcept;

// What a cancelled run throws.
class CancelledError : public InstallerError {
 public:
  CancelledError() : InstallerError(ProductError::cancelled) {}
};

using EnvMap = std::map<std::string, std::string>;

struct ProcessResult {
  int status = 0;   // the child's termination status as the platform reports it
  std::string out;  // standard output (bounded near 2 MiB)
  std::string err;  // standard error (bounded near 2 MiB)
};

// Every member has a default, so callers can name just what they set
// (RunOptions{.env = e, .timeoutSeconds = 30}).
struct RunOptions {
  std::optional<std::string> inputData = std::nullopt;      // bytes written to standard input
  std::optional<std::string> inputFilePath = std::nullopt;  // wins over inputData
  std::optional<EnvMap> env = std::nullopt;                 // absent: minimalEnv(platform home)
  double timeoutSeconds = 90;
  const CancelToken* cancel = nullptr;                      // absent: processCancelToken()
  // The child's address-space limit (RLIMIT_AS), set right after it starts
  // and before it is given any input; a run whose limit cannot be set fails.
  // Linux only: macOS lets no process set another's limits and enforces none
  // on address space, so there the option does nothing.
  std::optional<std::uint64_t> addressSpaceLimitBytes = std::nullopt;
};

// PATH, HOME, TMPDIR, LANG=C, LC_ALL=C. tmpdir absent: the per-user temp dir.
EnvMap minimalEnv(const std::string& home, const std::optional<std::string>& tmpdir = std::nullopt);

// Runs `executable` with `args` as the leader of a new process group; throws
// the platform's error when the input file cannot be opened or the launch
// fails, InstallerError on timeout, CancelledError when cancelled (also before
// anything started). On timeout and cancellation the whole group is ended:
// SIGTERM, then SIGKILL after a grace period, so no grandchild outlives the
// run. A non-zero status is returned, not thrown.
ProcessResult runProcess(const std::string& executable, const std::vector<std::string>& args,
                         const RunOptions& options = {});

// Sends SIGKILL to the process group of every child a runner of this process
// is waiting on. For a program about to end at once (the window closing
// during an install): nothing it started keeps running after it.
void killRunningChildGroups() noexcept;

// Waits at most `bound` until no runner of this process is waiting on a
// child any more (each ended and reaped); false when some still run.
bool waitForRunningChildGroups(std::chrono::milliseconds bound) noexcept;

// For tests: runs started from now on notice their child's end by polling,
// as on platforms without a process descriptor (macOS), instead of waiting
// on one.
void setPollingChildWaitForTesting(bool on) noexcept;

}  // namespace ombrel
