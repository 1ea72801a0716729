// The headless front end killed with SIGKILL at random points of an upgrade,
// on machines whose `current` link is written in the forms a person or a tool
// may leave (relative, absolute, "./releases/X") and on one where the upgrade
// fails (the mailbox path a plain file). Afterwards `current` and `previous`
// each resolve to one whole release, the old one or the new one, a failed
// upgrade has changed nothing, --status names the installed version, and the
// next install succeeds without leaving anything of its own.
//
// The distribution service runs as its own program so that this process has
// a single thread whenever it forks an install.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/process_runner.h"
#include "tests/integration/pipeline_support.h"
#include "tests/integration/server_process.h"

// Integration programs do not link the front end's library; its one source
// file is compiled into this program instead.
#include "cli/cli.h"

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

constexpr const char* kOlder = "1.1.0";
constexpr const char* kOld = "1.2.0";
constexpr const char* kNew = "1.3.0";

enum class CurrentLink { relative, absolute, dot };

struct MachineShape {
  const char* name;
  CurrentLink link;
  bool mailboxBlocked;  // ~/OmbrelMailbox a plain file: the upgrade fails before any change
  int iterations;
};

void PrintTo(const MachineShape& shape, std::ostream* os) { *os << shape.name; }

// The installs of the old release leave relative links; these shapes rewrite
// `current` on each copied machine (an absolute link must name that machine).
void shapeMachine(const MachineShape& shape, const std::string& home, const std::string& addonHome) {
  const fs::path current = joinPath(addonHome, "current");
  const fs::path target = fs::read_symlink(current);
  if (shape.link != CurrentLink::relative) {
    fs::remove(current);
    if (shape.link == CurrentLink::absolute)
      fs::create_symlink(fs::path(addonHome) / target, current);
    else
      fs::create_symlink("./" + target.string(), current);
  }
  if (shape.mailboxBlocked) {
    const std::string mailbox = joinPath(home, "OmbrelMailbox");
    fs::remove_all(mailbox);
    test::writeFile(mailbox, "not a folder");
  }
}

int threadCount() { return static_cast<int>(test::listDir("/proc/self/task").size()); }

// Forks a child that runs the front end with `cfg`; its streams go to files
// (which a child killed at once may never have created).
pid_t forkCli(const InstallerConfig& cfg, const std::vector<std::string>& args, const std::string& outPath,
              const std::string& errPath) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    int rc = 70;
    {
      std::ofstream out(outPath);
      std::ofstream err;
      err.rdbuf()->pubsetbuf(nullptr, 0);  // the last progress line shows where the kill landed
      err.open(errPath);
      rc = runCli(args, cfg, out, err, false);
      out.flush();
      err.flush();
    }
    ::_exit(rc);
  }
  return pid;
}

int waitExit(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// After a kill, the tools the dead program started (they are not killed
// with it) are ours as the subreaper: wait until each has ended on its own.
void waitForOrphans(pid_t server) {
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  for (;;) {
    for (pid_t w; (w = ::waitpid(-1, nullptr, WNOHANG)) > 0;) {
      if (w == server) ADD_FAILURE() << "the distribution service ended";
    }
    std::set<pid_t> kids = childrenOfSelf();
    kids.erase(server);
    if (kids.empty()) return;
    if (Clock::now() > deadline) {
      ADD_FAILURE() << kids.size() << " tools of the killed install still run";
      for (pid_t k : kids) ::kill(k, SIGKILL);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

class KillDuringInstallTest : public ::testing::TestWithParam<MachineShape> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kServerBin)) << "build ombrel-dist-server first";
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    state_ = root_.sub("service");
    RunOptions o;
    o.env = minimalEnv(root_.path(), root_.path());
    o.timeoutSeconds = 120;
    ProcessResult keys = runProcess(kServerBin, {"--state", state_, "--print-pubkeys"}, o);
    ASSERT_EQ(keys.status, 0) << keys.err;
    std::istringstream lines(keys.out);
    for (std::string l; std::getline(lines, l);) {
      if (l.rfind("active=", 0) == 0) active_ = l.substr(7);
      if (l.rfind("standby=", 0) == 0) standby_ = l.substr(8);
      if (l.rfind("ca=", 0) == 0) ca_ = l.substr(3);
    }
    ASSERT_FALSE(active_.empty() || standby_.empty() || ca_.empty()) << keys.out;
    for (const char* v : {kOlder, kOld, kNew}) {
      const std::string dest = root_.sub(std::string("ref-") + v);
      ProcessResult x = runProcess(
          "/usr/bin/python3",
          {"-I", "-c", "import sys, tarfile; tarfile.open(sys.argv[1]).extractall(sys.argv[2])",
           packedArchive(v), dest},
          o);
      ASSERT_EQ(x.status, 0) << x.err;
      ref_[v] = fault::treeSnapshot(joinPath(dest, std::string("ombrelvmmanager-mailbox-v") + v));
      ASSERT_FALSE(ref_[v].empty());
    }
  }
  void TearDown() override {
    stopServer(server_);
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }

  InstallerConfig configUnder(const std::string& dir) const {
    InstallerConfig c = test::rootedConfig(dir);
    c.apiBase = "https://dist.ombrel.test";
    c.caFile = ca_;
    c.connectTo = {"dist.ombrel.test:443:127.0.0.1:" + std::to_string(server_.port)};
    c.releasePubkeyActive = active_;
    c.releasePubkeyStandby = standby_;
    return c;
  }
  static std::string addonHome(const InstallerConfig& c) { return joinPath(c.homeDir, fault::kAddonHome); }

  // Runs the front end to its end; answers its exit status, checked to be `want`.
  int runToEnd(const InstallerConfig& c, const std::vector<std::string>& args, const std::string& tag,
               std::string* out = nullptr, int want = 0) {
    const std::string o = joinPath(c.homeDir, "../" + tag + ".out");
    const std::string e = joinPath(c.homeDir, "../" + tag + ".err");
    EXPECT_EQ(threadCount(), 1);
    const int rc = waitExit(forkCli(c, args, o, e));
    EXPECT_EQ(rc, want) << tag << ": " << test::readFile(e);
    if (out) *out = test::readFile(o);
    return rc;
  }

  // The release a link of the add-on's home resolves to, checked to be one
  // whole packed release.
  std::string releaseAt(const InstallerConfig& c, const std::string& name) {
    const std::string link = joinPath(addonHome(c), name);
    std::error_code ec;
    if (!fs::is_symlink(link, ec)) return "(" + name + " is not a link)";
    if (!fs::is_directory(link, ec)) return "(" + name + " does not resolve to a folder)";
    const std::string v = json::parse(test::readFile(joinPath(link, "release.json"))).value("version", "");
    if (!ref_.count(v)) return "(unexpected version " + v + ")";
    EXPECT_EQ(fault::treeSnapshot(fs::canonical(link).string()), ref_[v]) << name << ": tree of " << v;
    return v;
  }
  std::string installedRelease(const InstallerConfig& c) { return releaseAt(c, "current"); }

  // --status answers that a release is installed, with its version.
  void expectStatusNames(const InstallerConfig& c, const std::string& version) {
    std::string out;
    runToEnd(c, {"--status"}, "status", &out);
    const json j = json::parse(lastLine(out), nullptr, false);
    EXPECT_EQ(j.value("installed", false), true) << out;
    EXPECT_TRUE(j.contains("version") && j["version"].is_string() && j["version"] == version) << out;
  }

  test::TempDir root_{"killfault"};
  std::string state_, active_, standby_, ca_;
  std::map<std::string, std::map<std::string, std::string>> ref_;
  test::ServerProcess server_;
};

TEST_P(KillDuringInstallTest, UpgradeKilledAtRandomPointsLeavesTheOldOrTheNewReleaseWhole) {
  const MachineShape& shape = GetParam();
  const std::vector<std::string> installArgs = {"--no-install-base"};

  // The machine every iteration starts from: the old release installed over
  // an older one, so that `previous` exists too.
  const std::string templateRoot = root_.sub("template");
  for (const char* v : {kOlder, kOld}) {
    server_ = startServer(state_, v, root_.path());
    ASSERT_GT(server_.pid, 0);
    ASSERT_EQ(runToEnd(configUnder(templateRoot), installArgs, std::string("template-") + v), 0);
    stopServer(server_);
  }
  const InstallerConfig templ = configUnder(templateRoot);
  ASSERT_EQ(installedRelease(templ), kOld);
  ASSERT_EQ(releaseAt(templ, "previous"), kOlder);

  server_ = startServer(state_, kNew, root_.path());
  ASSERT_GT(server_.pid, 0);

  auto freshMachine = [&](const std::string& name) {
    const std::string dir = root_.sub(name);
    InstallerConfig c = configUnder(dir);
    fs::remove_all(c.homeDir);
    fs::copy(templ.homeDir, c.homeDir, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    shapeMachine(shape, c.homeDir, addonHome(c));
    EXPECT_EQ(installedRelease(c), kOld);
    return c;
  };
  const int wantFirst = shape.mailboxBlocked ? 1 : 0;

  // How long one whole upgrade takes here bounds the kill delays.
  const InstallerConfig calib = freshMachine("calibration");
  const auto t0 = Clock::now();
  ASSERT_EQ(runToEnd(calib, installArgs, "calibration", nullptr, wantFirst), wantFirst);
  const auto fullMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  ASSERT_EQ(installedRelease(calib), shape.mailboxBlocked ? kOld : kNew);
  EXPECT_EQ(fault::qzkEntries(calib.tmpDir), std::vector<std::string>{});

  std::uint64_t seed = std::random_device{}();
  if (const char* s = std::getenv("OMBREL_FAULT_SEED")) seed = std::stoull(s);
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<long> delayUs(0, fullMs * 1100);
  std::cout << shape.name << ": kill seed " << seed << " (set OMBREL_FAULT_SEED to repeat); whole upgrade "
            << fullMs << " ms\n";
  RecordProperty("kill_seed", std::to_string(seed));

  int sawOld = 0, sawNew = 0, debris = 0;
  for (int i = 0; i < shape.iterations; ++i) {
    const long delay = delayUs(rng);
    SCOPED_TRACE("iteration " + std::to_string(i) + ", kill after " + std::to_string(delay) + " us");
    const InstallerConfig c = freshMachine("machine-" + std::to_string(i));
    const auto before = fault::treeSnapshot(addonHome(c));
    const std::string err = joinPath(c.homeDir, "../killed.err");
    ASSERT_EQ(threadCount(), 1);
    const pid_t child = forkCli(c, installArgs, joinPath(c.homeDir, "../killed.out"), err);
    ASSERT_GT(child, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(delay));
    ::kill(child, SIGKILL);
    const int rc = waitExit(child);
    waitForOrphans(server_.pid);

    const std::string found = installedRelease(c);
    const std::string previous = releaseAt(c, "previous");
    if (found == kOld) {
      ++sawOld;
      EXPECT_EQ(fault::treeSnapshot(addonHome(c)), before) << "the old installation changed";
    } else {
      EXPECT_EQ(found, kNew);
      EXPECT_FALSE(shape.mailboxBlocked) << "a failed upgrade switched";
      // Killed between the switch and `previous`: the older one until the
      // next run finishes the switch.
      EXPECT_TRUE(previous == kOld || previous == kOlder) << previous;
      ++sawNew;
    }
    expectStatusNames(c, found);
    const std::vector<std::string> left = fault::qzkEntries(c.tmpDir);
    debris += static_cast<int>(left.size());
    const std::string errText = fs::exists(err) ? test::readFile(err) : std::string();
    std::cout << "  #" << i << " kill after " << delay / 1000 << " ms (exit " << rc << "), last line \""
              << lastLine(errText) << "\": " << found << ", " << left.size()
              << " working dir(s) left by the killed process\n";

    // The next install ends as an unkilled one would, removes what it creates
    // and sweeps what the killed process left; once the mailbox path is free,
    // the upgrade goes through.
    std::string out;
    if (shape.mailboxBlocked) {
      ASSERT_EQ(runToEnd(c, installArgs, "after-failed", nullptr, 1), 1);
      EXPECT_EQ(fault::treeSnapshot(addonHome(c)), before) << "a failed upgrade changed the installation";
      fs::remove(joinPath(c.homeDir, "OmbrelMailbox"));
    }
    ASSERT_EQ(runToEnd(c, installArgs, "after"), 0);
    EXPECT_EQ(fault::qzkEntries(c.tmpDir), std::vector<std::string>{});
    EXPECT_EQ(installedRelease(c), kNew);
    EXPECT_EQ(releaseAt(c, "previous"), kOld);
    ASSERT_EQ(runToEnd(c, {"--export-diagnostics", joinPath(c.homeDir, "../diag.zip")}, "export", &out), 0);
    EXPECT_EQ(json::parse(out)["used_fallback"], false) << out;
    EXPECT_EQ(fault::qzkEntries(c.tmpDir), std::vector<std::string>{});
    fs::remove_all(fs::path(c.homeDir).parent_path());
  }
  std::cout << "old release found " << sawOld << " times, new release " << sawNew << " times; " << debris
            << " working dirs left by killed processes\n";
}

INSTANTIATE_TEST_SUITE_P(Machines, KillDuringInstallTest,
                         ::testing::Values(MachineShape{"RelativeLinks", CurrentLink::relative, false, 15},
                                           MachineShape{"AbsoluteCurrent", CurrentLink::absolute, false, 8},
                                           MachineShape{"DotCurrent", CurrentLink::dot, false, 8},
                                           MachineShape{"FailedUpgrade", CurrentLink::absolute, true, 8}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ombrel
