// Tool faults: missing programs, programs that hang past their time limit or
// ignore SIGTERM, and programs that flood their output; first straight
// through the runner, then through whole installs with fake tools in place of
// ssh-keygen and python3.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/process_runner.h"
#include "sample/service/distribution_service.h"
#include "support/service_env.h"
#include "tests/integration/pipeline_support.h"

namespace ombrel {
namespace {

namespace fs = std::filesystem;
using fault::Ev;
using sample::DistributionService;

// Equals 2 MiB, the least a flooded stream must still deliver. The checks allow up to 256 KiB
// above it, well below the 5242880 bytes the fakes write, so a capture that was not cut fails
// them.
constexpr std::size_t kBound = 2097152;
// Ends right after the first operand of tr; the user must append the replacement character and
// then any redirection, as in `+ "e) >&2"`.
constexpr const char* kFlood5MiB = "head -c 5242880 /dev/zero | tr '\\0' ";

// Signal 0 delivers nothing and merely asks whether the pid exists. A child that has exited but
// has not been waited for still counts as alive.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Waits (bounded) for a process to be gone; answers whether it is.
bool gone(pid_t pid) {
  // 1000 polls of 10 ms make about 10 s. The final check after the loop catches a process that
  // went away during the last sleep.
  for (int i = 0; i < 1000 && alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return !alive(pid);
}

pid_t pidFrom(const std::string& file) {
  // The shell creates the file when it opens the redirection and writes the number afterwards, so
  // existence is not enough: an empty file is waited on too, for about 5 s. If the text is still
  // empty then, std::stol throws.
  for (int i = 0; i < 500 && (!fs::exists(file) || fs::file_size(file) == 0); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return static_cast<pid_t>(std::stol(test::readFile(file)));
}

// Gives the path back so that a test can write the fake and name it in one expression. The mode
// carries the execute bit, without which the launch would fail instead of the tool.
std::string script(const std::string& path, const std::string& body) {
  test::writeFile(path, "#!/bin/sh\n" + body, 0755);
  return path;
}

class RunnerFaultTest : public ::testing::Test {
 protected:
  // HOME and the temporary directory both point into the test's own folder, so a fake leaves its
  // traces there.
  RunOptions opts(double timeout) const {
    RunOptions o;
    o.env = minimalEnv(dir_.path(), dir_.path());
    o.timeoutSeconds = timeout;
    return o;
  }
  test::TempDir dir_{"toolfault"};
};

TEST_F(RunnerFaultTest, ProgramThatCannotStartFailsAtLaunchWithThePlatformsError) {
  test::writeFile(dir_.sub("not-executable"), "#!/bin/sh\n", 0644);
  test::makeDirs(dir_.sub("a-dir"));
  // On Linux, execve answers a directory with the same code as a file without the execute bit, so
  // the third row pins that the runner tells the two apart.
  const std::pair<std::string, std::errc> cases[] = {
      {dir_.sub("missing"), std::errc::no_such_file_or_directory},
      {dir_.sub("not-executable"), std::errc::permission_denied},
      {dir_.sub("a-dir"), std::errc::is_a_directory},
  };
  for (const auto& [path, code] : cases) {
    SCOPED_TRACE(path);
    try {
      runProcess(path, {}, opts(60));
      ADD_FAILURE() << "started";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), code) << e.what();
      // rfind with start 0 is a "starts with" test; the text after the path is left open.
      EXPECT_EQ(std::string(e.what()).rfind("cannot launch: " + path, 0), 0u) << e.what();
    }
  }
}

TEST_F(RunnerFaultTest, HangingProgramIsStoppedAtTheTimeLimitEvenWhenItIgnoresSigterm) {
  struct Case {
    const char* name;
    const char* prelude;
  };
  const Case cases[] = {{"hangs", ""}, {"ignores SIGTERM", "trap '' TERM\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One pid file per case: with a shared one, pidFrom could return at once with the number the
    // previous case left behind.
    const std::string pidFile = dir_.sub(std::string("pid-") + (c.prelude[0] ? "term" : "plain"));
    // `$$` is written before exec, and exec keeps the pid, so the file names the sleep itself. An
    // ignored signal stays ignored across exec, which is how the second case makes sleep deaf to
    // SIGTERM.
    const std::string tool =
        script(dir_.sub("hang"), std::string(c.prelude) + "echo $$ > '" + pidFile + "'\nexec sleep 120\n");
    try {
      runProcess(tool, {}, opts(1.5));
      ADD_FAILURE() << "returned";
    } catch (const InstallerError& e) {
      // The limit was 1.5 s and the sentence says 1s: the seconds are shown without their
      // fraction.
      EXPECT_EQ(e.message(), "子进程执行超时（1s）：" + tool);
    }
    // Whatever it did with SIGTERM, it does not outlive the installer's interest.
    const pid_t pid = pidFrom(pidFile);
    EXPECT_TRUE(gone(pid)) << pid;
    // Cleanup for a failed check, so that a stray sleep does not run on for two minutes.
    if (alive(pid)) ::kill(pid, SIGKILL);
  }
}

TEST_F(RunnerFaultTest, FloodingProgramIsCutNearTheBoundOnEachStream) {
  // Both streams flood at the same time, the error stream from the background. `exit 3` is reached
  // after both writers have ended, so a runner that stopped reading at the bound would leave them
  // blocked on a full pipe and run into the 60 s limit.
  const std::string tool = script(dir_.sub("flood"), std::string("(") + kFlood5MiB + "e) >&2 &\n" + kFlood5MiB +
                                                         "o\nwait\nexit 3\n");
  ProcessResult r = runProcess(tool, {}, opts(60));
  EXPECT_EQ(r.status, 3);
  for (const auto& [stream, ch] : {std::pair{&r.out, 'o'}, std::pair{&r.err, 'e'}}) {
    EXPECT_GE(stream->size(), kBound);
    EXPECT_LT(stream->size(), kBound + 256 * 1024);
    // One letter per stream shows that the two captures were not mixed.
    EXPECT_EQ(stream->find_first_not_of(ch), std::string::npos);
  }
}

TEST_F(RunnerFaultTest, GrandchildHoldingThePipeDoesNotHoldTheRunner) {
  const std::string pidFile = dir_.sub("grandchild");
  // The background sleep inherits standard output, so the pipe sees no end of file when the shell
  // exits. The runner has to answer on the exit of its own child, not on the end of the stream.
  const std::string tool = script(dir_.sub("daemonize"), "sleep 120 &\necho $! > '" + pidFile + "'\necho started\n");
  ProcessResult r = runProcess(tool, {}, opts(60));
  const pid_t grandchild = pidFrom(pidFile);
  // EXPECT, not ASSERT: a failure here must not skip the kill that follows.
  EXPECT_TRUE(alive(grandchild));  // still holding our pipe when the runner answered
  ::kill(grandchild, SIGKILL);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "started\n");
}

// Whole installs with a fake in place of one tool.
class PipelineToolFaultTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::startSuiteService(suiteDir_, svc_, "toolfault-svc"); }
  static void TearDownTestSuite() { test::stopSuiteService(suiteDir_, svc_); }
  // The tests copy this configuration and replace one tool path; installWith then moves the copy
  // to a machine of its own.
  void SetUp() override {
    base_ = test::rootedConfig(root_.path());
    test::useService(base_, *svc_);
  }
  std::int64_t served() const { return static_cast<std::int64_t>(fs::file_size(svc_->archivePath("1.2.0"))); }
  std::string addonHome(const InstallerConfig& c) const { return joinPath(c.homeDir, fault::kAddonHome); }

  // One install on a fresh machine; checks that nothing is left behind.
  fault::Attempt installWith(InstallerConfig c, const std::vector<Ev>& events, const std::string& machine) {
    const std::string dir = root_.sub(machine);
    // Home and temporary directory come from a new root, while the service and the tools of `c`
    // stay. Several installs in one test therefore do not see a version installed by an earlier
    // one.
    const InstallerConfig fresh = test::rootedConfig(dir);
    c.homeDir = fresh.homeDir;
    c.tmpDir = fresh.tmpDir;
    InstallerCore core(c, joinPath(dir, "cache"));
    fault::Attempt r = fault::attemptInstall(core);
    fault::expectEvents(core.diagnostics, events);
    // Comparing with an empty list, rather than asking for emptiness, prints the names of what was
    // left.
    EXPECT_EQ(fault::qzkEntries(c.tmpDir), std::vector<std::string>{});
    if (!r.outcome) {
      EXPECT_EQ(fault::treeSnapshot(addonHome(c)).size(), 0u);
    }
    return r;
  }

  static test::TempDir* suiteDir_;
  static DistributionService* svc_;
  test::TempDir root_{"toolfault"};
  InstallerConfig base_;
};

test::TempDir* PipelineToolFaultTest::suiteDir_ = nullptr;
DistributionService* PipelineToolFaultTest::svc_ = nullptr;

TEST_F(PipelineToolFaultTest, MissingToolPassesTheLaunchErrorOnWithoutAnEvent) {
  struct Case {
    const char* name;
    std::string InstallerConfig::*tool;
    std::vector<Ev> events;
  };
  // The stage given to successEvents is exclusive: with Extract the list ends at the verification.
  // Neither row holds an event for the stage whose tool is missing.
  const Case cases[] = {
      {"ssh-keygen", &InstallerConfig::sshKeygen, {fault::authOk(), fault::downloadOk(served())}},
      {"python3", &InstallerConfig::python3, fault::successEvents(served(), InstallStage::Extract)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallerConfig cfg = base_;
    // Reads as cfg.*(c.tool): the pointer to member picks which tool path this case replaces.
    cfg.*c.tool = root_.sub(std::string("no-such-") + c.name);
    fault::Attempt r = installWith(cfg, c.events, std::string("missing-") + c.name);
    EXPECT_FALSE(r.outcome);
    // Must be an ASSERT, since the next check dereferences the optional.
    ASSERT_TRUE(r.systemError) << r.error;
    EXPECT_EQ(*r.systemError, std::errc::no_such_file_or_directory);
    EXPECT_EQ(r.error, "cannot launch: " + cfg.*c.tool + ": No such file or directory");
  }
}

TEST_F(PipelineToolFaultTest, FloodingToolsNeitherBlockTheInstallNorLeakIntoItsResult) {
  const std::string flood = kFlood5MiB;
  // Consumes its standard input before it floods and fails, so whoever feeds the tool can finish
  // writing.
  const std::string sshFloodErr =
      script(root_.sub("ssh-flood-err"), "cat > /dev/null\n" + flood + "x >&2\nexit 1\n");
  // The real tool runs after the flood, so its own words lie 5 MiB into the stream, beyond the
  // cut. Verification must still succeed without them.
  const std::string sshFloodOut =
      script(root_.sub("ssh-flood-out"), "(" + flood + "o)\nexec /usr/bin/ssh-keygen \"$@\"\n");
  const std::string pyFloodErr =
      script(root_.sub("py-flood-err"), "(" + flood + "e) >&2\nexec /usr/bin/python3 \"$@\"\n");
  // `$1` is `-I` and `$2` the script, so the flood hits the extraction call and leaves the other
  // python3 runs alone.
  const std::string pyFloodExtractOut = script(
      root_.sub("py-flood-extract"),
      "case \"$2\" in *safe_extract.py) (" + flood + "o);; esac\nexec /usr/bin/python3 \"$@\"\n");
  const std::vector<Ev> upToVerify = fault::successEvents(served(), InstallStage::Verify);
  const std::vector<Ev> full = fault::successEvents(served());

  {
    SCOPED_TRACE("ssh-keygen floods its error stream and fails");
    InstallerConfig c = base_;
    c.sshKeygen = sshFloodErr;
    std::vector<Ev> want = upToVerify;
    want.push_back(fault::verifyFailed());
    fault::Attempt r = installWith(c, want, "ssh-err");
    // The sentence is ours; the flood, bounded, is the log's detail.
    EXPECT_EQ(r.error, fault::sentence(DiagErrorCode::mailboxSigVerifyFailed, {signatureToolReason(r.detail)}));
    EXPECT_GE(r.detail.size(), kBound);
    EXPECT_LT(r.detail.size(), kBound + 256 * 1024);
    EXPECT_EQ(r.detail.find_first_not_of('x'), std::string::npos);
  }
  {
    SCOPED_TRACE("ssh-keygen floods its output and verifies");
    InstallerConfig c = base_;
    c.sshKeygen = sshFloodOut;
    fault::Attempt r = installWith(c, full, "ssh-out");
    ASSERT_TRUE(r.outcome) << r.error;
    EXPECT_EQ(r.outcome->version, "1.2.0");
  }
  {
    SCOPED_TRACE("python3 floods its error stream on every run");
    InstallerConfig c = base_;
    c.python3 = pyFloodErr;
    fault::Attempt r = installWith(c, full, "py-err");
    ASSERT_TRUE(r.outcome) << r.error;
    EXPECT_EQ(r.outcome->version, "1.2.0");
  }
  {
    SCOPED_TRACE("the extraction's reply is buried under 5 MiB of output");
    InstallerConfig c = base_;
    c.python3 = pyFloodExtractOut;
    // The real extraction's reply comes after the 5 MiB and is lost in the cut, so the stage must
    // fail even though the script itself ran.
    std::vector<Ev> want = fault::failedIn(InstallStage::Extract, served(), fault::extractFailed());
    fault::Attempt r = installWith(c, want, "py-extract");
    EXPECT_FALSE(r.outcome);
    // The script said nothing on its error stream: the sentence still ends in words.
    EXPECT_EQ(r.error, fault::sentence(DiagErrorCode::mailboxExtractFailed, {"safe extract failed"}));
  }
}

// Takes the real 30 s limit of the signature check plus the 3 s grace.
TEST_F(PipelineToolFaultTest, SignatureCheckThatHangsAndIgnoresSigtermTimesOut) {
  const std::string pidFile = root_.sub("ssh.pid");
  InstallerConfig c = base_;
  c.sshKeygen = script(root_.sub("ssh-hang"), "trap '' TERM\necho $$ > '" + pidFile + "'\nexec sleep 120\n");
  // The event carries the code "timeout", not the one for a rejected signature: a tool that hangs
  // has said nothing about the archive.
  fault::Attempt r = installWith(
      c, fault::failedIn(InstallStage::Verify, served(), std::move(Ev("mailbox_verify", "error", "local").code("timeout"))),
      "hang");
  EXPECT_FALSE(r.outcome);
  EXPECT_TRUE(r.installerError);
  EXPECT_EQ(r.error, "子进程执行超时（30s）：" + c.sshKeygen);
  EXPECT_EQ(r.code, "timeout");
  EXPECT_EQ(r.step, DiagStep::mailboxVerify);
  const pid_t pid = pidFrom(pidFile);
  EXPECT_TRUE(gone(pid)) << pid;
  if (alive(pid)) ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace ombrel
