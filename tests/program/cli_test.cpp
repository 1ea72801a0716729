// The unattended front end against the local distribution service.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/cli.h"
#include "core/fs_util.h"
#include "core/process_runner.h"
#include "sample/service/distribution_service.h"
#include "support/test_env.h"
#include "support/service_env.h"

namespace ombrel {
namespace {

using sample::DistributionService;
using sample::Misbehaviour;

struct CliRun {
  int status;
  std::string out, err;
};

std::string lastLine(const std::string& text) {
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  auto p = t.rfind('\n');
  return p == std::string::npos ? t : t.substr(p + 1);
}

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sample::ServiceOptions o;
    o.stateDir = root_.sub("service");
    svc_ = std::make_unique<DistributionService>(o);
    svc_->start();
    cfg_ = test::rootedConfig(root_.sub("machine"));
    test::useService(cfg_, *svc_);
    test::makeDirs(joinPath(cfg_.homeDir, ".claude"));
  }
  CliRun run(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    int st = runCli(args, cfg_, out, err, false);
    return {st, out.str(), err.str()};
  }
  test::TempDir root_{"cli"};
  std::unique_ptr<DistributionService> svc_;
  InstallerConfig cfg_;
};

TEST_F(CliTest, InstallPrintsOutcomeJsonAndStatusAfterwards) {
  CliRun r = run({"--no-install-base"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["version"], "1.2.0");
  EXPECT_EQ(j["status"], "installed");
  EXPECT_FALSE(j["cli_path"].get<std::string>().empty());
  EXPECT_TRUE(j["base_app_path"].is_null());
  EXPECT_FALSE(j["skills"].empty());
  EXPECT_TRUE(j["warnings"].is_array());
  for (const char* key : {"version", "status", "cli_path", "base_app_path", "skills", "checklist", "warnings"})
    EXPECT_TRUE(j.contains(key)) << key;
  // Progress lines, plain text (not a terminal).
  EXPECT_NE(r.err.find("Ed25519 验签通过。\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("\033["), std::string::npos);

  CliRun s = run({"--status"});
  ASSERT_EQ(s.status, 0) << s.err;
  auto st = nlohmann::json::parse(s.out);
  EXPECT_EQ(st["skills"], j["skills"]);
}

TEST_F(CliTest, TerminalShowsEveryStageTheCoreAnnounces) {
  std::ostringstream out, err;
  ASSERT_EQ(runCli({"--no-install-base"}, cfg_, out, err, true), 0) << err.str();
  const std::string e = err.str();
  // Each line carries its stage; the extraction stage, which prints no line of
  // its own, shows until the next line replaces it.
  const std::vector<std::string> shown = {
      "\033[1m[2/7 下载授权]\033[0m 正在向 ",
      "\033[1m[3/7 下载发布包]\033[0m 正在下载签名发布包...\n",
      "\033[1m[4/7 验签]\033[0m Ed25519 验签通过。\n",
      "\r\033[K\033[1m[5/7 解压]\033[0m \r\033[K",
      "\033[1m[6/7 安装核心]\033[0m 正在通过统一安装核心",
      "\033[1m[7/7 完成]\033[0m 信箱核心 v1.2.0 安装完成！\n",
  };
  size_t at = 0;
  for (const auto& s : shown) {
    const size_t found = e.find(s, at);
    ASSERT_NE(found, std::string::npos) << s << "\n" << e;
    at = found + s.size();
  }
}

TEST_F(CliTest, SkillsAreWrittenIntoTheNamedHost) {
  CliRun first = run({"--no-install-base"});
  ASSERT_EQ(first.status, 0) << first.err;
  std::string host = nlohmann::json::parse(first.out)["skills"][0]["host"];
  CliRun r = run({"--no-install-base", "--skills", host});
  ASSERT_EQ(r.status, 0) << r.err;
  auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["skills"][0]["host"], host);
  EXPECT_EQ(j["skills"][0]["installed"], true);
}

TEST_F(CliTest, SignatureFailureExitsOneWithTheMessageLast) {
  svc_->setMisbehaviour(Misbehaviour::thirdPartyKey);
  CliRun r = run({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(lastLine(r.err).rfind("发布包 Ed25519 验签失败，已终止安装：", 0), 0u) << r.err;
}

TEST_F(CliTest, ExportDiagnosticsPrintsTheResultRecord) {
  ASSERT_EQ(run({"--no-install-base"}).status, 0);
  const std::string zip = root_.sub("diag.zip");
  CliRun r = run({"--export-diagnostics", zip});
  ASSERT_EQ(r.status, 0) << r.err;
  auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["url"], zip);
  EXPECT_EQ(j["used_fallback"], false);
  EXPECT_GT(j["event_count"].get<int>(), 0);
}

TEST(CliMisuse, MisuseExitsTwoAndHelpExitsZero) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const std::vector<Case> cases = {
      {{"--bogus"}, 2},
      {{"--skills"}, 2},
      {{"--skills", ","}, 2},
      {{"--export-diagnostics"}, 2},
      {{"--status", "--export-diagnostics", "x.zip"}, 2},
      {{"--status", "--no-install-base"}, 2},
      {{"--install-base", "--no-install-base"}, 2},
      {{"--self-test"}, 2},
      {{"--help"}, 0},
  };
  test::TempDir root("cli-misuse");
  EnvMap env = minimalEnv(root.path(), root.path());
  for (const auto& c : cases) {
    ProcessResult r = runProcess(OMBREL_CLI_BIN, c.args, RunOptions{.env = env, .timeoutSeconds = 30});
    EXPECT_EQ(r.status, c.status) << c.args[0];
    if (c.status == 2) {
      EXPECT_NE(r.err.find("Try --help."), std::string::npos);
    } else {
      EXPECT_NE(r.out.find("--no-install-base"), std::string::npos);
    }
  }
}

// What --status says about the machine, and when it fails.
TEST_F(CliTest, StatusSaysWhetherAReleaseIsInstalledAndWhetherItsCoreAnswered) {
  const std::string current = joinPath(cfg_.homeDir, "Library/Application Support/OmbrelVMManager-Mailbox/current");
  CliRun none = run({"--status"});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "{\"checklist\":[],\"core_answered\":false,\"installed\":false,\"skills\":[],\"version\":null}\n");

  ASSERT_EQ(run({"--no-install-base"}).status, 0);
  CliRun ok = run({"--status"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  auto j = nlohmann::json::parse(ok.out);
  EXPECT_EQ(j["installed"], true);
  EXPECT_EQ(j["version"], "1.2.0");
  EXPECT_EQ(j["core_answered"], true);
  EXPECT_FALSE(j["skills"].empty());

  // The release is there but its core does not answer: exit 1, so a script
  // tells it from "nothing installed" and from "installed, no skills".
  const std::string entry = std::filesystem::canonical(current).string() + "/installer/entry.py";
  const std::string entryText = test::readFile(entry);
  test::writeFile(entry, "import sys\nsys.exit(3)\n");
  CliRun mute = run({"--status"});
  EXPECT_EQ(mute.status, 1);
  j = nlohmann::json::parse(mute.out);
  EXPECT_EQ(j["installed"], true);
  EXPECT_EQ(j["version"], "1.2.0");
  EXPECT_EQ(j["core_answered"], false);
  EXPECT_EQ(lastLine(mute.err), "已安装的发布包的安装核心没有应答，无法读取状态");

  // An untrusted version record: installed, version unknown.
  test::writeFile(entry, entryText);
  const std::string record = joinPath(current, "release.json");
  test::writeFile(record, "{\"version\": \"1.2\"}");
  CliRun odd = run({"--status"});
  j = nlohmann::json::parse(odd.out);
  EXPECT_EQ(j["installed"], true);
  EXPECT_TRUE(j["version"].is_null());
}

// Messages keep their bytes, but the terminal sees no control characters and
// the message's last non-empty line is the last line.
TEST_F(CliTest, MessagesShowWithoutControlsAndEndWithTheirLastNonEmptyLine) {
  struct Case {
    const char* name;
    std::string toolOut, toolErr;  // what the stand-in ssh-keygen prints before it fails
    std::string last;             // the last line on standard error
  };
  const std::string prefix = "发布包 Ed25519 验签失败，已终止安装：";
  const std::string bad = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"escapes, NUL and CR LF", "", std::string("bad \x1b[2Jkey\0x\r\n\n", 16),
       prefix + "bad " + bad + "[2Jkey" + bad + "x"},  // the tool's CR is not part of its reason
      {"the tool's standard output stays out", "from stdout\n", "from stderr\n", prefix + "from stderr"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string fake = root_.sub("fake-ssh-keygen");
    test::writeFile(root_.sub("fake.out"), c.toolOut);
    test::writeFile(root_.sub("fake.err"), c.toolErr);
    test::writeFile(fake, "#!/bin/sh\ncat '" + root_.sub("fake.out") + "'\ncat '" + root_.sub("fake.err") +
                              "' >&2\nexit 255\n", 0755);
    cfg_.sshKeygen = fake;
    CliRun r = run({"--no-install-base"});
    EXPECT_EQ(r.status, 1);
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.back(), '\n');
    EXPECT_NE(r.err.substr(r.err.size() - 2), "\n\n") << "ends in an empty line";
    EXPECT_EQ(lastLine(r.err), c.last);
    for (char ch : r.err) {
      const auto u = static_cast<unsigned char>(ch);
      EXPECT_FALSE(u < 0x20 && ch != '\n' && ch != '\t') << "control " << int(u) << " reached the terminal";
    }
  }
}

// A core that fails with a reason of its own: the reason shows as one line
// without control characters, and the message, with that reason after it,
// stays last.
TEST_F(CliTest, TheCoresOwnReasonIsShownBeforeTheFailure) {
  const std::string wrapper = root_.sub("python3");
  test::writeFile(wrapper,
                  "#!/bin/sh\n"
                  "if [ \"$3\" = install ]; then\n"
                  "  printf '{\"ok\": false, \"error\": \"No space left\\\\u001b[0m\\\\r\\\\non disk\"}'\n"
                  "  exit 1\n"
                  "fi\n"
                  "exec /usr/bin/python3 \"$@\"\n",
                  0755);
  cfg_.python3 = wrapper;
  CliRun r = run({"--no-install-base"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("\n安装核心报告：No space left[0mon disk\n"), std::string::npos) << r.err;
  EXPECT_EQ(lastLine(r.err), "核心安装失败（退出码 1），请点击「导出诊断日志」排查。原因：No space left[0mon disk");
}

TEST_F(CliTest, ExportToAPlaceThatCannotBeWrittenSaysItUsedTheFallback) {
  CliRun r = run({"--export-diagnostics", root_.sub("no-such-dir/diag.zip")});
  ASSERT_EQ(r.status, 0) << r.err;
  auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["used_fallback"], true);
  EXPECT_EQ(lastLine(r.err), "无法写入所选位置，诊断包已改存到备用目录：" + j["url"].get<std::string>());
  CliRun chosen = run({"--export-diagnostics", root_.sub("diag.zip")});
  EXPECT_EQ(chosen.err.find("备用目录"), std::string::npos);
}

// The built programs with a standard output that is closed or full: a lost
// result is a failure, with the reason on standard error.
TEST(ProgramOutput, AResultThatCannotBeWrittenExitsOne) {
  test::TempDir root("lost");
  test::makeDirs(root.sub("home"));
  test::makeDirs(root.sub("tmp"));
  struct Case {
    std::string bin;
    std::vector<std::string> args;
    std::string prefix;  // of the message
  };
  const std::vector<Case> cases = {
      {OMBREL_CLI_BIN, {"--status"}, "结果无法写入标准输出："},
      {OMBREL_CLI_BIN, {"--export-diagnostics", root.sub("diag.zip")}, "结果无法写入标准输出："},
      {OMBREL_CLI_BIN, {"--help"}, "结果无法写入标准输出："},
      {OMBREL_INSTALLER_BIN, {"--self-test"}, "SELF-TEST ERROR: 结果无法写入标准输出："},
  };
  struct Sink {
    const char* name;
    int err;
  };
  for (const Case& c : cases) {
    for (const Sink& sink : {Sink{"closed", EBADF}, Sink{"/dev/full", ENOSPC}}) {
      SCOPED_TRACE(c.args[0] + std::string(" > ") + sink.name);
      const std::string errPath = root.sub("err.txt");
      std::vector<std::string> argStore = {c.bin};
      argStore.insert(argStore.end(), c.args.begin(), c.args.end());
      std::vector<char*> argv;
      for (auto& a : argStore) argv.push_back(a.data());
      argv.push_back(nullptr);
      std::vector<std::string> envStore = {"HOME=" + root.sub("home"), "TMPDIR=" + root.sub("tmp"),
                                           "PATH=/usr/bin:/bin", "LANG=C"};
      std::vector<char*> envp;
      for (auto& e : envStore) envp.push_back(e.data());
      envp.push_back(nullptr);
      posix_spawn_file_actions_t fa;
      posix_spawn_file_actions_init(&fa);
      posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
      if (sink.err == EBADF) {
        posix_spawn_file_actions_addclose(&fa, 1);
      } else {
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/full", O_WRONLY, 0);
      }
      posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      pid_t pid = -1;
      ASSERT_EQ(posix_spawn(&pid, c.bin.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
      posix_spawn_file_actions_destroy(&fa);
      int st = 0;
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
      ASSERT_TRUE(WIFEXITED(st));
      EXPECT_EQ(WEXITSTATUS(st), 1);
      EXPECT_EQ(lastLine(test::readFile(errPath)), c.prefix + std::strerror(sink.err));
    }
  }
}

}  // namespace
}  // namespace ombrel
