#include "core/process_runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

#include "core/fs_util.h"
#include "core/installer_error.h"
#include "support/test_env.h"

namespace ombrel {
namespace {

using Clock = std::chrono::steady_clock;
using test::TempDir;

double secondsSince(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::set<std::string> lines(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.insert(l);
  return out;
}

// ---------------------------------------------------------------------------
// Children that end normally: what comes back.

struct RunCase {
  const char* name;
  std::vector<std::string> args;  // run through /bin/sh
  std::function<void(RunOptions&, const TempDir&)> setup;
  std::function<void(const ProcessResult&)> check;
};

class RunCases : public ::testing::TestWithParam<RunCase> {};

TEST_P(RunCases, Run) {
  const RunCase& c = GetParam();
  TempDir dir("runner");
  RunOptions opts;
  opts.timeoutSeconds = 20;
  if (c.setup) c.setup(opts, dir);
  const auto t0 = Clock::now();
  const ProcessResult r = runProcess("/bin/sh", c.args, opts);
  EXPECT_LT(secondsSince(t0), 10.0) << "the run should not wait for its timeout";
  c.check(r);
}

const std::string kBig(1 << 20, 'x');  // far more than a pipe holds

INSTANTIATE_TEST_SUITE_P(
    Runner, RunCases,
    ::testing::Values(
        RunCase{"StatusAndBothStreamsInOrder",
                {"-c", "printf out1; printf err1 >&2; printf out2; printf err2 >&2; exit 3"},
                nullptr,
                [](const ProcessResult& r) {
                  EXPECT_EQ(r.status, 3);
                  EXPECT_EQ(r.out, "out1out2");
                  EXPECT_EQ(r.err, "err1err2");
                }},
        RunCase{"FiveMiBOfOutputIsBoundedNearTwoMiB",
                {"-c", "head -c 5242880 /dev/zero; echo done >&2"},
                nullptr,
                [](const ProcessResult& r) {
                  EXPECT_EQ(r.status, 0);
                  EXPECT_GE(r.out.size(), 2097152u);
                  EXPECT_LE(r.out.size(), 2097152u + 512u * 1024u);
                  EXPECT_EQ(r.err, "done\n");
                }},
        RunCase{"InputFileWinsOverInputData",
                {"-c", "cat"},
                [](RunOptions& o, const TempDir& d) {
                  test::writeFile(d.sub("in.txt"), "from the file\n");
                  o.inputFilePath = d.sub("in.txt");
                  o.inputData = "from memory\n";
                },
                [](const ProcessResult& r) { EXPECT_EQ(r.out, "from the file\n"); }},
        RunCase{"NoInputReadsEndOfFileAtOnce",
                {"-c", "cat; echo eof"},
                nullptr,
                [](const ProcessResult& r) {
                  EXPECT_EQ(r.status, 0);
                  EXPECT_EQ(r.out, "eof\n");
                }},
        RunCase{"InputDataLargerThanAPipeReachesTheChild",
                {"-c", "cat"},
                [](RunOptions& o, const TempDir&) { o.inputData = kBig; },
                [](const ProcessResult& r) {
                  EXPECT_EQ(r.status, 0);
                  EXPECT_TRUE(r.out == kBig) << "got " << r.out.size() << " bytes";
                }},
        RunCase{"InputDataToAChildThatNeverReadsIt",
                {"-c", "sleep 0.2; exit 4"},
                [](RunOptions& o, const TempDir&) { o.inputData = kBig; },
                [](const ProcessResult& r) { EXPECT_EQ(r.status, 4); }},
        RunCase{"ChildClosesInputEarly",
                {"-c", "exec 0<&-; sleep 0.2; echo alive"},
                [](RunOptions& o, const TempDir&) { o.inputData = kBig; },
                [](const ProcessResult& r) { EXPECT_EQ(r.out, "alive\n"); }},
        RunCase{"EmptyInputData",
                {"-c", "cat; echo eof"},
                [](RunOptions& o, const TempDir&) { o.inputData = ""; },
                [](const ProcessResult& r) { EXPECT_EQ(r.out, "eof\n"); }},
        RunCase{"DeathBySignalIs128PlusSignal",
                {"-c", "kill -KILL $$"},
                nullptr,
                [](const ProcessResult& r) { EXPECT_EQ(r.status, 128 + SIGKILL); }},
        RunCase{"GrandchildHoldingThePipesDoesNotHoldTheRun",
                {"-c", "sleep 3 & echo parent done"},
                nullptr,
                [](const ProcessResult& r) {
                  EXPECT_EQ(r.status, 0);
                  EXPECT_EQ(r.out, "parent done\n");
                }},
        RunCase{"ArgumentsPassUnchanged",
                {"-c", "printf '[%s]' \"$@\"", "sh", "a b", "$HOME", "", "*"},
                nullptr,
                [](const ProcessResult& r) { EXPECT_EQ(r.out, "[a b][$HOME][][*]"); }}),
    [](const ::testing::TestParamInfo<RunCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// Environment.

TEST(RunnerEnv, AbsentEnvGivesExactlyTheMinimalFive) {
  ::setenv("OMBREL_TEST_LEAK", "1", 1);
  ::setenv("LANG", "zh_CN.UTF-8", 1);
  ::setenv("DYLD_INSERT_LIBRARIES", "/tmp/x.dylib", 1);
  const ProcessResult r = runProcess("/usr/bin/env", {});
  ::unsetenv("OMBREL_TEST_LEAK");
  ::unsetenv("DYLD_INSERT_LIBRARIES");
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(lines(r.out), (std::set<std::string>{"PATH=/usr/bin:/bin:/usr/sbin:/sbin",
                                                 "HOME=" + platformHomeDir(),
                                                 "TMPDIR=" + platformTempDir(), "LANG=C",
                                                 "LC_ALL=C"}));
}

TEST(RunnerEnv, GivenEnvIsTheWholeEnvironment) {
  RunOptions o;
  o.env = minimalEnv("/home/someone", "/private/tmp/x");
  const ProcessResult r = runProcess("/usr/bin/env", {}, o);
  EXPECT_EQ(lines(r.out),
            (std::set<std::string>{"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "HOME=/home/someone",
                                   "TMPDIR=/private/tmp/x", "LANG=C", "LC_ALL=C"}));
  o.env = EnvMap{{"ONLY", "this"}};
  EXPECT_EQ(runProcess("/usr/bin/env", {}, o).out, "ONLY=this\n");
}

TEST(RunnerEnv, MinimalEnvDefaultsTmpdirToThePlatformOne) {
  const EnvMap e = minimalEnv("/h");
  EXPECT_EQ(e.size(), 5u);
  EXPECT_EQ(e.at("TMPDIR"), platformTempDir());
  EXPECT_EQ(e.at("HOME"), "/h");
}

// ---------------------------------------------------------------------------
// Failures of the runner itself.

TEST(RunnerLaunch, UnlaunchableProgramsFailAtOnceWithThePlatformError) {
  TempDir dir("launch");
  test::writeFile(dir.sub("not-exec"), "#!/bin/sh\nexit 0\n", 0644);
  test::makeDirs(dir.sub("a-dir"));
  struct Case {
    std::string path;
  } cases[] = {{dir.sub("missing")}, {dir.sub("a-dir")}};
  for (const auto& c : cases) {
    const auto t0 = Clock::now();
    RunOptions o;
    o.timeoutSeconds = 30;
    EXPECT_THROW(runProcess(c.path, {}, o), std::system_error) << c.path;
    EXPECT_LT(secondsSince(t0), 1.0) << c.path;
  }
  // root may execute anything with an execute bit, but not a file without one.
  EXPECT_THROW(runProcess(dir.sub("not-exec"), {}), std::system_error);
  try {
    runProcess(dir.sub("missing"), {});
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
  }
}

TEST(RunnerLaunch, UnreadableInputFileFailsBeforeAnythingStarts) {
  TempDir dir("input");
  const std::string marker = dir.sub("started");
  RunOptions o;
  o.inputFilePath = dir.sub("no-such-input");
  o.inputData = "ignored";
  try {
    runProcess("/bin/sh", {"-c", "touch '" + marker + "'"}, o);
    FAIL() << "expected a platform error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
  }
  EXPECT_NE(::access(marker.c_str(), F_OK), 0) << "the child must not have been started";
}

// ---------------------------------------------------------------------------
// Timeouts.

TEST(RunnerTimeout, ChildEndingOnTerminateFailsPromptlyWithTruncatedSeconds) {
  RunOptions o;
  o.timeoutSeconds = 0.5;
  const auto t0 = Clock::now();
  try {
    runProcess("/bin/sleep", {"30"}, o);
    FAIL() << "expected a timeout";
  } catch (const InstallerError& e) {
    EXPECT_EQ(e.message(), "子进程执行超时（0s）：/bin/sleep");
  }
  EXPECT_LT(secondsSince(t0), 2.5);
}

TEST(RunnerTimeout, ChildIgnoringTerminateFailsThreeSecondsAfterTheDeadlineAndIsReaped) {
  TempDir dir("timeout");
  const std::string pidFile = dir.sub("pid");
  RunOptions o;
  o.timeoutSeconds = 1.9;
  const auto t0 = Clock::now();
  try {
    runProcess("/bin/sh",
               {"-c", "echo $$ > '" + pidFile + "'; trap '' TERM; echo noise; exec sleep 60"}, o);
    FAIL() << "expected a timeout";
  } catch (const InstallerError& e) {
    EXPECT_EQ(e.message(), "子进程执行超时（1s）：/bin/sh");
  }
  const double elapsed = secondsSince(t0);
  EXPECT_GE(elapsed, 1.9 + 2.9);
  EXPECT_LT(elapsed, 1.9 + 5.0);

  // The survivor is killed and reaped behind the runner's back: once reaped,
  // the pid no longer exists (a zombie would still answer kill 0).
  const pid_t pid = static_cast<pid_t>(std::stol(test::readFile(pidFile)));
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = ::kill(pid, 0) != 0 && errno == ESRCH;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone) << "child " << pid << " left behind";
}

// ---------------------------------------------------------------------------
// Descriptors and signals.

TEST(RunnerIsolation, ChildInheritsOnlyTheStandardDescriptors) {
  if (::access("/proc/self/fd", F_OK) != 0) GTEST_SKIP() << "no /proc here";
  // A descriptor opened without close-on-exec, as another thread might.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  const ProcessResult r = runProcess("/bin/sh", {"-c", "ls /proc/$$/fd"});
  ::close(leaky);
  EXPECT_EQ(lines(r.out), (std::set<std::string>{"0", "1", "2"})) << r.out;
}

TEST(RunnerIsolation, IgnoredSigpipeIsNotPassedOnAndBlockedMaskIsRestored) {
  struct sigaction ign {}, old {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &old);
  // "yes | head" only ends when yes dies of SIGPIPE, i.e. has it at default.
  const ProcessResult r = runProcess("/bin/sh", {"-c", "yes | head -n 1"});
  sigaction(SIGPIPE, &old, nullptr);
  EXPECT_EQ(r.out, "y\n");
  EXPECT_EQ(r.err, "") << "yes saw EPIPE instead of dying of SIGPIPE";

  RunOptions o;
  o.inputData = kBig;
  runProcess("/bin/true", {}, o);
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  EXPECT_FALSE(sigismember(&mask, SIGPIPE));
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

}  // namespace
}  // namespace ombrel
