// The self-test passes with every defence in place and fails, with its own
// line, when one of them is broken.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "app/self_test.h"
#include "core/download_url.h"
#include "core/fs_util.h"
#include "core/installer_error.h"
#include "core/process_runner.h"
#include "support/test_env.h"

namespace ombrel {
namespace {

using test::TempDir;

bool anyEntryStartsWith(const std::string& dir, const std::string& prefix) {
  for (const auto& name : test::listDir(dir))
    if (name.rfind(prefix, 0) == 0) return true;
  return false;
}

struct SelfTestRun {
  bool ok;
  std::string out, err;
};

SelfTestRun runWith(const InstallerConfig& cfg, const SelfTestHooks& hooks) {
  std::ostringstream out, err;
  bool ok = runSelfTestsWith(cfg, hooks, out, err);
  return {ok, out.str(), err.str()};
}

TEST(SelfTest, PassesWithOneSortedJsonLineAndLeavesNoWorkDir) {
  TempDir root("selftest");
  InstallerConfig cfg = test::rootedConfig(root.path());
  SelfTestRun r = runWith(cfg, {});
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
  auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["self_test"], "ok");
  EXPECT_EQ(j["installer_version"], "1.0.10");
  EXPECT_EQ(j["base_app_version"], "1.7.20");
  EXPECT_EQ(j["base_app_sha256"], cfg.baseAppSha256);
  EXPECT_EQ(j["base_app_size"], cfg.baseAppSize);
  // Keys in sorted order, compact.
  EXPECT_EQ(r.out.rfind("{\"base_app_sha256\":", 0), 0u) << r.out;
  EXPECT_LT(r.out.find("\"base_app_size\""), r.out.find("\"base_app_version\""));
  EXPECT_LT(r.out.find("\"installer_version\""), r.out.find("\"self_test\""));
  EXPECT_FALSE(anyEntryStartsWith(cfg.tmpDir, "qzk-selftest-"));
  // The user's own cache directory is never touched.
  struct stat st {};
  EXPECT_NE(::lstat(joinPath(cfg.homeDir, "Library/Caches").c_str(), &st), 0);
}

TEST(SelfTest, AcceptedBadUrlFailsBeforeAnyRedactorCase) {
  TempDir root("selftest");
  InstallerConfig cfg = test::rootedConfig(root.path());
  int redactCalls = 0;
  SelfTestHooks hooks;
  hooks.validateUrl = [](const InstallerConfig& c, const std::string& url) -> std::string {
    if (url.find(":8443/") != std::string::npos) return url;  // the broken defence
    return validateDownloadUrl(c, url);
  };
  hooks.redact = [&](const std::string& t, const std::string& h, const std::string& u) {
    ++redactCalls;
    return InstallerDiagnostics::redactText(t, h, u);
  };
  SelfTestRun r = runWith(cfg, hooks);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "SELF-TEST FAIL: Accepted bad URL https://" + cfg.apiHost() +
                       ":8443/api/files/1.0.1/tarball\n");
  EXPECT_EQ(redactCalls, 0);
  EXPECT_FALSE(anyEntryStartsWith(cfg.tmpDir, "qzk-selftest-"));
}

// Every untrusted URL the self-test must see rejected, in its order: breaking
// the validator for exactly one of them fails the self-test on that URL, so a
// vector dropped from the self-test's list fails here.
std::vector<std::string> expectedBadUrls(const std::string& host) {
  const std::string path = "/api/files/1.0.1/tarball";
  return {
      "http://" + host + path,
      "https://" + host + ".attacker-mirror.example" + path,
      "https://" + host + "@attacker-mirror.example" + path,
      "https://" + host + ":8443" + path,
      "https://" + host + "/downloads/other.tar.gz",
  };
}

TEST(SelfTest, EachUrlVectorBrokenInTurnFailsOnThatUrl) {
  TempDir root("selftest");
  InstallerConfig cfg = test::rootedConfig(root.path());
  for (const std::string& broken : expectedBadUrls(cfg.apiHost())) {
    SCOPED_TRACE(broken);
    SelfTestHooks hooks;
    hooks.validateUrl = [&](const InstallerConfig& c, const std::string& url) -> std::string {
      if (url == broken) return url;
      return validateDownloadUrl(c, url);
    };
    SelfTestRun r = runWith(cfg, hooks);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "SELF-TEST FAIL: Accepted bad URL " + broken + "\n");
  }
}

TEST(SelfTest, RefusingTheTrustedUrlIsAnErrorLine) {
  TempDir root("selftest");
  InstallerConfig cfg = test::rootedConfig(root.path());
  const std::string trusted = "https://" + cfg.apiHost() + "/api/files/1.0.1/tarball?lid=1&exp=2&sig=3";
  SelfTestHooks hooks;
  hooks.validateUrl = [&](const InstallerConfig& c, const std::string& url) -> std::string {
    if (url == trusted) throw InstallerError(DiagErrorCode::mailboxUntrustedUrl);
    return validateDownloadUrl(c, url);
  };
  SelfTestRun r = runWith(cfg, hooks);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.err, "SELF-TEST ERROR: message(\"拒绝不受信任的下载地址（仅允许官方 HTTPS 签名通道）\")\n");
}

// The redactor cases in their order, each with what its input must hold.
struct ExpectedCase {
  const char* name;
  std::vector<std::string> inputHolds;
};

const std::vector<ExpectedCase>& expectedRedactorCases() {
  static const std::vector<ExpectedCase> cases = {
      {"email_plus", {" ", "+", "@"}},
      {"url_sig", {"https://", "/api/files/", "/tarball?lid=", "&exp=", "&sig=", "&token="}},
      {"pkcs8_full", {"-----BEGIN PRIVATE KEY-----\n", "\n-----END PRIVATE KEY-----\n"}},
      {"pkcs8_trunc", {"-----BEGIN PRIVATE KEY-----\n"}},
      {"openssh_trunc", {"-----BEGIN OPENSSH PRIVATE KEY-----\n"}},
      {"sshsig_trunc", {"-----BEGIN SSH SIGNATURE-----\n"}},
      {"user_path", {"/Users/qzkselftestuser/Desktop/", " /Volumes/"}},
      {"bearer", {"Authorization: Bearer "}},
  };
  return cases;
}

TEST(SelfTest, RunsEveryRedactorCaseInOrderWithTheMadeUpUser) {
  TempDir root("selftest");
  InstallerConfig cfg = test::rootedConfig(root.path());
  std::vector<std::string> inputs;
  SelfTestHooks hooks;
  hooks.redact = [&](const std::string& t, const std::string& h, const std::string& u) {
    inputs.push_back(t);
    EXPECT_EQ(h, "/Users/qzkselftestuser");
    EXPECT_EQ(u, "qzkselftestuser");
    return InstallerDiagnostics::redactText(t, h, u);
  };
  SelfTestRun r = runWith(cfg, hooks);
  ASSERT_TRUE(r.ok) << r.err;
  const auto& expected = expectedRedactorCases();
  ASSERT_EQ(inputs.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    for (const auto& part : expected[i].inputHolds) EXPECT_NE(inputs[i].find(part), std::string::npos) << inputs[i];
  }
}

// A redactor that gives back one case's input unchanged fails the self-test
// on that case's name: a case dropped or moved shifts every name after it.
TEST(SelfTest, EachRedactorCaseLeakingInTurnIsNamed) {
  TempDir root("selftest");
  InstallerConfig cfg = test::rootedConfig(root.path());
  const auto& expected = expectedRedactorCases();
  for (std::size_t leaking = 0; leaking < expected.size(); ++leaking) {
    SCOPED_TRACE(expected[leaking].name);
    std::size_t call = 0;
    SelfTestHooks hooks;
    hooks.redact = [&](const std::string& t, const std::string& h, const std::string& u) {
      return call++ == leaking ? t : InstallerDiagnostics::redactText(t, h, u);
    };
    SelfTestRun r = runWith(cfg, hooks);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err, std::string("SELF-TEST FAIL: Redactor leaked ") + expected[leaking].name + "\n");
    EXPECT_EQ(call, leaking + 1) << "no case runs after the first failure";
  }
}

TEST(SelfTest, LeakingRedactorCaseIsNamed) {
  TempDir root("selftest");
  InstallerConfig cfg = test::rootedConfig(root.path());
  SelfTestHooks hooks;
  hooks.redact = [](const std::string& t, const std::string& h, const std::string& u) {
    if (t.rfind("Authorization:", 0) == 0) return t;  // bearer tokens survive
    return InstallerDiagnostics::redactText(t, h, u);
  };
  SelfTestRun r = runWith(cfg, hooks);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.err, "SELF-TEST FAIL: Redactor leaked bearer\n");
  EXPECT_FALSE(anyEntryStartsWith(cfg.tmpDir, "qzk-selftest-"));
}

// An export that ships the raw on-disk log instead of sanitised events.
DiagExportResult leakyExport(const InstallerConfig& cfg, InstallerDiagnostics& diag,
                             const std::optional<std::string>& to, bool overwrite) {
  DiagExportResult real = diag.exportBundle(to, overwrite);
  diag.flush();
  TempDir stage("leaky");
  std::string raw = test::readFile(joinPath(diag.cacheDir(), "installer-diagnostics.jsonl"));
  test::writeFile(stage.sub("installer-diagnostics.jsonl"), raw);
  ProcessResult r = runProcess(cfg.zipTool, {"-q", "-j", *to, stage.sub("installer-diagnostics.jsonl")});
  EXPECT_EQ(r.status, 0) << r.err;
  return real;
}

TEST(SelfTest, ExportCopyingRawLogLinesIsCaught) {
  TempDir root("selftest");
  InstallerConfig cfg = test::rootedConfig(root.path());
  if (cfg.zipWithDitto) GTEST_SKIP() << "packs with the Info-ZIP tool";
  SelfTestHooks hooks;
  hooks.exportBundle = [&](InstallerDiagnostics& d, const std::optional<std::string>& to, bool ow) {
    return leakyExport(cfg, d, to, ow);
  };
  SelfTestRun r = runWith(cfg, hooks);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.err.rfind("SELF-TEST FAIL: Exported ZIP leaked selftest.leak+probe@private-mail.example.org\n", 0), 0u)
      << r.err;
  EXPECT_FALSE(anyEntryStartsWith(cfg.tmpDir, "qzk-selftest-"));
}

TEST(SelfTest, ErrorInAStepNotUnderTestIsAnErrorLine) {
  TempDir root("selftest");
  InstallerConfig cfg = test::rootedConfig(root.path());
  cfg.tmpDir = root.sub("no-such-dir/and/a/file");
  test::writeFile(root.sub("no-such-dir/and"), "x");  // a file where a directory must go
  SelfTestRun r = runWith(cfg, {});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.err.rfind("SELF-TEST ERROR: ", 0), 0u) << r.err;
  EXPECT_EQ(r.err.back(), '\n');
}

// A temporary directory that does not exist yet is made for the run and
// removed with it; one that exists is left as it was.
TEST(SelfTest, RemovesOnlyTheTempDirectoriesItMade) {
  TempDir root("selftest");
  InstallerConfig cfg = test::rootedConfig(root.path());
  test::makeDirs(root.sub("kept"), 0755);
  test::writeFile(root.sub("kept/mine.txt"), "x");
  for (const std::string& tmp : {root.sub("missing/deeper"), root.sub("kept/missing"), root.sub("kept")}) {
    SCOPED_TRACE(tmp);
    cfg.tmpDir = tmp;
    SelfTestRun r = runWith(cfg, {});
    EXPECT_TRUE(r.ok) << r.err;
    EXPECT_EQ(test::listDir(root.path()), (std::vector<std::string>{"Applications", "home", "kept", "tmp"}));
    EXPECT_EQ(test::listDir(root.sub("kept")), std::vector<std::string>{"mine.txt"});
  }
}

TEST(SelfTest, MadeTempDirectoriesGoAlsoWhenACaseFails) {
  TempDir root("selftest");
  InstallerConfig cfg = test::rootedConfig(root.path());
  cfg.tmpDir = root.sub("missing/deeper");
  SelfTestHooks hooks;
  hooks.redact = [](const std::string& t, const std::string&, const std::string&) { return t; };
  SelfTestRun r = runWith(cfg, hooks);
  EXPECT_EQ(r.err, "SELF-TEST FAIL: Redactor leaked email_plus\n");
  struct stat st {};
  EXPECT_NE(::lstat(root.sub("missing").c_str(), &st), 0);
}

// TMPDIR and HOME given relative to the working directory, including a
// TMPDIR that reads like an option and one that must be made, two levels deep.
TEST(SelfTestProgram, RelativeTmpdirAndHomeMeanTheStartDirectory) {
  TempDir root("selftest-prog");
  test::makeDirs(root.sub("home"));
  test::makeDirs(root.sub("-tmpd"), 0700);
  for (const std::string& tmp : {std::string("-tmpd"), std::string("missing/deeper"), std::string("./-tmpd/")}) {
    SCOPED_TRACE(tmp);
    EnvMap env = minimalEnv("home", tmp);
    env.erase("DISPLAY");
    ProcessResult r = runProcess("/usr/bin/env", {"-C", root.path(), OMBREL_INSTALLER_BIN, "--self-test"},
                                 RunOptions{.env = env, .timeoutSeconds = 60});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(test::listDir(root.path()), (std::vector<std::string>{"-tmpd", "home"}));
    EXPECT_TRUE(test::listDir(root.sub("-tmpd")).empty());
    EXPECT_TRUE(test::listDir(root.sub("home")).empty());
  }
}

TEST(SelfTestProgram, SelfTestFlagAnywhereRunsHeadless) {
  TempDir root("selftest-prog");
  test::makeDirs(root.sub("home"));
  test::makeDirs(root.sub("tmp"), 0700);
  EnvMap env = minimalEnv(root.sub("home"), root.sub("tmp"));
  env.erase("DISPLAY");
  for (const auto& args : {std::vector<std::string>{"--self-test"}, std::vector<std::string>{"x", "--self-test"}}) {
    ProcessResult r = runProcess(OMBREL_INSTALLER_BIN, args, RunOptions{.env = env, .timeoutSeconds = 60});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    EXPECT_EQ(r.err, "");
  }
  EXPECT_TRUE(test::listDir(root.sub("tmp")).empty());
  EXPECT_TRUE(test::listDir(root.sub("home")).empty());
}

}  // namespace
}  // namespace ombrel
