#include "core/process_runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <ostream>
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

// Based on the steady clock, so a change of the system time during a run cannot distort the
// measured span.
double secondsSince(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Makes comparisons independent of line order, which suits environment and directory listings.
// Repeated lines collapse and a final newline adds no empty entry: "b\na\nb\n" gives {"a", "b"}.
std::set<std::string> lines(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.insert(l);
  return out;
}

// ---------------------------------------------------------------------------
// Children that end normally: what comes back.

struct RunCase {
  // Also becomes the test name through the generator at the end of the suite, so it must be unique
  // and made of characters GoogleTest accepts there.
  const char* name;
  std::vector<std::string> args;  // run through /bin/sh
  // May be null. It runs before the child starts, and the directory it gets lives until the checks
  // are done, so input files can be placed there.
  std::function<void(RunOptions&, const TempDir&)> setup;
  // Called without a null test, so each case has to supply one; an empty std::function would throw
  // here.
  std::function<void(const ProcessResult&)> check;
};

// A case shows as its name, so test names stay the same from run to run.
void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

// Carries no state. Both TEST_P bodies below run over the same table, so a case added once is
// tested on both wait paths.
class RunCases : public ::testing::TestWithParam<RunCase> {};

TEST_P(RunCases, Run) {
  const RunCase& c = GetParam();
  TempDir dir("runner");
  RunOptions opts;
  // Twice the 120 s limit checked below, so a run that lasts until its time-out cannot pass for a
  // slow one.
  opts.timeoutSeconds = 240;
  if (c.setup) c.setup(opts, dir);
  const auto t0 = Clock::now();
  const ProcessResult r = runProcess("/bin/sh", c.args, opts);
  // Far from the timeout even on a loaded machine: the run ended with the child.
  EXPECT_LT(secondsSince(t0), 120.0) << "the run waited for its timeout";
  c.check(r);
}

// The same run on the wait path of platforms without a process descriptor,
// which notice the child's end by polling.
struct PollingWait {
  // Scope guard for a switch that outlives the object. The destructor sets it to false instead of
  // restoring an earlier value, so guards must not be nested; copying is deleted because a copy's
  // destructor would switch polling off too early.
  PollingWait() { setPollingChildWaitForTesting(true); }
  ~PollingWait() { setPollingChildWaitForTesting(false); }
  PollingWait(const PollingWait&) = delete;
  PollingWait& operator=(const PollingWait&) = delete;
};

TEST_P(RunCases, RunWaitingByPolling) {
  // Declared first, so it is destroyed last and the switch is reset even when runProcess or a
  // check throws.
  const PollingWait polling;
  const RunCase& c = GetParam();
  TempDir dir("runner");
  RunOptions opts;
  opts.timeoutSeconds = 240;
  if (c.setup) c.setup(opts, dir);
  const auto t0 = Clock::now();
  const ProcessResult r = runProcess("/bin/sh", c.args, opts);
  EXPECT_LT(secondsSince(t0), 120.0) << "the run waited for its timeout";
  c.check(r);
}

// 1 << 20 is 1048576 bytes. That is also below the 2097152 bytes of output the bounded-output case
// expects to be kept, so cat can echo it back uncut.
const std::string kBig(1 << 20, 'x');  // far more than a pipe holds

// A nullptr setup leaves the options at the defaults plus the time-out. In the cases where the
// child leaves its input unread, the runner still has most of kBig to write when the reading end
// closes; the broken pipe must neither fail the run nor change the child's status.
INSTANTIATE_TEST_SUITE_P(
    Runner, RunCases,
    ::testing::Values(
        RunCase{"StatusAndBothStreamsInOrder",
                {"-c", "printf out1; printf err1 >&2; printf out2; printf err2 >&2; exit 3"},
                nullptr,
                [](const ProcessResult& r) {
                  // Order is checked within each stream only; how the two were interleaved is not
                  // part of the result.
                  EXPECT_EQ(r.status, 3);
                  EXPECT_EQ(r.out, "out1out2");
                  EXPECT_EQ(r.err, "err1err2");
                }},
        RunCase{"FiveMiBOfOutputIsBoundedNearTwoMiB",
                {"-c", "head -c 5242880 /dev/zero; echo done >&2"},
                nullptr,
                [](const ProcessResult& r) {
                  // The status is that of the final echo. Reaching it shows that output beyond the
                  // bound is still drained: if the runner stopped reading but kept the pipe open,
                  // head would block on a full pipe and "done" would not be written.
                  EXPECT_EQ(r.status, 0);
                  EXPECT_GE(r.out.size(), 2097152u);
                  // The bound may be overshot by up to 524288 bytes, so sizes from 2097152 to
                  // 2621440 pass.
                  EXPECT_LE(r.out.size(), 2097152u + 512u * 1024u);
                  EXPECT_EQ(r.err, "done\n");
                }},
        RunCase{"InputFileWinsOverInputData",
                {"-c", "cat"},
                [](RunOptions& o, const TempDir& d) {
                  test::writeFile(d.sub("in.txt"), "from the file\n");
                  // Both sources are set with different texts, so the output tells which one the
                  // child was given.
                  o.inputFilePath = d.sub("in.txt");
                  o.inputData = "from memory\n";
                },
                [](const ProcessResult& r) { EXPECT_EQ(r.out, "from the file\n"); }},
        RunCase{"NoInputReadsEndOfFileAtOnce",
                {"-c", "cat; echo eof"},
                nullptr,
                [](const ProcessResult& r) {
                  // cat returns only at end of file, so a standard input left open without data
                  // would keep the echo from being reached.
                  EXPECT_EQ(r.status, 0);
                  EXPECT_EQ(r.out, "eof\n");
                }},
        RunCase{"InputDataLargerThanAPipeReachesTheChild",
                {"-c", "cat"},
                [](RunOptions& o, const TempDir&) { o.inputData = kBig; },
                [](const ProcessResult& r) {
                  // cat writes back while its input is still arriving. A runner that wrote all the
                  // input before reading output would deadlock here, with both pipes full and each
                  // side waiting for the other.
                  EXPECT_EQ(r.status, 0);
                  // Compared inside EXPECT_TRUE so that a mismatch prints a byte count and not two
                  // strings of a megabyte.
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
  // The parent now holds an extra variable, a LANG that conflicts with the expected "C", and a
  // loader variable. With no options given, none of these may reach the child.
  const ProcessResult r = runProcess("/usr/bin/env", {});
  ::unsetenv("OMBREL_TEST_LEAK");
  ::unsetenv("DYLD_INSERT_LIBRARIES");
  ASSERT_EQ(r.status, 0);
  // An exact set comparison, so one inherited variable fails the test just as a missing one does.
  // HOME and TMPDIR depend on the machine and are therefore taken from the platform functions.
  EXPECT_EQ(lines(r.out), (std::set<std::string>{"PATH=/usr/bin:/bin:/usr/sbin:/sbin",
                                                 "HOME=" + platformHomeDir(),
                                                 "TMPDIR=" + platformTempDir(), "LANG=C",
                                                 "LC_ALL=C"}));
}

// A given map replaces the environment and is not merged with the parent's or with the minimal
// one.
TEST(RunnerEnv, GivenEnvIsTheWholeEnvironment) {
  RunOptions o;
  o.env = minimalEnv("/home/someone", "/private/tmp/x");
  const ProcessResult r = runProcess("/usr/bin/env", {}, o);
  EXPECT_EQ(lines(r.out),
            (std::set<std::string>{"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "HOME=/home/someone",
                                   "TMPDIR=/private/tmp/x", "LANG=C", "LC_ALL=C"}));
  // Without even a PATH in the map, the program is still found because it is named by its absolute
  // path.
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
    o.timeoutSeconds = 240;
    // Launch failures arrive as std::system_error carrying the errno value, while time-outs and
    // cancellations further down are caught as InstallerError, so callers can tell them apart.
    EXPECT_THROW(runProcess(c.path, {}, o), std::system_error) << c.path;
    EXPECT_LT(secondsSince(t0), 120.0) << c.path << ": waited for the timeout";
  }
  // root may execute anything with an execute bit, but not a file without one.
  EXPECT_THROW(runProcess(dir.sub("not-exec"), {}), std::system_error);
  // EXPECT_THROW discards the exception. The loop has already checked that this path throws, so
  // this second run serves only to look at the error code.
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
  // Set as well to show that the file path keeps its priority even when it cannot be opened: the
  // run fails and does not fall back to this data.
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

// The runner has given up on `pid`: it must be gone within `bound` (killed
// and reaped; a zombie left for another parent counts as gone).
bool goneWithin(pid_t pid, std::chrono::seconds bound) {
  const auto deadline = Clock::now() + bound;
  for (;;) {
    // Signal 0 delivers nothing and only tests whether the process exists. ESRCH is required
    // because a failure such as EPERM would mean that it does exist.
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    // The third field is the state, as in "4711 (sleep) Z". This relies on a command name without
    // blanks, which holds for sleep. Where /proc is absent the reads fail and only the kill test
    // counts.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pidField, comm, state;
    if (stat >> pidField >> comm >> state && state == "Z") return true;
    // Tested after the checks, so the process is looked at least once however short the bound is.
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Returns -1 for empty text. Callers assert a positive pid before using it, since kill treats zero
// and negative values as groups or as every process it may signal.
pid_t readPid(const std::string& path) {
  const std::string text = test::readFile(path);
  return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
}

// Waits for a file the child writes, with its own bound.
bool appearsWithin(const std::string& path, std::chrono::seconds bound) {
  const auto deadline = Clock::now() + bound;
  struct stat st;
  // An empty file counts as absent: the shell creates the target of a redirection before echo
  // writes to it, so existence alone would let a reader find no pid.
  while (::stat(path.c_str(), &st) != 0 || st.st_size == 0) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(RunnerTimeout, ChildEndingOnTerminateFailsWithTruncatedSecondsAndIsReaped) {
  TempDir dir("timeout");
  const std::string pidFile = dir.sub("pid");
  RunOptions o;
  o.timeoutSeconds = 0.5;
  const auto t0 = Clock::now();
  try {
    // exec replaces the shell and keeps its pid, so the number in the file is that of the sleep
    // the runner has to end.
    runProcess("/bin/sh", {"-c", "echo $$ > '" + pidFile + "'; exec sleep 600"}, o);
    FAIL() << "expected a timeout";
  } catch (const InstallerError& e) {
    // The seconds are cut to a whole number: 0.5 shows as 0.
    EXPECT_EQ(e.message(), "子进程执行超时（0s）：/bin/sh");
  }
  EXPECT_LT(secondsSince(t0), 120.0) << "the child's own end was awaited";
  // Ended by the terminate request and reaped by the runner itself.
  const pid_t pid = readPid(pidFile);
  ASSERT_GT(pid, 0);
  // Checked at once and without accepting a zombie. A child that had ended but was not yet waited
  // for would still answer signal 0, so ESRCH shows that it was reaped before the exception left
  // the runner.
  EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH) << "child " << pid << " not reaped";
}

TEST(RunnerTimeout, ChildIgnoringTerminateFailsNoEarlierThanTheGracePeriodAndIsReaped) {
  TempDir dir("timeout");
  const std::string pidFile = dir.sub("pid");
  RunOptions o;
  o.timeoutSeconds = 1.9;
  const auto t0 = Clock::now();
  try {
    // An ignored signal stays ignored across exec, so sleep also disregards SIGTERM and runs on
    // until it is killed.
    runProcess("/bin/sh",
               {"-c", "echo $$ > '" + pidFile + "'; trap '' TERM; echo noise; exec sleep 600"}, o);
    FAIL() << "expected a timeout";
  } catch (const InstallerError& e) {
    // 1.9 separates cutting from rounding, which would give 2.
    EXPECT_EQ(e.message(), "子进程执行超时（1s）：/bin/sh");
  }
  // The grace period is a lower bound; only a hang guard above it.
  const double elapsed = secondsSince(t0);
  // The run must last for the 1.9 s time-out and then at least 2.9 s of grace before the kill, 4.8
  // s together.
  EXPECT_GE(elapsed, 1.9 + 2.9);
  EXPECT_LT(elapsed, 120.0);
  const pid_t pid = readPid(pidFile);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(goneWithin(pid, std::chrono::seconds(30))) << "child " << pid << " left behind";
}

// A tool that starts a helper of its own: time-out, cancellation and the
// program's exit end the helper too, also one that ignores SIGTERM.
struct GroupCase {
  const char* name;
  // Called before the run starts. It sets the options or starts a thread that ends the run once
  // the helper's pid file has appeared.
  std::function<void(RunOptions&, CancelToken&, const std::string& gpidFile)> drive;
  // Receives the run as a callable, so each case decides whether to catch an exception or to
  // inspect a result.
  std::function<void(const std::function<ProcessResult()>&)> expectRun;
};

TEST(RunnerGroup, NoGrandchildOutlivesATimedOutCancelledOrAbandonedRun) {
  const GroupCase cases[] = {
      {"time-out", [](RunOptions& o, CancelToken&, const std::string&) { o.timeoutSeconds = 3; },
       [](const std::function<ProcessResult()>& run) {
         try {
           // The CancelledError handler has to come first: it is also an InstallerError, as the
           // next group test relies on, so the general handler would otherwise take it.
           run();
           ADD_FAILURE() << "expected a timeout";
         } catch (const CancelledError&) {
           ADD_FAILURE() << "a time-out is not a cancellation";
         } catch (const InstallerError& e) {
           EXPECT_EQ(e.message(), "子进程执行超时（3s）：/bin/sh");
         }
       }},
      {"cancellation",
       [](RunOptions& o, CancelToken& token, const std::string& gpidFile) {
         o.cancel = &token;
         std::thread([&token, gpidFile] {
           if (appearsWithin(gpidFile, std::chrono::seconds(60))) token.request(SIGINT);
         }).detach();
       },
       [](const std::function<ProcessResult()>& run) {
         try {
           run();
           ADD_FAILURE() << "expected a cancellation";
         } catch (const CancelledError& e) {
           EXPECT_EQ(e.message(), "操作已取消");
         }
       }},
      {"program ending", [](RunOptions&, CancelToken&, const std::string& gpidFile) {
         // Kills from another thread while runProcess is waiting. To the runner this is a child
         // that died by a signal, so the run returns normally with 128 + 9 = 137 and does not
         // throw. The path is captured by value because drive returns before the thread has
         // finished with it.
         std::thread([gpidFile] {
           if (appearsWithin(gpidFile, std::chrono::seconds(60))) killRunningChildGroups();
         }).detach();
       },
       [](const std::function<ProcessResult()>& run) { EXPECT_EQ(run().status, 128 + SIGKILL); }},
  };
  for (const GroupCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("group");
    const std::string gpidFile = dir.sub("gpid");
    // The helper writes its pid here and then renames the file, so the final name appears only
    // with complete content.
    const std::string tmp = gpidFile + ".tmp";
    CancelToken token;
    RunOptions o;
    // Set before drive runs, so that the time-out case can lower it to 3.
    o.timeoutSeconds = 240;
    c.drive(o, token, gpidFile);
    // The helper ignores SIGTERM; the tool waits until the helper is up.
    const std::string script = "sh -c \"trap '' TERM; echo \\$\\$ > '" + tmp + "'; mv '" + tmp + "' '" +
                               gpidFile + "'; exec sleep 600\" & while [ ! -s '" + gpidFile +
                               "' ]; do sleep 0.01; done; wait";
    c.expectRun([&] { return runProcess("/bin/sh", {"-c", script}, o); });
    // This is the helper's pid and not the tool's: the dollar signs are escaped in the outer
    // script, so the inner shell expands them.
    const pid_t gpid = readPid(gpidFile);
    ASSERT_GT(gpid, 0);
    // The helper is not a child of the runner, so whichever process inherits it does the reaping.
    // That can lag behind the kill, hence the wait and the acceptance of a zombie.
    EXPECT_TRUE(goneWithin(gpid, std::chrono::seconds(30))) << "helper " << gpid << " outlived the run";
  }
}

// The first step of ending a run, SIGTERM, goes to the whole group: a helper
// that handles it says so in a file. The tool waits for its helper on
// SIGTERM, so a helper the request missed keeps the file from appearing until
// the second step kills them both.
TEST(RunnerGroup, TheTerminateRequestReachesTheGrandchild) {
  struct Case {
    const char* name;
    bool cancel;   // else a time-out
    bool polling;  // the wait path without a process descriptor
  };
  for (const Case& c : {Case{"time-out", false, false}, Case{"cancellation", true, false},
                        Case{"time-out, polling", false, true}, Case{"cancellation, polling", true, true}}) {
    SCOPED_TRACE(c.name);
    // Optional, so the guard exists only in the polling cases; it ends with each pass of the loop
    // and the next case starts with the switch off.
    std::optional<PollingWait> polling;
    if (c.polling) polling.emplace();
    TempDir dir("group-term");
    // The helper creates the first file after setting its trap, the tool creates the second after
    // setting its own, and the helper's trap writes the third. The helper keeps sleep in the
    // background and uses wait because a shell runs a trap only after a foreground command ends,
    // whereas wait is interrupted at once.
    const std::string helperUp = dir.sub("helper-up"), ready = dir.sub("ready"), died = dir.sub("died");
    // Ready once both have their traps set: the helper's first, then the tool's.
    const std::string script = "sh -c \"trap 'echo term > " + died + "; exit 0' TERM; : > " + helperUp +
                               "; sleep 600 & wait\" & while [ ! -e " + helperUp +
                               " ]; do sleep 0.01; done; trap 'wait; exit 0' TERM; echo up > " + ready + ".tmp; mv " +
                               ready + ".tmp " + ready + "; wait";
    CancelToken token;
    RunOptions o;
    // In the time-out cases these 4 s must also cover the start of both shells, since a SIGTERM
    // sent before the traps are set would leave no trace in the file.
    o.timeoutSeconds = c.cancel ? 240 : 4;
    std::thread canceller;
    if (c.cancel) {
      o.cancel = &token;
      canceller = std::thread([&] {
        if (appearsWithin(ready, std::chrono::seconds(60))) token.request(SIGTERM);
      });
    }
    EXPECT_THROW(runProcess("/bin/sh", {"-c", script}, o), InstallerError);
    // The thread uses locals by reference, and destroying a joinable std::thread terminates the
    // program. The check above is an EXPECT and not an ASSERT, so this join is reached even when
    // it fails.
    if (canceller.joinable()) canceller.join();
    // Checked before the next file, to tell a tool that started too slowly from a signal that
    // missed the helper.
    ASSERT_TRUE(appearsWithin(ready, std::chrono::seconds(1))) << "the tool never got ready";
    ASSERT_TRUE(appearsWithin(died, std::chrono::seconds(1))) << "the helper did not get the SIGTERM";
    EXPECT_EQ(test::readFile(died), "term\n");
  }
}

// A group leader's group id equals its pid. With a group of its own, a child can be signalled
// together with its helpers without hitting the test process.
TEST(RunnerGroup, EachChildLeadsItsOwnProcessGroup) {
  const ProcessResult r =
      runProcess("/usr/bin/python3", {"-I", "-c", "import os; print(os.getpgrp() == os.getpid())"});
  EXPECT_EQ(r.out, "True\n") << r.err;
}

TEST(RunnerCancel, ARequestMadeBeforeTheRunStartsNothing) {
  TempDir dir("cancel");
  const std::string marker = dir.sub("started");
  CancelToken token;
  token.request(SIGTERM);
  token.request(SIGINT);  // the first request wins
  EXPECT_EQ(token.reason(), SIGTERM);
  RunOptions o;
  o.cancel = &token;
  EXPECT_THROW(runProcess("/bin/sh", {"-c", "touch '" + marker + "'"}, o), CancelledError);
  EXPECT_NE(::access(marker.c_str(), F_OK), 0) << "the child must not have been started";

  // The process-wide token stands in for runs without one of their own.
  setProcessCancelToken(&token);
  EXPECT_THROW(runProcess("/bin/sh", {"-c", "touch '" + marker + "'"}), CancelledError);
  // Must be cleared before token goes out of scope; left in place, it would also cancel later runs
  // that have no token of their own. The run with status 5 shows that launching works again.
  setProcessCancelToken(nullptr);
  EXPECT_NE(::access(marker.c_str(), F_OK), 0);
  EXPECT_EQ(runProcess("/bin/sh", {"-c", "exit 5"}).status, 5);
}

TEST(RunnerCancel, RequestFromASignalHandlerStopsTheRunningChild) {
  // A signal handler is a plain function pointer, so its lambda cannot capture; the static pointer
  // is how it reaches the local token.
  static CancelToken* token = nullptr;
  CancelToken t;
  token = &t;
  struct sigaction sa {}, old {};
  sa.sa_handler = [](int sig) { token->request(sig); };
  sigemptyset(&sa.sa_mask);
  // sa_flags stays zero, so SA_RESTART is not set and a blocking call hit by the signal can return
  // with EINTR.
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  TempDir dir("cancel");
  const std::string pidFile = dir.sub("pid");
  // Taken here and not inside the lambda, where it would name the signalling thread itself.
  const pthread_t runner = pthread_self();
  // The signal lands on this thread while it waits in the runner.
  std::thread signaller([&] {
    if (appearsWithin(pidFile, std::chrono::seconds(60))) pthread_kill(runner, SIGUSR1);
  });
  RunOptions o;
  o.cancel = &t;
  EXPECT_THROW(runProcess("/bin/sh", {"-c", "echo $$ > '" + pidFile + "'; exec sleep 600"}, o),
               CancelledError);
  signaller.join();
  // Restored only after the join: with the default action back in place, a late SIGUSR1 would end
  // the whole test program.
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(t.reason(), SIGUSR1);
  const pid_t pid = readPid(pidFile);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH) << "child " << pid << " not reaped";
}

// A FIFO with no writer as standard input: opening it must not block the
// runner outside its time-out.
TEST(RunnerLaunch, FifoInputWithoutAWriterDoesNotHoldTheRun) {
  TempDir dir("fifo");
  const std::string fifo = dir.sub("in.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Runs on its own thread so that a blocked open() can be noticed from here. A time-out is turned
  // into its message, so either outcome arrives as a string for the final comparison.
  auto run = std::async(std::launch::async, [&] {
    RunOptions o;
    o.inputFilePath = fifo;
    o.timeoutSeconds = 5;
    try {
      return runProcess("/bin/sh", {"-c", "cat; echo read-end"}, o).out;
    } catch (const InstallerError& e) {
      return e.message();
    }
  });
  // Far above the run's own 5 s, so only a runner stuck outside its time-out gets here.
  if (run.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    // Release the blocked open() so the test can end.
    const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (w >= 0) ::close(w);
    // FAIL returns from the test, and the future from std::async then waits in its destructor for
    // the thread, which is why the open() had to be released first.
    FAIL() << "the runner blocked opening a FIFO";
  }
  // The FIFO must act as empty input: cat meets end of file and the echo follows. A run that timed
  // out would give the time-out message here instead.
  EXPECT_EQ(run.get(), "read-end\n");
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
  // Had the extra descriptor been inherited, its number would appear as a further entry.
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
  runProcess("/usr/bin/true", {}, o);  // a Mac has no /bin/true
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  EXPECT_FALSE(sigismember(&mask, SIGPIPE));
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

}  // namespace
}  // namespace ombrel
