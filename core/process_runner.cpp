#include "core/process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "core/fs_util.h"
#include "core/installer_error.h"

namespace ombrel {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kOutputBound = 2097152;  // 2 MiB per stream
constexpr std::size_t kReadChunk = 65536;
constexpr double kTerminateGraceSeconds = 3.0;
// A cancelled run has a caller that wants to stop now: less patience.
constexpr double kCancelGraceSeconds = 1.0;
// Longest timeout we turn into a deadline; beyond it the clock arithmetic
// would overflow and nobody waits that long anyway.
constexpr double kMaxTimeoutSeconds = 10.0 * 365 * 24 * 3600;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);  // a failure to close changes nothing for us
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Keeps our descriptors off 0, 1 and 2: the child's dup2 onto a standard
// descriptor must never be a no-op that leaves close-on-exec set.
int aboveStdio(int fd) {
  if (fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int err = errno;
  ::close(fd);
  errno = err;
  return moved;
}

void makePipe(Fd& readEnd, Fd& writeEnd) {
  int p[2];
#ifdef __APPLE__
  if (::pipe(p) != 0) throwErrno("cannot create pipe", "");
  ::fcntl(p[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(p[1], F_SETFD, FD_CLOEXEC);
#else
  if (::pipe2(p, O_CLOEXEC) != 0) throwErrno("cannot create pipe", "");
#endif
  Fd r(aboveStdio(p[0]));
  Fd w(aboveStdio(p[1]));
  if (!r || !w) throwErrno("cannot create pipe", "");
  readEnd = std::move(r);
  writeEnd = std::move(w);
}

void setNonBlocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

// The shell's convention: a death by signal N reads as 128 + N, so it is
// never 0 and never mistaken for a small exit code of the tool itself.
int decodeStatus(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return raw;
}

// Children a runner is waiting on, each the leader of its own process group.
// A pid leaves the set before it is reaped, so a group id found here is never
// one the system has handed out again.
std::mutex& liveMutex() {
  static std::mutex m;
  return m;
}
std::set<pid_t>& liveChildren() {
  static std::set<pid_t> s;
  return s;
}
void unregisterLive(pid_t pid) noexcept {
  try {
    std::lock_guard<std::mutex> lock(liveMutex());
    liveChildren().erase(pid);
  } catch (...) {
  }
}

std::atomic<CancelToken*> gProcessToken{nullptr};

// A child that outlived its terminate request and the grace period would
// otherwise stay a zombie (or a runaway) for the life of the installer. The
// runner has already given up on it, so a detached thread kills its group for
// good and reaps it; nothing waits for that thread.
void handToReaper(pid_t pid) noexcept {
  ::kill(-pid, SIGKILL);
  unregisterLive(pid);
  auto reap = [pid] {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  };
  try {
    std::thread(reap).detach();
  } catch (...) {
    // No thread to spare: SIGKILL ends the child promptly, reap it here.
    reap();
  }
}

// Blocks SIGPIPE on the calling thread while it writes into the child's
// input, so a child that closes its input early cannot end the installer;
// a SIGPIPE raised meanwhile is consumed before the mask is restored.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t pipeSet;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    active_ = pthread_sigmask(SIG_BLOCK, &pipeSet, &old_) == 0;
  }
  ~SigpipeGuard() {
    if (!active_) return;
    if (!wasPending_) {
      sigset_t pending;
      sigemptyset(&pending);
      if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
        sigset_t pipeSet;
        sigemptyset(&pipeSet);
        sigaddset(&pipeSet, SIGPIPE);
#ifdef __APPLE__
        int sig;
        sigwait(&pipeSet, &sig);
#else
        timespec zero{0, 0};
        sigtimedwait(&pipeSet, nullptr, &zero);
#endif
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t old_;
  bool wasPending_ = false;
  bool active_ = false;
};

class SpawnFileActions {
 public:
  SpawnFileActions() {
    if (int e = posix_spawn_file_actions_init(&fa_)) throw std::system_error(e, std::generic_category());
  }
  ~SpawnFileActions() { posix_spawn_file_actions_destroy(&fa_); }
  posix_spawn_file_actions_t* get() { return &fa_; }
  void check(int e) {
    if (e) throw std::system_error(e, std::generic_category(), "cannot prepare child process");
  }

 private:
  posix_spawn_file_actions_t fa_;
};

class SpawnAttr {
 public:
  SpawnAttr() {
    if (int e = posix_spawnattr_init(&at_)) throw std::system_error(e, std::generic_category());
  }
  ~SpawnAttr() { posix_spawnattr_destroy(&at_); }
  posix_spawnattr_t* get() { return &at_; }

 private:
  posix_spawnattr_t at_;
};

// posix_spawn may report a failed exec only as exit status 127 in the child;
// a missing or non-executable program must fail here, with its own error.
void checkExecutable(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) throwErrno("cannot launch", path);
  if (S_ISDIR(st.st_mode)) throwErrno(EISDIR, "cannot launch", path);
  if (!S_ISREG(st.st_mode)) throwErrno(EACCES, "cannot launch", path);
  if (::access(path.c_str(), X_OK) != 0) throwErrno("cannot launch", path);
}

// Tests take the wait path of platforms without a process descriptor.
std::atomic<bool> gPollingWait{false};

#if defined(__linux__) && defined(SYS_pidfd_open)
int openPidFd(pid_t pid) {
  if (gPollingWait.load(std::memory_order_acquire)) return -1;
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return -1;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}
#else
int openPidFd(pid_t) { return -1; }
#endif

struct OutStream {
  Fd fd;
  std::string* buf = nullptr;
  bool open() const { return static_cast<bool>(fd); }
};

// Reads what is available; the bound applies to the live stream only.
// Answers false once the stream is at its end (or broken).
bool readAvailable(OutStream& s, char* chunk, bool bounded) {
  for (;;) {
    ssize_t n = ::read(s.fd.get(), chunk, kReadChunk);
    if (n > 0) {
      if (!bounded || s.buf->size() < kOutputBound) s.buf->append(chunk, static_cast<std::size_t>(n));
      if (bounded) return true;  // back to poll: other streams get their turn
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    s.fd.reset();
    return false;
  }
}

// Whether the child has ended, without reaping it: while it is a zombie its
// process group id cannot be handed out again, so the group can still be
// signalled safely. ECHILD (someone else reaped it) counts as ended.
enum class ChildState { running, ended, lost };
ChildState childState(pid_t pid) {
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
      return info.si_pid == 0 ? ChildState::running : ChildState::ended;
    if (errno == EINTR) continue;
    return errno == ECHILD ? ChildState::lost : ChildState::running;
  }
}

}  // namespace

CancelToken::CancelToken() {
  int p[2];
#ifdef __APPLE__
  if (::pipe(p) != 0) throwErrno("cannot create pipe", "");
  for (int fd : p) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#else
  if (::pipe2(p, O_CLOEXEC) != 0) throwErrno("cannot create pipe", "");
#endif
  pipe_[0] = aboveStdio(p[0]);
  pipe_[1] = aboveStdio(p[1]);
  if (pipe_[0] < 0 || pipe_[1] < 0) {
    const int err = errno;
    if (pipe_[0] >= 0) ::close(pipe_[0]);
    if (pipe_[1] >= 0) ::close(pipe_[1]);
    throwErrno(err, "cannot create pipe", "");
  }
  setNonBlocking(pipe_[1]);
}

CancelToken::~CancelToken() {
  ::close(pipe_[0]);
  ::close(pipe_[1]);
}

void CancelToken::request(int reason) noexcept {
  if (reason == 0) reason = -1;
  int expected = 0;
  if (!reason_.compare_exchange_strong(expected, reason, std::memory_order_acq_rel)) return;
  // One byte, never read: the read end stays readable for every waiter.
  const int saved = errno;
  (void)!::write(pipe_[1], "x", 1);
  errno = saved;
}

CancelToken* processCancelToken() noexcept { return gProcessToken.load(std::memory_order_acquire); }
void setProcessCancelToken(CancelToken* token) noexcept {
  gProcessToken.store(token, std::memory_order_release);
}

void killRunningChildGroups() noexcept {
  // try_lock: a caller about to end the program must not wait on a runner.
  std::unique_lock<std::mutex> lock(liveMutex(), std::try_to_lock);
  if (!lock.owns_lock()) {
    for (int i = 0; i < 100 && !lock.try_lock(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!lock.owns_lock()) return;
  }
  for (pid_t pid : liveChildren()) ::kill(-pid, SIGKILL);
}

bool waitForRunningChildGroups(std::chrono::milliseconds bound) noexcept {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(liveMutex(), std::try_to_lock);
      if (lock.owns_lock() && liveChildren().empty()) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

EnvMap minimalEnv(const std::string& home, const std::optional<std::string>& tmpdir) {
  return EnvMap{
      {"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"},
      {"HOME", home},
      {"TMPDIR", tmpdir ? *tmpdir : platformTempDir()},
      {"LANG", "C"},
      {"LC_ALL", "C"},
  };
}

namespace {

// The descriptors of one run: the parent's ends stay here, the child's ends
// are closed once it holds its own copies.
struct RunPipes {
  Fd outRead, outWrite, errRead, errWrite, inRead, inWrite;
  Fd inputFile;
};

// O_NONBLOCK: a FIFO without a writer must not hold us in open(), outside
// the time-out; the child then gets the descriptor back in blocking mode.
Fd openInputFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throwErrno("cannot open input file", path);
  Fd f(aboveStdio(fd));
  if (!f) throwErrno("cannot open input file", path);
  const int fl = ::fcntl(f.get(), F_GETFL);
  if (fl >= 0) ::fcntl(f.get(), F_SETFL, fl & ~O_NONBLOCK);
  return f;
}

void addStandardDescriptors(SpawnFileActions& fa, const RunPipes& p, bool feedBytes) {
  if (p.inputFile) {
    fa.check(posix_spawn_file_actions_adddup2(fa.get(), p.inputFile.get(), 0));
  } else if (feedBytes) {
    fa.check(posix_spawn_file_actions_adddup2(fa.get(), p.inRead.get(), 0));
  } else {
    fa.check(posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0));
  }
  fa.check(posix_spawn_file_actions_adddup2(fa.get(), p.outWrite.get(), 1));
  fa.check(posix_spawn_file_actions_adddup2(fa.get(), p.errWrite.get(), 2));
}

void configureAttributes(SpawnAttr& attr, SpawnFileActions& fa) {
  // Its own process group: time-out and cancellation end the child together
  // with whatever it started, and a terminal's Ctrl-C reaches only us.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP;
  posix_spawnattr_setpgroup(attr.get(), 0);
  // Nothing but the three standard descriptors reaches the child, whatever
  // another thread opened without close-on-exec.
#ifdef __APPLE__
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
  (void)fa;
#elif defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  fa.check(posix_spawn_file_actions_addclosefrom_np(fa.get(), 3));
#else
  (void)fa;
#endif
  posix_spawnattr_setflags(attr.get(), flags);
  sigset_t noSignals;
  sigemptyset(&noSignals);
  posix_spawnattr_setsigmask(attr.get(), &noSignals);
  // Dispositions the installer ignores (SIGPIPE above all) are not inherited.
  sigset_t defaults;
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  posix_spawnattr_setsigdefault(attr.get(), &defaults);
}

// Spawn set-up: the child starts as the leader of a new process group with
// the run's descriptors and environment, and is registered as live.
pid_t spawnChild(const std::string& executable, const std::vector<std::string>& args, const EnvMap& env,
                 const RunPipes& pipes, bool feedBytes) {
  SpawnFileActions fa;
  addStandardDescriptors(fa, pipes, feedBytes);
  SpawnAttr attr;
  configureAttributes(attr, fa);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(executable.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> envStrings;
  envStrings.reserve(env.size());
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  envp.reserve(envStrings.size() + 1);
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  // Registered under the same lock as the spawn, so killRunningChildGroups
  // never misses a child that has just started.
  std::unique_lock<std::mutex> lock(liveMutex());
  if (int e = ::posix_spawn(&pid, executable.c_str(), fa.get(), attr.get(), argv.data(), envp.data())) {
    throwErrno(e, "cannot launch", executable);
  }
  try {
    liveChildren().insert(pid);
  } catch (...) {
  }
  return pid;
}

// The child has just been started and has been given nothing to read yet.
void limitAddressSpace(pid_t pid, std::uint64_t bytes, const std::string& executable) {
#ifdef __linux__
  const rlimit limit{static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)};
  if (::prlimit(pid, RLIMIT_AS, &limit, nullptr) == 0 || errno == ESRCH) return;
  const int err = errno;
  ::kill(-pid, SIGKILL);
  throwErrno(err, "cannot limit the memory of", executable);
#else
  (void)pid;
  (void)bytes;
  (void)executable;
#endif
}

Clock::duration toDuration(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// How a run's wait ended.
struct WaitEnd {
  int rawStatus = 0;  // -1: the status is lost
  bool terminateSent = false;
  bool cancelled = false;
};

// The wait loop: reads both streams, feeds standard input, and watches the
// child's end, the deadline and the cancel token. Sets `reaped` once the
// child is reaped (or someone else reaped it).
class ChildWait {
 public:
  ChildWait(pid_t pid, OutStream (&streams)[2], Fd& inWrite, std::string_view input, const CancelToken* cancel,
            double timeout, bool& reaped)
      : pid_(pid), streams_(streams), inWrite_(inWrite), pendingInput_(input), cancel_(cancel),
        deadline_(Clock::now() + toDuration(timeout)), reaped_(reaped), pidFd_(openPidFd(pid)) {}

  WaitEnd run() {
    for (;;) {
      if (ended()) break;
      if (!end_.terminateSent && cancel_ && cancel_->requested()) {
        end_.cancelled = true;
        terminateGroup(kCancelGraceSeconds);
        continue;
      }
      if (Clock::now() >= deadline_) {
        if (end_.terminateSent) break;  // grace period over: give up on the child
        terminateGroup(kTerminateGraceSeconds);
        continue;
      }
      pollOnce();
    }
    return end_;
  }

 private:
  // Reaps the child once it has ended; answers whether it has.
  bool ended() {
    const ChildState state = childState(pid_);
    if (state == ChildState::lost) {
      // Someone else reaped it (SIGCHLD ignored process-wide): it has ended,
      // its status is lost.
      unregisterLive(pid_);
      reaped_ = true;
      end_.rawStatus = -1;
      return true;
    }
    if (state != ChildState::ended) return false;
    // A child that was told to stop may leave members of its group that
    // ignored the request; they go before the leader is reaped.
    if (end_.terminateSent) ::kill(-pid_, SIGKILL);
    unregisterLive(pid_);
    while (::waitpid(pid_, &end_.rawStatus, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    return true;
  }

  void terminateGroup(double grace) {
    ::kill(-pid_, SIGTERM);
    end_.terminateSent = true;
    deadline_ = Clock::now() + toDuration(grace);
  }

  void pollOnce() {
    pollfd pfds[5];
    nfds_t n = 0;
    int streamIdx[2] = {-1, -1};
    for (int i = 0; i < 2; ++i) {
      if (streams_[i].open()) {
        streamIdx[i] = static_cast<int>(n);
        pfds[n++] = {streams_[i].fd.get(), POLLIN, 0};
      }
    }
    int inIdx = -1;
    if (inWrite_) {
      inIdx = static_cast<int>(n);
      pfds[n++] = {inWrite_.get(), POLLOUT, 0};
    }
    int pidIdx = -1;
    if (pidFd_) {
      pidIdx = static_cast<int>(n);
      pfds[n++] = {pidFd_.get(), POLLIN, 0};
    }
    if (cancel_ && !end_.terminateSent) pfds[n++] = {cancel_->waitFd(), POLLIN, 0};

    const int rc = ::poll(pfds, n, waitMs());
    if (rc < 0) {
      if (errno == EINTR) return;
      // poll itself failing leaves us only the slow way to notice the exit.
      pidFd_.reset();
      std::this_thread::sleep_for(std::chrono::milliseconds(backoffMs_));
      return;
    }
    if (rc == 0) return;
    for (int i = 0; i < 2; ++i) {
      if (streamIdx[i] >= 0 && pfds[streamIdx[i]].revents) readAvailable(streams_[i], chunk_, true);
    }
    if (inIdx >= 0 && pfds[inIdx].revents) feedInput(pfds[inIdx].revents);
    if (pidIdx >= 0 && (pfds[pidIdx].revents & (POLLERR | POLLNVAL))) pidFd_.reset();
  }

  // Without a process descriptor the exit is noticed by polling waitpid,
  // sleeping a little longer each time the child is still busy.
  int waitMs() {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    if (!pidFd_) {
      ms = std::min<long long>(ms, backoffMs_);
      backoffMs_ = std::min(backoffMs_ * 2, 50);
    }
    return static_cast<int>(std::clamp<long long>(ms, 0, 1000));
  }

  void feedInput(short revents) {
    if (revents & (POLLERR | POLLHUP | POLLNVAL)) {
      inWrite_.reset();  // the child closed its input: the rest is dropped
      return;
    }
    ssize_t wn = ::write(inWrite_.get(), pendingInput_.data(), pendingInput_.size());
    if (wn > 0) {
      pendingInput_.remove_prefix(static_cast<std::size_t>(wn));
      if (pendingInput_.empty()) inWrite_.reset();
    } else if (wn < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      inWrite_.reset();  // EPIPE and friends: ignored, as is the close
    }
  }

  pid_t pid_;
  OutStream (&streams_)[2];
  Fd& inWrite_;
  std::string_view pendingInput_;
  const CancelToken* cancel_;
  Clock::time_point deadline_;
  bool& reaped_;
  Fd pidFd_;
  WaitEnd end_;
  int backoffMs_ = 1;
  char chunk_[kReadChunk];
};

// Final drain, without the bound: the child's last writes are already in the
// pipes, so we take only what is readable right now and stop at the first
// "nothing more yet". A grandchild that inherited the pipe and keeps it open
// (or keeps writing) therefore cannot hold us here; a per-stream cap of a few
// pipe capacities stops one that writes faster than we read.
void drainFinal(OutStream (&streams)[2]) {
  constexpr std::size_t kFinalDrainCap = 4 * 1048576;
  char chunk[kReadChunk];
  for (auto& s : streams) {
    std::size_t taken = 0;
    while (s.open() && taken < kFinalDrainCap) {
      ssize_t n = ::read(s.fd.get(), chunk, kReadChunk);
      if (n > 0) {
        s.buf->append(chunk, static_cast<std::size_t>(n));
        taken += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;  // EOF, EAGAIN (a grandchild holds the pipe) or an error
    }
    s.fd.reset();
  }
}

}  // namespace

ProcessResult runProcess(const std::string& executable, const std::vector<std::string>& args,
                         const RunOptions& options) {
  const EnvMap env = options.env ? *options.env : minimalEnv(platformHomeDir());

  const CancelToken* cancel = options.cancel ? options.cancel : processCancelToken();
  if (cancel && cancel->requested()) throw CancelledError();

  // Standard input is settled before anything is started.
  RunPipes pipes;
  if (options.inputFilePath) pipes.inputFile = openInputFile(*options.inputFilePath);
  const bool feedBytes = !options.inputFilePath && options.inputData;

  checkExecutable(executable);

  makePipe(pipes.outRead, pipes.outWrite);
  makePipe(pipes.errRead, pipes.errWrite);
  if (feedBytes) makePipe(pipes.inRead, pipes.inWrite);

  std::optional<SigpipeGuard> sigpipe;
  if (feedBytes) sigpipe.emplace();

  const pid_t pid = spawnChild(executable, args, env, pipes, feedBytes);

  // The child holds its own copies now.
  pipes.outWrite.reset();
  pipes.errWrite.reset();
  pipes.inRead.reset();
  pipes.inputFile.reset();

  // From here on the child must end up reaped on every path, also when an
  // allocation fails while collecting its output.
  bool reaped = false;
  struct ReapGuard {
    pid_t pid;
    bool& reaped;
    ~ReapGuard() {
      if (!reaped) handToReaper(pid);
    }
  } reapGuard{pid, reaped};
  if (options.addressSpaceLimitBytes) limitAddressSpace(pid, *options.addressSpaceLimitBytes, executable);

  ProcessResult result;
  OutStream streams[2];
  streams[0].fd = std::move(pipes.outRead);
  streams[0].buf = &result.out;
  streams[1].fd = std::move(pipes.errRead);
  streams[1].buf = &result.err;
  for (auto& s : streams) setNonBlocking(s.fd.get());

  std::string_view input;
  if (feedBytes) {
    input = *options.inputData;
    setNonBlocking(pipes.inWrite.get());
    if (input.empty()) pipes.inWrite.reset();
  }

  double timeout = options.timeoutSeconds;
  if (std::isnan(timeout) || timeout < 0) timeout = 0;
  timeout = std::min(timeout, kMaxTimeoutSeconds);
  const WaitEnd end = ChildWait(pid, streams, pipes.inWrite, input, cancel, timeout, reaped).run();

  pipes.inWrite.reset();

  if (end.terminateSent) {
    // Timed out or cancelled, whether or not the child ended during the grace
    // period. Collected output is discarded; a child still alive goes to the
    // reaper with its group (see ReapGuard).
    if (end.cancelled) throw CancelledError();
    throw InstallerError(DiagErrorCode::timeout,
                         {std::to_string(static_cast<long long>(timeout)), executable});
  }

  drainFinal(streams);
  result.status = end.rawStatus == -1 ? -1 : decodeStatus(end.rawStatus);
  return result;
}

void setPollingChildWaitForTesting(bool on) noexcept { gPollingWait.store(on, std::memory_order_release); }

}  // namespace ombrel
