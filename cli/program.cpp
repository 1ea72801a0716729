// The front end as a program: its own standard streams, its signals, and a
// result that must reach standard output or the exit status says it did not.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "cli/cli.h"
#include "cli/failure.h"
#include "core/install_lock.h"
#include "core/process_runner.h"
#include "pipeline/installer_core.h"

namespace ombrel {

std::string interruptionLine(int sig, const std::vector<std::string>& left) {
  const char* name = sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : sig == SIGHUP ? "SIGHUP" : nullptr;
  const std::string what = name ? std::string(name) : "信号 " + std::to_string(sig);
  return "已收到 " + what + "，操作已中断：" + interruptionCleanupText(left) + "。";
}

int interruptionExitStatus(int sig) { return 128 + (sig > 0 ? sig : SIGTERM); }

namespace {

// Progress on a descriptor: a write that fails (the reader went away, the
// disk is full) is dropped and the next one tried again; it never ends the
// program and never silences the stream for good.
class FdStreamBuf : public std::streambuf {
 public:
  explicit FdStreamBuf(int fd) : fd_(fd) {}

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    writeAll(s, static_cast<std::size_t>(n));
    return n;
  }
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      const char ch = traits_type::to_char_type(c);
      writeAll(&ch, 1);
    }
    return traits_type::not_eof(c);
  }

 private:
  void writeAll(const char* s, std::size_t n) {
    while (n > 0) {
      const ssize_t w = ::write(fd_, s, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return;
      s += w;
      n -= static_cast<std::size_t>(w);
    }
  }
  int fd_;
};

// Writes all of `data`; answers 0 or the errno of the failure.
int writeAllOrErrno(int fd, const std::string& data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    const ssize_t w = ::write(fd, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return errno;
    if (w == 0) return EIO;
    p += w;
    left -= static_cast<std::size_t>(w);
  }
  return 0;
}

// A standard descriptor the program was started without gets /dev/null, so
// no file opened later lands on it and takes the result or the progress.
// Answers whether the descriptor was closed.
bool holdStandardSlot(int fd) {
  if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) return false;
  const int n = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
  if (n >= 0 && n != fd) {
    ::dup2(n, fd);
    ::close(n);
  }
  return true;
}

// Shared with the signal watcher, which may outlive runCliProgram (it waits
// in sigwait until the process ends): never freed.
struct Interruption {
  CancelToken token;
  CliRunState run;
  std::string homeDir;  // where an interrupted install's leftovers are looked for
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
};

// How long the watcher lets the install unwind on its own (its runner gives
// a cancelled child one second) before it ends the program itself: a backstop,
// since transfers, lock waits and children all watch the token. From the
// release's core on, a forced exit could report a release that is already
// switched in as interrupted, so the bound is longer there.
constexpr auto kUnwindBound = std::chrono::milliseconds(2500);
constexpr auto kUnwindBoundAfterHandoff = std::chrono::seconds(10);

// `step`: the step the run had reached (a DiagStep value, -1 none); the
// skills and the export come after the hand-off.
std::chrono::milliseconds unwindBound(int step) {
  if (step < 0) return kUnwindBound;
  const std::optional<InstallStage> stage = stageOfStep(static_cast<DiagStep>(step));
  if (!stage || *stage >= InstallStage::Handoff) return kUnwindBoundAfterHandoff;
  return kUnwindBound;
}

[[noreturn]] void watchSignals(Interruption* state, sigset_t set) {
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  state->token.request(sig);
  std::unique_lock<std::mutex> lock(state->mu);
  const auto bound = unwindBound(state->run.step.load(std::memory_order_acquire));
  if (state->cv.wait_for(lock, bound, [&] { return state->finished; })) {
    // runCliProgram reports and exits; this thread has nothing left to do.
    for (;;) ::pause();
  }
  // The install did not unwind in time: end it here, holding the lock so no
  // result is written after this line.
  killRunningChildGroups();
  removeLeasedWorkDirs();
  const std::string line = interruptionLine(sig, interruptedInstallLeftovers(state->homeDir)) + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  if (state->run.json.load(std::memory_order_acquire)) {
    const std::string result =
        failureJson(failureCodeText(std::make_exception_ptr(CancelledError())),
                    failureStage(state->run.step.load(std::memory_order_acquire)), line.substr(0, line.size() - 1));
    (void)writeAllOrErrno(STDOUT_FILENO, result);
  }
  ::_exit(interruptionExitStatus(sig));
}

}  // namespace

int runCliProgram(const std::vector<std::string>& args, const InstallerConfig& cfg) {
  holdStandardSlot(STDIN_FILENO);
  const bool outClosed = holdStandardSlot(STDOUT_FILENO);
  holdStandardSlot(STDERR_FILENO);

  // A reader that goes away must not end us: writes then fail with EPIPE.
  ::signal(SIGPIPE, SIG_IGN);

  // Blocked here, before any thread exists, so every later thread inherits
  // the mask and only the watcher takes these signals.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  auto* state = new Interruption();
  state->homeDir = cfg.homeDir;
  setProcessCancelToken(&state->token);
  std::thread(watchSignals, state, stopSignals).detach();

  FdStreamBuf errBuf(STDERR_FILENO);
  std::ostream err(&errBuf);
  std::ostringstream out;
  const CliDisplay display = cliDisplay(::isatty(STDERR_FILENO) == 1, std::getenv("NO_COLOR"), std::getenv("TERM"));
  const int rc = runCli(args, cfg, out, err, display, &state->run);

  std::lock_guard<std::mutex> lock(state->mu);
  state->finished = true;
  state->cv.notify_all();
  const std::string result = out.str();
  if (result.empty()) return rc;
  const int writeErr = outClosed ? EBADF : writeAllOrErrno(STDOUT_FILENO, result);
  if (writeErr != 0) {
    err << "结果无法写入标准输出：" << std::strerror(writeErr) << "\n";
    return 1;
  }
  return rc;
}

}  // namespace ombrel
