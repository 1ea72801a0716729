// Many front-end processes on one machine, as a busy machine runs them: two
// and five installs at once into one home, interruptions by signal at random
// points, readers that go away and results that cannot be written.
//
// Every install is the whole front-end program (runCliProgram: its signal
// handling, its standard streams) in a process of its own; the distribution
// services run as programs of their own, one per offered version, so this
// process has a single thread whenever it forks.
#include <fcntl.h>
#include <sys/file.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/cli.h"
#include "core/process_runner.h"
#include "diagnostics/installer_diagnostics.h"
#include "diagnostics/log_lock.h"
#include "tests/integration/pipeline_support.h"
#include "tests/integration/server_process.h"

extern char** environ;

namespace ombrel {
namespace {

namespace fs = std::filesystem;
using fault::json;
using Clock = std::chrono::steady_clock;
using test::childrenOfSelf;
using test::kServerBin;
using test::lastLine;
using test::packedArchive;
using test::startServer;
using test::stopServer;

const std::vector<std::string> kVersions = {"1.0.1", "1.1.0", "1.2.0", "1.3.0"};
const std::vector<std::string> kInstall = {"--no-install-base"};

// The progress line of a run waiting for the lock (a progress line, not an error).
const std::string kWaiting(kInstallWaitNotice.substr(0, kInstallWaitNotice.find("{}")));
// The failures' sentences come from the error table: a downgrade is refused by
// the extraction check (whatever its detail), a run gives up after its 1-second bound.
const std::string kDowngradeRefused = fault::sentence(DiagErrorCode::mailboxExtractFailed, {""});
const std::string kLockTimedOut = fault::sentence(ProductError::installBusy, {"1"});

int threadCount() { return static_cast<int>(test::listDir("/proc/self/task").size()); }

std::string readIfThere(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec) ? test::readFile(path) : std::string();
}

// Waits, with its own bound, until `ready` holds.
template <typename Pred>
bool waitFor(Pred ready, std::chrono::seconds bound) {
  const auto deadline = Clock::now() + bound;
  while (!ready()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// One front-end program in a child process. Its standard output goes to
// `outFd` (-1: closed), its standard error to `errFd`; `closeInChild` are the
// test's own ends of pipes, which the program must not hold.
pid_t forkProgram(const InstallerConfig& cfg, const std::vector<std::string>& args, int outFd, int errFd,
                  std::vector<int> closeInChild = {}) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (int fd : closeInChild) ::close(fd);
    if (outFd < 0) {
      ::close(STDOUT_FILENO);
    } else if (outFd != STDOUT_FILENO) {
      ::dup2(outFd, STDOUT_FILENO);
      ::close(outFd);
    }
    if (errFd != STDERR_FILENO) {
      ::dup2(errFd, STDERR_FILENO);
      ::close(errFd);
    }
    ::_exit(runCliProgram(args, cfg));
  }
  return pid;
}

// The exit status, 128 + N for a death by signal N; -1 past the bound (the
// program is then killed).
int waitExit(pid_t pid, std::chrono::seconds bound = std::chrono::seconds(120)) {
  int st = 0;
  const auto deadline = Clock::now() + bound;
  for (;;) {
    const pid_t w = ::waitpid(pid, &st, WNOHANG);
    if (w == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    if (w < 0 && errno != EINTR) return -1;
    if (Clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      ADD_FAILURE() << "program " << pid << " did not end";
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

int openOut(const std::string& path) { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600); }

// A program run with both streams in files next to the machine.
struct Program {
  std::string version;
  std::string out, err;  // paths
  pid_t pid = -1;
  int status = -1;
};

class ManyProcessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(fs::exists(kServerBin)) << "build ombrel-dist-server first";
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    root_ = new test::TempDir("manyproc");
    state_ = root_->sub("service");
    RunOptions o{.env = minimalEnv(root_->path(), root_->path()), .timeoutSeconds = 120};
    ProcessResult keys = runProcess(kServerBin, {"--state", state_, "--print-pubkeys"}, o);
    ASSERT_EQ(keys.status, 0) << keys.err;
    std::istringstream lines(keys.out);
    for (std::string l; std::getline(lines, l);) {
      if (l.rfind("active=", 0) == 0) active_ = l.substr(7);
      if (l.rfind("standby=", 0) == 0) standby_ = l.substr(8);
      if (l.rfind("ca=", 0) == 0) ca_ = l.substr(3);
    }
    ASSERT_FALSE(active_.empty() || standby_.empty() || ca_.empty()) << keys.out;
    for (const std::string& v : kVersions) {
      const std::string dest = root_->sub("ref-" + v);
      ProcessResult x = runProcess(
          "/usr/bin/python3",
          {"-I", "-c", "import sys, tarfile; tarfile.open(sys.argv[1]).extractall(sys.argv[2])",
           packedArchive(v), dest},
          o);
      ASSERT_EQ(x.status, 0) << x.err;
      ref_[v] = fault::treeSnapshot(joinPath(dest, "ombrelvmmanager-mailbox-v" + v));
      ASSERT_FALSE(ref_[v].empty());
      servers_[v] = startServer(state_, v, root_->path());
      ASSERT_GT(servers_[v].pid, 0);
    }
  }
  static void TearDownTestSuite() {
    for (auto& [v, s] : servers_) stopServer(s);
    servers_.clear();
    delete root_;
    root_ = nullptr;
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }
  void TearDown() override {
    // Nothing a program started is left running, whatever the test did.
    reapOrphans(std::chrono::seconds(30));
  }

  // Machine `name`: a home and a temporary directory shared by every run on it.
  std::string machine(const std::string& name) {
    const std::string dir = root_->sub(name);
    fs::remove_all(dir);
    test::rootedConfig(dir);
    return dir;
  }
  // The configuration of one run on `dir`, served `version`, whose python3 is
  // a stand-in that can hold the run in its extraction step (while it holds
  // the install lock) and notes each hand-off to an install core.
  InstallerConfig runConfig(const std::string& dir, const std::string& version, const std::string& tag,
                            bool freeze = false) {
    InstallerConfig c = test::rootedConfig(dir);
    c.apiBase = "https://dist.ombrel.test";
    c.caFile = ca_;
    c.connectTo = {"dist.ombrel.test:443:127.0.0.1:" + std::to_string(servers_.at(version).port)};
    c.releasePubkeyActive = active_;
    c.releasePubkeyStandby = standby_;
    const std::string ctl = joinPath(dir, "ctl-" + tag);
    test::makeDirs(ctl);
    if (freeze) {
      test::writeFile(joinPath(ctl, "freeze"), "");
      EXPECT_EQ(::mkfifo(joinPath(ctl, "thaw").c_str(), 0600), 0);
    }
    const std::string wrapper = joinPath(ctl, "python3");
    test::writeFile(wrapper,
                    "#!/bin/sh\n"
                    "case \"$2\" in\n"
                    "  */safe_extract.py)\n"
                    "    if [ -e '" + ctl + "/freeze' ]; then : > '" + ctl + "/frozen'; read _ < '" + ctl +
                        "/thaw'; fi ;;\n"
                    "  */installer/entry.py)\n"
                    "    if [ \"$3\" = install ]; then echo \"$2\" >> '" + dir + "/handoffs'; fi ;;\n"
                    "esac\n"
                    "exec /usr/bin/python3 \"$@\"\n",
                    0755);
    c.python3 = wrapper;
    return c;
  }
  static std::string ctlFile(const std::string& dir, const std::string& tag, const char* name) {
    return joinPath(joinPath(dir, "ctl-" + tag), name);
  }
  // Lets a frozen run go on.
  static void thaw(const std::string& dir, const std::string& tag) {
    const std::string fifo = ctlFile(dir, tag, "thaw");
    int fd = -1;
    ASSERT_TRUE(waitFor([&] { return (fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; },
                        std::chrono::seconds(60)))
        << "nobody waits on " << fifo;
    (void)!::write(fd, "\n", 1);
    ::close(fd);
  }
  // The versions handed to an install core on `dir`, in order.
  static std::vector<std::string> handoffs(const std::string& dir) {
    std::vector<std::string> out;
    std::istringstream in(readIfThere(joinPath(dir, "handoffs")));
    for (std::string l; std::getline(in, l);) {
      const auto p = l.find("ombrelvmmanager-mailbox-v");
      const auto e = l.find('/', p);
      out.push_back(p == std::string::npos ? l : l.substr(p + 25, e - p - 25));
    }
    return out;
  }

  Program start(const InstallerConfig& c, const std::string& version, const std::string& tag,
            const std::vector<std::string>& args = kInstall) {
    Program r;
    r.version = version;
    r.out = joinPath(c.homeDir, "../" + tag + ".out");
    r.err = joinPath(c.homeDir, "../" + tag + ".err");
    const int o = openOut(r.out), e = openOut(r.err);
    EXPECT_EQ(threadCount(), 1);
    r.pid = forkProgram(c, args, o, e);
    ::close(o);
    ::close(e);
    return r;
  }
  void finish(Program& r) { r.status = waitExit(r.pid); }
  Program runToEnd(const InstallerConfig& c, const std::string& version, const std::string& tag) {
    Program r = start(c, version, tag);
    finish(r);
    EXPECT_EQ(r.status, 0) << tag << ": " << readIfThere(r.err);
    return r;
  }

  // The installed release of the home in `dir`, checked to be one whole
  // packed release; "" when nothing is installed.
  std::string installedRelease(const std::string& dir) {
    const std::string current = joinPath(joinPath(dir, "home"), std::string(fault::kAddonHome) + "/current");
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(current, ec))) return "";
    if (!fs::is_symlink(current, ec)) return "(current is not a link)";
    const std::string v =
        json::parse(test::readFile(joinPath(current, "release.json"))).value("version", "");
    if (!ref_.count(v)) return "(unexpected version " + v + ")";
    EXPECT_EQ(fault::treeSnapshot(fs::canonical(current).string()), ref_[v]) << "tree of " << v;
    return v;
  }
  // A machine with `version` installed (made once, then copied).
  std::string machineWith(const std::string& version, const std::string& name) {
    const std::string templ = root_->sub("template-" + version);
    if (!fs::exists(templ)) {
      machine("template-" + version);
      runToEnd(runConfig(templ, version, "template"), version, "template");
      EXPECT_EQ(installedRelease(templ), version);
      fs::remove(joinPath(templ, "handoffs"));
    }
    const std::string dir = machine(name);
    fs::remove_all(joinPath(dir, "home"));
    fs::copy(joinPath(templ, "home"), joinPath(dir, "home"),
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    return dir;
  }

  // The release core's staging trees in the home of `dir`, and base-image
  // staging folders in its Applications folders.
  static std::vector<std::string> stagingTrees(const std::string& dir) {
    std::vector<std::string> out;
    const std::string home = joinPath(dir, "home");
    for (const std::string& where :
         {joinPath(home, std::string(fault::kAddonHome) + "/releases"), joinPath(home, "Applications"),
          joinPath(dir, "Applications")}) {
      std::error_code ec;
      if (!fs::is_directory(where, ec)) continue;
      for (const auto& name : test::listDir(where))
        if (name.rfind(".staging-", 0) == 0 || name.rfind(".qzk-base-stage-", 0) == 0)
          out.push_back(joinPath(where, name));
    }
    return out;
  }

  // Reaps what the programs left to us as the subreaper; answers whether
  // nothing but the services is left, within `bound`.
  bool reapOrphans(std::chrono::seconds bound) {
    std::set<pid_t> keep;
    for (auto& [v, s] : servers_) keep.insert(s.pid);
    std::set<pid_t> left;
    const bool gone = waitFor(
        [&] {
          for (pid_t w; (w = ::waitpid(-1, nullptr, WNOHANG)) > 0;) {
            if (keep.count(w)) ADD_FAILURE() << "a distribution service ended";
          }
          left = childrenOfSelf();
          for (pid_t k : keep) left.erase(k);
          return left.empty();
        },
        bound);
    for (pid_t k : left) ::kill(k, SIGKILL);
    return gone;
  }

  static test::TempDir* root_;
  static std::string state_, active_, standby_, ca_;
  static std::map<std::string, std::map<std::string, std::string>> ref_;
  static std::map<std::string, test::ServerProcess> servers_;
};

test::TempDir* ManyProcessTest::root_ = nullptr;
std::string ManyProcessTest::state_, ManyProcessTest::active_, ManyProcessTest::standby_, ManyProcessTest::ca_;
std::map<std::string, std::map<std::string, std::string>> ManyProcessTest::ref_;
std::map<std::string, test::ServerProcess> ManyProcessTest::servers_;

// One run holds the install lock in its extraction step while another one
// arrives; the outcome of each must match what is installed afterwards.
TEST_F(ManyProcessTest, TwoInstallsAtOnceNeverDowngradeAndEachExitStatusIsTrue) {
  struct Case {
    const char* name;
    std::string held, arriving;  // versions: the frozen run and the one that waits
    double arrivingWait;         // the arriving run's lock bound
    int heldStatus, arrivingStatus;
    std::string arrivingLastLine;  // prefix of its last stderr line when it fails
    std::vector<std::string> handoffs;
  };
  const Case cases[] = {
      {"older release held, newer one waits and follows", "1.2.0", "1.3.0", 300, 0, 0, "", {"1.2.0", "1.3.0"}},
      {"newer release held, older one is refused after it", "1.3.0", "1.2.0", 300, 0, 1, kDowngradeRefused,
       {"1.3.0"}},
      {"same release held, the second reinstalls it", "1.2.0", "1.2.0", 300, 0, 0, "", {"1.2.0", "1.2.0"}},
      {"holder outlasts the wait bound", "1.3.0", "1.2.0", 1, 0, 1, kLockTimedOut, {"1.3.0"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = machineWith("1.1.0", "two-" + std::to_string(n++));
    Program held = start(runConfig(dir, c.held, "held", true), c.held, "held");
    ASSERT_TRUE(waitFor([&] { return fs::exists(ctlFile(dir, "held", "frozen")); }, std::chrono::seconds(60)))
        << readIfThere(held.err);
    InstallerConfig ac = runConfig(dir, c.arriving, "arriving");
    ac.installLockWaitSeconds = c.arrivingWait;
    Program arriving = start(ac, c.arriving, "arriving");
    // The arriving run says that it waits, and does not get past the gate.
    ASSERT_TRUE(waitFor([&] { return readIfThere(arriving.err).find(kWaiting) != std::string::npos; },
                        std::chrono::seconds(60)))
        << readIfThere(arriving.err);
    if (c.arrivingWait < 10) finish(arriving);  // gives up while the other still holds the lock
    EXPECT_EQ(handoffs(dir), std::vector<std::string>{});
    thaw(dir, "held");
    finish(held);
    if (arriving.status < 0) finish(arriving);

    EXPECT_EQ(held.status, c.heldStatus) << readIfThere(held.err);
    EXPECT_EQ(arriving.status, c.arrivingStatus) << readIfThere(arriving.err);
    if (!c.arrivingLastLine.empty()) {
      EXPECT_EQ(lastLine(readIfThere(arriving.err)).rfind(c.arrivingLastLine, 0), 0u) << readIfThere(arriving.err);
    }
    for (const Program* r : {&held, &arriving}) {
      if (r->status == 0) {
        EXPECT_EQ(json::parse(readIfThere(r->out)).value("version", ""), r->version);
      } else {
        EXPECT_EQ(readIfThere(r->out), "");
      }
    }
    EXPECT_EQ(handoffs(dir), c.handoffs);
    EXPECT_EQ(installedRelease(dir), c.handoffs.back());
    EXPECT_EQ(fault::qzkEntries(joinPath(dir, "tmp")), std::vector<std::string>{});
  }
}

TEST_F(ManyProcessTest, FiveInstallsAtOnceOneFrozenNeverDowngrade) {
  const std::string dir = machineWith("1.1.0", "five");
  const std::vector<std::string> versions = {"1.2.0", "1.0.1", "1.3.0", "1.1.0", "1.2.0"};
  std::vector<Program> runs;
  runs.push_back(start(runConfig(dir, versions[0], "r0", true), versions[0], "r0"));
  for (std::size_t i = 1; i < versions.size(); ++i) {
    const std::string tag = "r" + std::to_string(i);
    runs.push_back(start(runConfig(dir, versions[i], tag), versions[i], tag));
  }
  // Whoever holds the lock, the frozen run gets it at some point and holds it
  // until thawed; meanwhile the others finish or wait.
  ASSERT_TRUE(waitFor([&] { return fs::exists(ctlFile(dir, "r0", "frozen")); }, std::chrono::seconds(120)));
  EXPECT_TRUE(waitFor(
      [&] {
        for (std::size_t i = 1; i < runs.size(); ++i) {
          int st;
          if (runs[i].status < 0 && ::waitpid(runs[i].pid, &st, WNOHANG) == runs[i].pid)
            runs[i].status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
          if (runs[i].status < 0 && readIfThere(runs[i].err).find(kWaiting) == std::string::npos) return false;
        }
        return true;
      },
      std::chrono::seconds(120)));
  thaw(dir, "r0");
  for (Program& r : runs)
    if (r.status < 0) finish(r);

  const std::vector<std::string> order = handoffs(dir);
  ASSERT_FALSE(order.empty());
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << "a downgrade was handed off";
  EXPECT_GE(order.front(), std::string("1.1.0"));
  EXPECT_EQ(order.back(), "1.3.0");
  EXPECT_EQ(installedRelease(dir), "1.3.0");
  // Exit 0 exactly for the runs whose release was handed off; the others were
  // refused as downgrades.
  std::multiset<std::string> succeeded, handed(order.begin(), order.end());
  for (const Program& r : runs) {
    const std::string err = readIfThere(r.err);
    if (r.status == 0) {
      succeeded.insert(r.version);
      EXPECT_EQ(json::parse(readIfThere(r.out)).value("version", ""), r.version);
    } else {
      EXPECT_EQ(r.status, 1) << err;
      EXPECT_EQ(lastLine(err).rfind(kDowngradeRefused, 0), 0u) << err;
      EXPECT_EQ(readIfThere(r.out), "");
    }
  }
  EXPECT_EQ(succeeded, handed);
  EXPECT_EQ(runs[2].status, 0) << "the newest release always installs";
  EXPECT_NE(runs[1].status, 0) << "a release older than the installed one never installs";
  EXPECT_EQ(fault::qzkEntries(joinPath(dir, "tmp")), std::vector<std::string>{});
}

// Interrupted upgrades: after each, no tool is left running, `current` is one
// whole release, and the next install leaves no working directory behind.
TEST_F(ManyProcessTest, SignalsAtRandomPointsLeaveNoDebrisNoChildAndAWholeRelease) {
  const std::string calib = machineWith("1.2.0", "calibration");
  const auto t0 = Clock::now();
  runToEnd(runConfig(calib, "1.3.0", "calibration"), "1.3.0", "calibration");
  const auto fullMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();

  std::uint64_t seed = std::random_device{}();
  if (const char* s = std::getenv("OMBREL_FAULT_SEED")) seed = std::stoull(s);
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<long> delayUs(0, fullMs * 1100);
  std::cout << "signal seed " << seed << " (set OMBREL_FAULT_SEED to repeat); whole upgrade " << fullMs << " ms\n";
  RecordProperty("signal_seed", std::to_string(seed));

  struct Case {
    int sig;
    const char* name;
    int runs;
  };
  for (const Case& c : {Case{SIGINT, "SIGINT", 60}, Case{SIGTERM, "SIGTERM", 60}, Case{SIGHUP, "SIGHUP", 30}}) {
    int interrupted = 0, completed = 0;
    for (int i = 0; i < c.runs; ++i) {
      const long delay = delayUs(rng);
      SCOPED_TRACE(std::string(c.name) + " run " + std::to_string(i) + " after " + std::to_string(delay) + " us");
      const std::string dir = machineWith("1.2.0", "sig");
      Program r = start(runConfig(dir, "1.3.0", "interrupted"), "1.3.0", "interrupted");
      std::this_thread::sleep_for(std::chrono::microseconds(delay));
      ::kill(r.pid, c.sig);
      finish(r);
      const std::string err = readIfThere(r.err);
      if (r.status == 0) {
        ++completed;
        EXPECT_EQ(json::parse(readIfThere(r.out)).value("version", ""), "1.3.0");
      } else {
        ++interrupted;
        EXPECT_EQ(r.status, 128 + c.sig) << err;
        EXPECT_EQ(readIfThere(r.out), "");
        // Killed before it could take the signal itself, it says nothing.
        if (!err.empty()) {
          EXPECT_EQ(lastLine(err), interruptionLine(c.sig)) << err;
        }
      }
      EXPECT_TRUE(reapOrphans(std::chrono::seconds(10))) << "a tool outlived the interrupted program";
      const std::string found = installedRelease(dir);
      EXPECT_TRUE(found == "1.2.0" || found == "1.3.0") << found;
      if (r.status == 0) {
        EXPECT_EQ(found, "1.3.0");
      }
      // What the run said it removed is gone: its working folder, the
      // core's staging tree, a base image's staging folder.
      EXPECT_EQ(fault::qzkEntries(joinPath(dir, "tmp")), std::vector<std::string>{});
      EXPECT_EQ(stagingTrees(dir), std::vector<std::string>{});

      runToEnd(runConfig(dir, "1.3.0", "next"), "1.3.0", "next");
      EXPECT_EQ(fault::qzkEntries(joinPath(dir, "tmp")), std::vector<std::string>{});
      EXPECT_EQ(installedRelease(dir), "1.3.0");
    }
    std::cout << c.name << ": " << interrupted << " interrupted, " << completed << " completed first\n";
  }
}

// A reader of standard error that goes away (`2>&1 | head -n K`) at a random
// line: the install goes on and its result still reaches standard output.
TEST_F(ManyProcessTest, StderrReaderThatQuitsNeverEndsTheInstall) {
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> lines(0, 7);
  for (int i = 0; i < 30; ++i) {
    const int keep = lines(rng);
    SCOPED_TRACE("reader quits after " + std::to_string(keep) + " lines");
    const std::string dir = machineWith("1.2.0", "pipe");
    const InstallerConfig c = runConfig(dir, "1.3.0", "piped");
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    const std::string outPath = joinPath(dir, "piped.out");
    const int o = openOut(outPath);
    ASSERT_EQ(threadCount(), 1);
    const pid_t pid = forkProgram(c, kInstall, o, p[1], {p[0]});
    ::close(o);
    ::close(p[1]);
    int seen = 0;
    char ch;
    while (seen < keep && ::read(p[0], &ch, 1) == 1)
      if (ch == '\n') ++seen;
    ::close(p[0]);
    const int rc = waitExit(pid);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(json::parse(readIfThere(outPath)).value("version", ""), "1.3.0");
    EXPECT_EQ(installedRelease(dir), "1.3.0");
    EXPECT_EQ(fault::qzkEntries(joinPath(dir, "tmp")), std::vector<std::string>{});
  }
}

// A result that cannot be written is a failure with a message, though the
// install itself went through.
TEST_F(ManyProcessTest, InstallWhoseResultCannotBeWrittenExitsOne) {
  struct Case {
    const char* name;
    std::string words;  // the platform's words in the message
    std::function<int(std::vector<int>& parentEnds)> stdoutFd;
  };
  const Case cases[] = {
      {"closed", std::strerror(EBADF), [](std::vector<int>&) { return -1; }},
      {"full", std::strerror(ENOSPC), [](std::vector<int>&) { return ::open("/dev/full", O_WRONLY | O_CLOEXEC); }},
      {"reader gone", std::strerror(EPIPE),
       [](std::vector<int>&) {
         int p[2];
         if (::pipe2(p, O_CLOEXEC) != 0) return -1;
         ::close(p[0]);
         return p[1];
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = machineWith("1.2.0", "lost");
    const InstallerConfig cfg = runConfig(dir, "1.3.0", "lost");
    std::vector<int> ends;
    const int o = c.stdoutFd(ends);
    const std::string errPath = joinPath(dir, "lost.err");
    const int e = openOut(errPath);
    ASSERT_EQ(threadCount(), 1);
    const pid_t pid = forkProgram(cfg, kInstall, o, e);
    if (o >= 0) ::close(o);
    ::close(e);
    EXPECT_EQ(waitExit(pid), 1);
    EXPECT_EQ(lastLine(readIfThere(errPath)), "结果无法写入标准输出：" + c.words);
    EXPECT_EQ(installedRelease(dir), "1.3.0");
  }
}

// A stop signal that reaches the front end while the release's install core
// flushes its new tree: the core ends through its own clean-up, the staging
// tree goes, and the line says so only because it is true.
TEST_F(ManyProcessTest, SignalDuringTheCoresFlushRemovesItsStagingTreeAndSaysSo) {
  for (const auto& [sig, name] : {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGHUP, "SIGHUP"}, std::pair{SIGINT, "SIGINT"}}) {
    SCOPED_TRACE(name);
    const std::string dir = machineWith("1.2.0", "flush");
    InstallerConfig c = runConfig(dir, "1.3.0", "flush");
    // The core, at the moment it looks up syncfs, signals the front end (its
    // parent) and waits there to be ended by it.
    const std::string hook = joinPath(dir, "ctl-flush/at_flush.py");
    test::writeFile(hook,
                    "import os, runpy, sys, time\n"
                    "fired = []\n"
                    "def hook(event, args):\n"
                    "    if event == 'ctypes.dlsym' and len(args) > 1 and args[1] == 'syncfs' and not fired:\n"
                    "        fired.append(1)\n"
                    "        open(" + json(dir + "/at_flush").dump() + ", 'w').close()\n"
                    "        os.kill(os.getppid(), " + std::to_string(sig) + ")\n"
                    "        time.sleep(20)\n"
                    "sys.addaudithook(hook)\n"
                    "sys.argv = sys.argv[1:]\n"
                    "runpy.run_path(sys.argv[0], run_name='__main__')\n");
    test::writeFile(c.python3,
                    "#!/bin/sh\n"
                    "if [ \"$3\" = install ]; then case \"$2\" in */installer/entry.py)\n"
                    "  shift; exec /usr/bin/python3 -I -B '" + hook + "' \"$@\" ;; esac; fi\n"
                    "exec /usr/bin/python3 \"$@\"\n",
                    0755);
    Program r = start(c, "1.3.0", "flush");
    finish(r);
    const std::string err = readIfThere(r.err);
    EXPECT_TRUE(fs::exists(joinPath(dir, "at_flush"))) << err;
    EXPECT_EQ(r.status, 128 + sig) << err;
    EXPECT_EQ(lastLine(err), interruptionLine(sig)) << err;
    EXPECT_EQ(stagingTrees(dir), std::vector<std::string>{});
    EXPECT_EQ(fault::qzkEntries(joinPath(dir, "tmp")), std::vector<std::string>{});
    EXPECT_EQ(installedRelease(dir), "1.2.0");
    EXPECT_TRUE(reapOrphans(std::chrono::seconds(10)));
  }
}

// Another process holds the log lock for a whole install: the program costs
// at most the run's one bounded wait, cut short at exit, and its events reach
// the disk after a note over the reserve, moved into the log by the next run.
TEST_F(ManyProcessTest, ALogLockHeldForTheWholeInstallCostsLittleAndLeavesANote) {
  const auto timed = [&](const std::string& name, bool held) {
    const std::string dir = machineWith("1.2.0", name);
    const InstallerConfig c = runConfig(dir, "1.3.0", name);
    const std::string cache = InstallerDiagnostics::defaultCacheDir(c.homeDir);
    test::makeDirs(cache, 0700);
    const int holder = ::open(cache.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (held) {
      EXPECT_EQ(::flock(holder, LOCK_EX), 0);
    }
    const auto t0 = Clock::now();
    Program r = start(c, "1.3.0", name);
    finish(r);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    ::close(holder);
    EXPECT_EQ(r.status, 0) << readIfThere(r.err);
    return std::pair{ms, c};
  };
  (void)timed("lock-warm", false);
  const auto normal = timed("lock-normal", false).first;
  const auto [held, c] = timed("lock-held", true);
  std::cout << "install " << normal << " ms; with the log lock held elsewhere " << held << " ms\n";
  // Within twice a run that lasts as long as the exit's cut of the wait
  // (kLogLockExitWaitMs); a shorter run pays that cut at most.
  EXPECT_LE(held, std::max<long>(2 * normal, normal + diag::kLogLockExitWaitMs + 100));

  const std::string cache = InstallerDiagnostics::defaultCacheDir(c.homeDir);
  const std::string log = joinPath(cache, "installer-diagnostics.jsonl");
  const std::string before = readIfThere(log);
  {
    InstallerDiagnostics next(c);
    next.record(DiagStep::envCheck, DiagStatus::ok);
  }
  std::vector<json> added;
  std::istringstream in(readIfThere(log).substr(before.size()));
  for (std::string l; std::getline(in, l);) added.push_back(json::parse(l));
  ASSERT_GE(added.size(), 3u);
  EXPECT_EQ(added.front()["step"], "diag_export");
  EXPECT_EQ(added.front()["error_code"], "timeout");
  EXPECT_EQ(added.front()["expected_bytes"], static_cast<std::int64_t>(added.size()) - 2)
      << "every event of the install counted, the newest after the note";
  EXPECT_EQ(added.back()["step"], "env_check");
}

}  // namespace
}  // namespace ombrel
