// Whole installs against the local distribution service over HTTPS: real
// ssh-keygen signatures, the embedded extraction script under the real
// python3 and the sample release's own install core, in a temporary HOME.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/constants.h"
#include "pipeline/embedded_safe_extract.h"
#include "core/fs_util.h"
#include "pipeline/installer_core.h"
#include "core/installer_error.h"
#include "core/process_runner.h"
#include "sample/service/distribution_service.h"
#include "support/https_test_server.h"
#include "support/test_env.h"
#include "support/service_env.h"
#include "tests/integration/pipeline_support.h"

namespace ombrel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using sample::DistributionService;
using sample::Misbehaviour;

constexpr const char* kCorrupt =
    "已有安装目录的 release.json 缺失、为符号链接或已损坏，为防止降级攻击已中止安装";
constexpr const char* kVerifyPrefix = "发布包 Ed25519 验签失败，已终止安装：";
constexpr const char* kExtractPrefix = "安全解压与抗回滚检查失败：";

using fault::authOk;
using fault::downloadOk;
using fault::Ev;
using fault::extractFailed;
using fault::extractOk;
using fault::installOk;
using fault::kAddonHome;
using fault::releaseCorrupt;
using fault::treeSnapshot;
using fault::verifyFailed;
using fault::verifyOk;

json normalized(json e) { return fault::normalizedEvent(std::move(e)); }

std::int64_t fileSize(const std::string& path) {
  return static_cast<std::int64_t>(fs::file_size(path));
}

struct Attempt {
  std::optional<InstallOutcome> outcome;
  std::string error;  // what the user would see
  bool installerError = false;
  bool jsonError = false;
  std::vector<std::string> logs;
  // Stage announcements ("[k]") interleaved with the log lines, in call order.
  std::vector<std::string> trace;
};

struct CorruptCase {
  const char* name;
  void (*prepare)(const std::string& addonHome, const std::string& root);
  std::string message;
  bool gate;  // refused at the gate (else by the extraction script)
};

class InstallMailboxTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::startSuiteService(suiteDir_, svc_, "svc"); }
  static void TearDownTestSuite() { test::stopSuiteService(suiteDir_, svc_); }

  void SetUp() override {
    svc_->setMisbehaviour(Misbehaviour::none);
    svc_->setReleaseVersion("1.2.0");
    svc_->resetRequestCounts();
    cfg_ = configFor(*svc_);
    core_ = std::make_unique<InstallerCore>(cfg_, root_.sub("cache"));
  }

  void TearDown() override {
    for (const auto& name : test::listDir(cfg_.tmpDir))
      EXPECT_NE(name.rfind("qzk-mb-inst-", 0), 0u) << "left behind: " << name;
    EXPECT_TRUE(eventsChecked_) << "the test did not assert its events";
  }

  InstallerConfig configFor(const DistributionService& svc) {
    InstallerConfig c = test::rootedConfig(root_.path());
    test::useService(c, svc);
    return c;
  }

  // A fresh core for a changed configuration (same cache directory).
  void reconfigure() { core_ = std::make_unique<InstallerCore>(cfg_, root_.sub("cache")); }

  Attempt install(bool installBase = false) {
    Attempt r;
    try {
      InstallObserver observer;
      observer.log = [&](const std::string& l) {
        r.logs.push_back(l);
        r.trace.push_back(l);
      };
      observer.stage = [&](InstallStage s) {
        r.trace.push_back("[" + std::to_string(static_cast<int>(s)) + "]");
      };
      r.outcome = core_->installMailbox(installBase, observer);
    } catch (const InstallerError& e) {
      r.installerError = true;
      r.error = e.message();
    } catch (const json::parse_error& e) {
      r.jsonError = true;
      r.error = e.what();
    } catch (const std::exception& e) {
      r.error = e.what();
    }
    return r;
  }

  void expectEvents(const std::vector<Ev>& want) {
    eventsChecked_ = true;
    core_->diagnostics.flush();
    std::vector<json> got;
    for (auto& e : core_->diagnostics.memoryEventsSnapshot()) got.push_back(normalized(e));
    std::vector<json> expected;
    for (const auto& e : want) expected.push_back(e.j);
    EXPECT_EQ(json(got).dump(1), json(expected).dump(1));
  }

  // An installation prepared by `c` on a fresh machine stops the install
  // with its message and event, and stays exactly as it was.
  void expectRefused(const CorruptCase& c) {
    test::TempDir scratch("corrupt");
    cfg_ = test::rootedConfig(scratch.path());
    test::useService(cfg_, *svc_);
    reconfigure();
    c.prepare(addonHome(), scratch.path());
    const auto before = treeSnapshot(addonHome());

    Attempt r = install();
    EXPECT_FALSE(r.outcome);
    EXPECT_EQ(r.error, c.message);
    EXPECT_EQ(treeSnapshot(addonHome()), before);
    for (const auto& name : test::listDir(cfg_.tmpDir))
      EXPECT_NE(name.rfind("qzk-mb-inst-", 0), 0u) << "left behind: " << name;
    expectEvents({authOk(), downloadOk(served("1.2.0")), verifyOk(),
                  c.gate ? releaseCorrupt() : extractFailed()});
  }

  std::string addonHome() const { return joinPath(cfg_.homeDir, kAddonHome); }
  std::string current() const { return joinPath(addonHome(), "current"); }
  std::int64_t served(const std::string& v) const { return fileSize(svc_->archivePath(v)); }

  std::vector<Ev> fullInstall(const std::string& v) const {
    return {authOk(), downloadOk(served(v)), verifyOk(), extractOk(), installOk()};
  }

  static test::TempDir* suiteDir_;
  static DistributionService* svc_;
  test::TempDir root_{"inst"};
  InstallerConfig cfg_;
  std::unique_ptr<InstallerCore> core_;
  bool eventsChecked_ = false;
};

test::TempDir* InstallMailboxTest::suiteDir_ = nullptr;
DistributionService* InstallMailboxTest::svc_ = nullptr;

TEST_F(InstallMailboxTest, FirstInstallAnswersTheOutcome) {
  Attempt r = install();
  ASSERT_TRUE(r.outcome) << r.error;
  const InstallOutcome& o = *r.outcome;
  EXPECT_EQ(o.version, "1.2.0");
  EXPECT_EQ(o.status, "installed");
  EXPECT_FALSE(o.cliPath.empty());
  EXPECT_TRUE(::access(o.cliPath.c_str(), X_OK) == 0) << o.cliPath;
  EXPECT_FALSE(o.baseAppPath.has_value());
  EXPECT_FALSE(o.skills.empty());
  EXPECT_FALSE(o.checklist.empty());
  for (const auto& s : o.skills) EXPECT_FALSE(s.installed) << s.host;  // --no-integrate

  EXPECT_EQ(r.logs, (std::vector<std::string>{
                        "正在向 dist.ombrel.test 申请签名商业包下载链接...",
                        "正在下载签名发布包...",
                        "正在执行双公钥 Ed25519 发布包验签...",
                        "Ed25519 验签通过。",
                        "正在通过统一安装核心落盘与原子切换...",
                        "信箱核心 v1.2.0 安装完成！",
                    }));
  EXPECT_EQ(json::parse(test::readFile(joinPath(current(), "release.json")))["version"], "1.2.0");
  EXPECT_EQ(svc_->requestCount("/api/download"), 1);
  EXPECT_EQ(svc_->requestCount("/api/files/"), 2);
  expectEvents(fullInstall("1.2.0"));

  // The installed core answers status and takes skills afterwards, into a
  // host that is there (it refuses one whose folder is missing).
  const std::string host = o.skills.front().host;
  ASSERT_EQ(host, "claude-code");
  fs::create_directories(joinPath(cfg_.homeDir, ".claude"));
  core_->integrateSelectedHosts({host});
  auto [skills, checklist] = core_->fetchStatus();
  ASSERT_FALSE(skills.empty());
  EXPECT_EQ(skills.front().host, host);
  EXPECT_TRUE(skills.front().installed);
  for (size_t i = 1; i < skills.size(); ++i) EXPECT_FALSE(skills[i].installed) << skills[i].host;
}

TEST_F(InstallMailboxTest, EachStageIsAnnouncedBeforeItsLinesAndAFailureEndsTheList) {
  Attempt ok = install();
  ASSERT_TRUE(ok.outcome) << ok.error;
  EXPECT_EQ(ok.trace, (std::vector<std::string>{
                          "[1]", "[2]", "正在向 dist.ombrel.test 申请签名商业包下载链接...",
                          "[3]", "正在下载签名发布包...",
                          "[4]", "正在执行双公钥 Ed25519 发布包验签...", "Ed25519 验签通过。",
                          "[5]",
                          "[6]", "正在通过统一安装核心落盘与原子切换...",
                          "[7]", "信箱核心 v1.2.0 安装完成！",
                      }));

  // An older release fails at the gate and extraction: no later stage is entered.
  svc_->setReleaseVersion("1.1.0");
  Attempt older = install();
  ASSERT_FALSE(older.outcome);
  ASSERT_FALSE(older.trace.empty());
  EXPECT_EQ(older.trace.back(), "[5]");

  svc_->setReleaseVersion("1.2.0");
  svc_->setMisbehaviour(Misbehaviour::tamperedArchive);
  Attempt tampered = install();
  ASSERT_FALSE(tampered.outcome);
  EXPECT_EQ(tampered.trace.back(), "正在执行双公钥 Ed25519 发布包验签...");
  EXPECT_EQ(tampered.trace[tampered.trace.size() - 2], "[4]");

  std::vector<Ev> want = fullInstall("1.2.0");
  for (Ev e : {authOk(), downloadOk(served("1.1.0")), verifyOk(), extractFailed(), authOk(),
               downloadOk(served("1.2.0")), verifyFailed()})
    want.push_back(e);
  expectEvents(want);

  EXPECT_STREQ(stageName(InstallStage::Extract), "解压");
  EXPECT_STREQ(stageName(InstallStage::Done), "完成");
}

TEST_F(InstallMailboxTest, ReinstallOfTheSameVersionAndAnUpgradeSucceed) {
  for (const char* v : {"1.2.0", "1.2.0", "1.3.0"}) {
    svc_->setReleaseVersion(v);
    Attempt r = install();
    ASSERT_TRUE(r.outcome) << v << ": " << r.error;
    EXPECT_EQ(r.outcome->version, v);
    EXPECT_EQ(json::parse(test::readFile(joinPath(current(), "release.json")))["version"], v);
  }
  std::vector<Ev> want;
  for (const char* v : {"1.2.0", "1.2.0", "1.3.0"})
    for (auto& e : fullInstall(v)) want.push_back(e);
  expectEvents(want);
}

TEST_F(InstallMailboxTest, OlderReleaseIsRefusedAndTheInstalledOneStays) {
  ASSERT_TRUE(install().outcome);
  const auto before = treeSnapshot(addonHome());
  ASSERT_FALSE(before.empty());

  svc_->setReleaseVersion("1.1.0");
  Attempt r = install();
  EXPECT_FALSE(r.outcome);
  EXPECT_EQ(r.error, std::string(kExtractPrefix) +
                         "ERROR: already_newer_installed: Release version 1.1.0 is older than "
                         "installed version 1.2.0 (anti-rollback)\n");
  EXPECT_EQ(treeSnapshot(addonHome()), before);

  auto want = fullInstall("1.2.0");
  for (Ev e : {authOk(), downloadOk(served("1.1.0")), verifyOk(), extractFailed()}) want.push_back(e);
  expectEvents(want);
}

TEST_F(InstallMailboxTest, ReleaseBelowTheFloorIsRefusedOnAFreshMachine) {
  svc_->setReleaseVersion("1.0.0");
  Attempt r = install();
  EXPECT_FALSE(r.outcome);
  EXPECT_EQ(r.error, std::string(kExtractPrefix) +
                         "ERROR: rollback_rejected: Release version 1.0.0 is below minimum "
                         "required version 1.0.1 (anti-rollback)\n");
  EXPECT_TRUE(treeSnapshot(addonHome()).empty());
  expectEvents({authOk(), downloadOk(served("1.0.0")), verifyOk(), extractFailed()});
}

TEST_F(InstallMailboxTest, StandbyKeySignatureVerifies) {
  svc_->setMisbehaviour(Misbehaviour::signWithStandby);
  Attempt r = install();
  ASSERT_TRUE(r.outcome) << r.error;
  EXPECT_EQ(r.outcome->version, "1.2.0");
  expectEvents(fullInstall("1.2.0"));
}

TEST_F(InstallMailboxTest, UntrustedSignaturesAreRefusedWithSshKeygensWords) {
  // The real ssh-keygen, with a copy of what it writes to standard error.
  const std::string said = root_.sub("ssh-keygen.err");
  const std::string tool = root_.sub("ssh-keygen");
  test::writeFile(tool,
                  "#!/bin/sh\n/usr/bin/ssh-keygen \"$@\" 2> '" + said + "'\nrc=$?\ncat '" + said +
                      "' >&2\nexit $rc\n",
                  0755);
  cfg_.sshKeygen = tool;
  struct Case {
    Misbehaviour m;
    bool explains;  // OpenSSH names the cause on standard error (an unknown key it does not)
  };
  for (const Case& c : {Case{Misbehaviour::thirdPartyKey, false}, Case{Misbehaviour::wrongNamespace, true},
                        Case{Misbehaviour::tamperedArchive, true}}) {
    SCOPED_TRACE(sample::misbehaviourName(c.m));
    svc_->setMisbehaviour(c.m);
    reconfigure();
    Attempt r = install();
    EXPECT_FALSE(r.outcome);
    EXPECT_TRUE(r.installerError);
    const std::string words = test::readFile(said);
    EXPECT_EQ(r.error, kVerifyPrefix + words);
    if (c.explains) {
      EXPECT_NE(words.find("signature"), std::string::npos) << words;
    }
    EXPECT_TRUE(treeSnapshot(addonHome()).empty());
    expectEvents({authOk(), downloadOk(served("1.2.0")), verifyFailed()});
  }
}

struct ServiceFailure {
  Misbehaviour m;
  std::string message;  // exact, or a prefix when `prefixOnly`
  bool prefixOnly;
  std::vector<Ev> events;
  int fileRequests;  // requests reaching /api/files/
};

TEST_F(InstallMailboxTest, MetadataAndDownloadFailuresGiveTheirMessageAndEvent) {
  const std::string untrusted = "拒绝不受信任的下载地址（仅允许官方 HTTPS 签名通道）";
  const Ev untrustedEv = std::move(Ev("mailbox_download", "error", "api").code("mailbox_untrusted_url"));
  const std::vector<ServiceFailure> cases = {
      {Misbehaviour::metaStatus403WithError, "授权已过期（测试）", false,
       {std::move(Ev("mailbox_auth", "error", "api").http(403).code("mailbox_auth_http_error").elapsed())},
       0},
      {Misbehaviour::metaStatus500Html, "下载授权失败（HTTP 500）", false,
       {std::move(Ev("mailbox_auth", "error", "api").http(500).code("mailbox_auth_http_error").elapsed())},
       0},
      {Misbehaviour::metaMissingSignatureUrl, "下载元数据缺少签名链接", false,
       {std::move(Ev("mailbox_auth", "error", "api").http(200).code("mailbox_bad_meta").elapsed())}, 0},
      {Misbehaviour::untrustedDownloadUrl, untrusted, false, {authOk(), untrustedEv}, 0},
      {Misbehaviour::untrustedSignatureUrl, untrusted, false, {authOk(), untrustedEv}, 0},
      {Misbehaviour::archive404, "下载发布包失败（HTTP 404）", false,
       {authOk(),
        std::move(Ev("mailbox_download", "error", "api").http(404).code("mailbox_download_http_error").elapsed())},
       1},
      {Misbehaviour::signature404, "下载发布包签名失败（HTTP 404）", false,
       {authOk(), std::move(Ev("mailbox_download", "error", "api").http(404).code("mailbox_sig_http_error"))},
       2},
      {Misbehaviour::oversizeArchive, "响应体超出安全大小上限（20971520 字节）", false,
       {authOk(),
        std::move(Ev("mailbox_download", "error", "api").code("mailbox_download_network_error").elapsed())},
       1},
      {Misbehaviour::stallMeta, "网络请求失败：", true,
       {std::move(Ev("mailbox_auth", "error", "api").code("mailbox_auth_network_error").elapsed())}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(sample::misbehaviourName(c.m));
    svc_->setMisbehaviour(c.m);
    svc_->resetRequestCounts();
    cfg_.dataTimeoutSeconds = c.m == Misbehaviour::stallMeta ? 1 : 30;
    reconfigure();
    Attempt r = install();
    EXPECT_FALSE(r.outcome);
    EXPECT_TRUE(r.installerError) << r.error;
    if (c.prefixOnly) {
      EXPECT_EQ(r.error.rfind(c.message, 0), 0u) << r.error;
    } else {
      EXPECT_EQ(r.error, c.message);
    }
    EXPECT_EQ(svc_->requestCount("/api/files/"), c.fileRequests);
    EXPECT_TRUE(treeSnapshot(addonHome()).empty());
    expectEvents(c.events);
  }
}

TEST_F(InstallMailboxTest, MetadataBodyThatIsNotJsonFailsWithTheReadersErrorAndNoEvent) {
  svc_->setMisbehaviour(Misbehaviour::metaNotJson);
  Attempt r = install();
  EXPECT_FALSE(r.outcome);
  EXPECT_TRUE(r.jsonError) << r.error;
  EXPECT_NE(r.error.find("parse error"), std::string::npos) << r.error;
  EXPECT_EQ(svc_->requestCount("/api/files/"), 0);
  expectEvents({});
}

TEST_F(InstallMailboxTest, UnreachableServiceIsANetworkError) {
  // A port nothing listens on: bind one, note it, close it.
  int port = 0;
  {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port = ntohs(a.sin_port);
    ::close(fd);
  }
  cfg_.connectTo = {std::string("dist.ombrel.test:443:127.0.0.1:") + std::to_string(port)};
  reconfigure();
  Attempt r = install();
  EXPECT_FALSE(r.outcome);
  EXPECT_EQ(r.error.rfind("网络请求失败：", 0), 0u) << r.error;
  expectEvents({std::move(Ev("mailbox_auth", "error", "api").code("mailbox_auth_network_error").elapsed())});
}

TEST_F(InstallMailboxTest, UntrustworthyInstalledStateRefusesTheInstall) {
  const std::vector<CorruptCase> cases = {
      {"no release.json",
       [](const std::string& home, const std::string&) {
         test::makeDirs(joinPath(home, "current/installer"));
       },
       kCorrupt, true},
      {"release.json is a link",
       [](const std::string& home, const std::string& root) {
         test::writeFile(joinPath(root, "elsewhere.json"), R"({"version":"1.0.1"})");
         test::makeDirs(joinPath(home, "current"));
         fs::create_symlink(joinPath(root, "elsewhere.json"), joinPath(home, "current/release.json"));
       },
       kCorrupt, true},
      {"two-field version",
       [](const std::string& home, const std::string&) {
         test::writeFile(joinPath(home, "current/release.json"), R"({"version":"1.2"})");
       },
       kCorrupt, true},
      {"version not a string",
       [](const std::string& home, const std::string&) {
         test::writeFile(joinPath(home, "current/release.json"), R"({"version":120})");
       },
       kCorrupt, true},
      {"dangling current link",
       [](const std::string& home, const std::string&) {
         test::makeDirs(home);
         fs::create_symlink(joinPath(home, "releases/9.9.9"), joinPath(home, "current"));
       },
       kCorrupt, true},
      {"seven-digit field passes the gate, not the script",
       [](const std::string& home, const std::string&) {
         test::writeFile(joinPath(home, "current/release.json"), R"({"version":"1234567.0.0"})");
       },
       std::string(kExtractPrefix) + "ERROR: Version must match X.Y.Z: '1234567.0.0'\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectRefused(c);
  }
  cfg_ = configFor(*svc_);  // for TearDown's check of this test's own temp dir
}

// A release record of another user is no record of ours: the gate refuses it
// even though its text is a valid version.
TEST_F(InstallMailboxTest, ReleaseRecordOwnedByAnotherUserRefusesTheInstall) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to chown";
  expectRefused({"release.json of another user",
                 [](const std::string& home, const std::string&) {
                   const std::string record = joinPath(home, "current/release.json");
                   test::writeFile(record, R"({"version":"1.2.0"})");
                   ASSERT_EQ(::chown(record.c_str(), 65534, 65534), 0);
                 },
                 kCorrupt, true});
  cfg_ = configFor(*svc_);
}

TEST_F(InstallMailboxTest, BaseApplicationStep) {
  // Asked for, on a machine that is not arm64: the arch event, no base app, the add-on goes on.
  Attempt r = install(/*installBase=*/true);
  ASSERT_TRUE(r.outcome) << r.error;
  EXPECT_FALSE(r.outcome->baseAppPath.has_value());
  ASSERT_FALSE(r.logs.empty());
  EXPECT_EQ(r.logs.front(), "当前 Mac 非 Apple Silicon (arm64)，跳过开源底座安装。");
  std::vector<Ev> want = {std::move(Ev("base_detect", "error", "local").code("arch_unsupported"))};
  for (auto& e : fullInstall("1.2.0")) want.push_back(e);

  // Not asked for, with a base application present: its path is reported.
  const std::string app = joinPath(cfg_.systemApplicationsDir, InstallerConstants::baseAppBundleName);
  test::writeFile(joinPath(app, "Contents/Info.plist"),
                  R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
<key>CFBundleIdentifier</key><string>local.ombrel.vm-manager</string>
<key>CFBundleShortVersionString</key><string>1.7.20</string>
</dict></plist>
)");
  Attempt r2 = install(/*installBase=*/false);
  ASSERT_TRUE(r2.outcome) << r2.error;
  EXPECT_EQ(r2.outcome->baseAppPath, app);
  for (auto& e : fullInstall("1.2.0")) want.push_back(e);
  expectEvents(want);
}

// Runs the real tools through wrappers that note each call, to pin the exact
// command lines, environments and working files.
TEST_F(InstallMailboxTest, ToolsRunWithTheExactArgumentsAndEnvironment) {
  const std::string log = root_.sub("calls.log");
  const std::string copies = root_.sub("copies");
  test::makeDirs(copies);
  auto wrapper = [&](const std::string& name, const std::string& real) {
    const std::string path = root_.sub(name);
    test::writeFile(path,
                    "#!/bin/sh\n"
                    "{ printf 'CALL %s' '" + name + "'; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; printf '\\n';\n"
                    "  env | LC_ALL=C sort | sed 's/^/ENV /';\n"
                    "  for a in \"$@\"; do if [ -f \"$a\" ]; then printf 'FILE %s %s\\n' \"$(stat -c %a \"$a\")\" \"$a\";\n"
                    "    cp \"$a\" '" + copies + "'/; fi; done; } >> '" + log + "'\n"
                    "exec " + real + " \"$@\"\n",
                    0755);
    return path;
  };
  cfg_.sshKeygen = wrapper("ssh-keygen", "/usr/bin/ssh-keygen");
  cfg_.python3 = wrapper("python3", "/usr/bin/python3");
  reconfigure();
  Attempt r = install();
  ASSERT_TRUE(r.outcome) << r.error;
  expectEvents(fullInstall("1.2.0"));

  std::vector<std::string> calls;
  std::map<std::string, std::vector<std::string>> envs;
  std::map<std::string, std::string> fileModes;
  std::ifstream f(log);
  std::string last;
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("CALL ", 0) == 0) calls.push_back(last = line.substr(5));
    else if (line.rfind("ENV ", 0) == 0) {
      // What the shell of the wrapper adds itself.
      const std::string kv = line.substr(4);
      if (kv.rfind("PWD=", 0) != 0 && kv.rfind("SHLVL=", 0) != 0 && kv.rfind("_=", 0) != 0)
        envs[last].push_back(kv);
    }
    else if (line.rfind("FILE ", 0) == 0)
      fileModes[fs::path(line.substr(9)).filename().string()] = line.substr(5, 3);
  }
  ASSERT_EQ(calls.size(), 4u);  // verify, extract, install, status
  // The working directory is the one directory the calls share.
  const std::string sig = calls[0].substr(calls[0].find("-s] [") + 5);
  const std::string work = fs::path(sig.substr(0, sig.size() - 1)).parent_path().string();
  ASSERT_EQ(fs::path(work).parent_path().string(), cfg_.tmpDir);
  ASSERT_EQ(fs::path(work).filename().string().rfind("qzk-mb-inst-", 0), 0u);

  EXPECT_EQ(calls[0], "ssh-keygen [-Y] [verify] [-f] [" + work + "/allowed_signers] [-I] "
                      "[ombrelvmmanager-release] [-n] [ombrelvmmanager-mailbox-release-v1] [-s] [" +
                      work + "/release.tar.gz.sig]");
  EXPECT_EQ(calls[1], "python3 [-I] [" + work + "/safe_extract.py] [" + work + "/release.tar.gz] [" +
                      work + "/extracted] [1.0.1]");
  const std::string root = work + "/extracted/ombrelvmmanager-mailbox-v1.2.0";
  EXPECT_EQ(calls[2], "python3 [-I] [" + root +
                      "/installer/entry.py] [install] [--protocol] [1] [--no-integrate] "
                      "[--min-version] [1.0.1] [--json]");
  EXPECT_EQ(calls[3], "python3 [-I] [" + cfg_.homeDir + "/" + kAddonHome +
                      "/current/installer/entry.py] [status] [--protocol] [1] [--json]");

  auto envOf = [&](const std::string& home, const std::string& tmp) {
    EnvMap m = minimalEnv(home, tmp);
    std::vector<std::string> out;
    for (const auto& [k, v] : m) out.push_back(k + "=" + v);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(envs[calls[0]], envOf(work, work));
  EXPECT_EQ(envs[calls[1]], envOf(cfg_.homeDir, work));
  EXPECT_EQ(envs[calls[2]], envOf(cfg_.homeDir, work));
  EXPECT_EQ(envs[calls[3]], envOf(cfg_.homeDir, cfg_.tmpDir));

  EXPECT_EQ(fileModes["allowed_signers"], "400");
  EXPECT_EQ(fileModes["safe_extract.py"], "600");
  const std::string prefix =
      "ombrelvmmanager-release namespaces=\"ombrelvmmanager-mailbox-release-v1\" ";
  EXPECT_EQ(test::readFile(joinPath(copies, "allowed_signers")),
            prefix + svc_->activePubkey() + "\n" + prefix + svc_->standbyPubkey() + "\n");
  EXPECT_EQ(test::readFile(joinPath(copies, "safe_extract.py")),
            std::string(EmbeddedSafeExtract::script));
  EXPECT_EQ(test::readFile(joinPath(copies, "release.tar.gz.sig")),
            svc_->signatureFor("1.2.0"));
}

TEST_F(InstallMailboxTest, SecondInstallPassesTheInstalledVersionToTheScript) {
  ASSERT_TRUE(install().outcome);
  const std::string log = root_.sub("py.log");
  const std::string py = root_.sub("python3");
  test::writeFile(py,
                  "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + log + "'\nexec /usr/bin/python3 \"$@\"\n",
                  0755);
  cfg_.python3 = py;
  reconfigure();
  svc_->setReleaseVersion("1.3.0");
  Attempt r = install();
  ASSERT_TRUE(r.outcome) << r.error;
  std::istringstream lines(test::readFile(log));
  std::string first;
  std::getline(lines, first);
  EXPECT_NE(first.find("safe_extract.py"), std::string::npos);
  EXPECT_EQ(first.substr(first.size() - 12), " 1.0.1 1.2.0") << first;
  expectEvents(fullInstall("1.3.0"));
}

// Releases whose own install core answers in unusual ways, served and signed
// by a second service instance.
class CustomCoreTest : public InstallMailboxTest {
 protected:
  static void SetUpTestSuite() {
    InstallMailboxTest::SetUpTestSuite();
    customDir_ = new test::TempDir("custom");
    const std::string releases = customDir_->sub("releases");
    test::makeDirs(releases);
    struct Pack {
      const char* version;
      const char* entry;
    };
    const Pack packs[] = {
        {"9.0.1", "print('{\"ok\": false, \"error\": \"refused\"}')\n"},
        {"9.0.2", "print('{\"ok\": true}')\n"},
        {"9.0.3", "print('{\"ok\": true, \"version\": \"9.0.3\", \"warnings\": [\"a\", 1]}')\n"},
        {"9.0.4", "import sys\nprint('{\"ok\": true}')\nsys.exit(4)\n"},
        {"9.0.5", "print('done')\n"},
    };
    const char* packer = R"PY(
import io, sys, tarfile
out, version, entry = sys.argv[1], sys.argv[2], sys.argv[3]
top = "ombrelvmmanager-mailbox-v" + version
with tarfile.open(out, "w:gz", format=tarfile.PAX_FORMAT) as tar:
    def add(name, data=None, mode=0o644):
        info = tarfile.TarInfo(top + name)
        info.mtime = 0
        if data is None:
            info.type, info.mode = tarfile.DIRTYPE, 0o755
            tar.addfile(info)
        else:
            info.size, info.mode = len(data), mode
            tar.addfile(info, io.BytesIO(data))
    add("")
    add("/release.json", ('{"version": "%s"}' % version).encode())
    add("/installer")
    add("/installer/entry.py", entry.encode(), 0o755)
)PY";
    for (const auto& p : packs) {
      auto res = runProcess("/usr/bin/python3",
                            {"-I", "-c", packer,
                             releases + "/ombrelvmmanager-mailbox-v" + p.version + ".tar.gz",
                             p.version, p.entry});
      ASSERT_EQ(res.status, 0) << res.err;
    }
    // 9.0.6: a whole release whose tar stream is cut in the middle of its last
    // header, compressed whole; the service signs it like any other.
    const char* truncator = R"PY(
import gzip, io, sys, tarfile
out, version = sys.argv[1], sys.argv[2]
top = "ombrelvmmanager-mailbox-v" + version
raw = io.BytesIO()
with tarfile.open(fileobj=raw, mode="w", format=tarfile.USTAR_FORMAT) as tar:
    def add(name, data):
        info = tarfile.TarInfo(top + name)
        info.mtime, info.size, info.mode = 0, len(data), 0o644
        tar.addfile(info, io.BytesIO(data))
    add("/release.json", ('{"version": "%s"}' % version).encode())
    add("/installer/entry.py", b"print('{\"ok\": true}')\n")
    add("/zz-last.txt", b"the last file\n")
data = raw.getvalue()
last = data.rindex((top + "/zz-last.txt").encode())
with open(out, "wb") as f:
    f.write(gzip.compress(data[:last + 256], mtime=0))
)PY";
    auto cut = runProcess("/usr/bin/python3",
                          {"-I", "-c", truncator, releases + "/ombrelvmmanager-mailbox-v9.0.6.tar.gz", "9.0.6"});
    ASSERT_EQ(cut.status, 0) << cut.err;
    sample::ServiceOptions o;
    o.stateDir = suiteDir_->sub("state");  // same keys as the main service
    o.releasesDir = releases;
    custom_ = new DistributionService(o);
    custom_->start();
  }
  static void TearDownTestSuite() {
    delete custom_;
    custom_ = nullptr;
    delete customDir_;
    customDir_ = nullptr;
    InstallMailboxTest::TearDownTestSuite();
  }
  void SetUp() override {
    InstallMailboxTest::SetUp();
    cfg_ = configFor(*custom_);
    reconfigure();
  }
  std::vector<Ev> upToExtract(const std::string& v) const {
    return {authOk(), std::move(downloadOk(fileSize(custom_->archivePath(v)))), verifyOk(), extractOk()};
  }

  static test::TempDir* customDir_;
  static DistributionService* custom_;
};

test::TempDir* CustomCoreTest::customDir_ = nullptr;
DistributionService* CustomCoreTest::custom_ = nullptr;

TEST_F(CustomCoreTest, UnusableInstallRepliesFailWithTheRealExitStatus) {
  const std::pair<const char*, const char*> cases[] = {
      {"9.0.1", "核心安装失败（退出码 0），请点击「导出诊断日志」排查"},
      {"9.0.4", "核心安装失败（退出码 4），请点击「导出诊断日志」排查"},
      {"9.0.5", "核心安装失败（退出码 0），请点击「导出诊断日志」排查"},
  };
  std::vector<Ev> want;
  for (const auto& [v, message] : cases) {
    SCOPED_TRACE(v);
    custom_->setReleaseVersion(v);
    Attempt r = install();
    EXPECT_FALSE(r.outcome);
    EXPECT_EQ(r.error, message);
    for (auto& e : upToExtract(v)) want.push_back(e);
    want.push_back(std::move(Ev("mailbox_install", "error", "local").code("mailbox_install_failed")));
  }
  expectEvents(want);
}

TEST_F(CustomCoreTest, SignedArchiveCutInItsLastHeaderIsRefusedAndNothingIsInstalled) {
  custom_->setReleaseVersion("9.0.6");
  Attempt r = install();
  EXPECT_FALSE(r.outcome);
  EXPECT_EQ(r.error.rfind("安全解压与抗回滚检查失败：", 0), 0u) << r.error;
  EXPECT_NE(r.error.find("Truncated tar archive"), std::string::npos) << r.error;
  EXPECT_FALSE(fs::exists(joinPath(cfg_.homeDir, "Library/Application Support/OmbrelVMManager-Mailbox/current")));
  for (const auto& name : test::listDir(cfg_.tmpDir))
    EXPECT_NE(name.rfind("qzk-mb-inst-", 0), 0u) << name << " left behind";
  auto want = std::vector<Ev>{authOk(), std::move(downloadOk(fileSize(custom_->archivePath("9.0.6")))),
                              verifyOk(), extractFailed()};
  expectEvents(want);
}

TEST_F(CustomCoreTest, MinimalReplyTakesTheDefaults) {
  custom_->setReleaseVersion("9.0.2");
  Attempt r = install();
  ASSERT_TRUE(r.outcome) << r.error;
  // This core installs nothing, so there is no status to fetch either.
  EXPECT_EQ(*r.outcome, (InstallOutcome{"1.0.1", "installed", "", std::nullopt, {}, {}, {}}));
  EXPECT_EQ(r.logs.back(), "信箱核心 v1.0.1 安装完成！");

  custom_->setReleaseVersion("9.0.3");
  Attempt r2 = install();
  ASSERT_TRUE(r2.outcome) << r2.error;
  EXPECT_EQ(r2.outcome->version, "9.0.3");
  EXPECT_TRUE(r2.outcome->warnings.empty());

  auto want = upToExtract("9.0.2");
  want.push_back(installOk());
  for (auto& e : upToExtract("9.0.3")) want.push_back(e);
  want.push_back(installOk());
  expectEvents(want);
}

}  // namespace
}  // namespace ombrel

namespace ombrel {
namespace {

// A hand-made service on loopback: pins the shape of the three requests and
// lets the signature exceed its cap.
TEST(InstallMailboxRequests, ShapeOfTheRequestsAndAnOversizeSignature) {
  test::TempDir root("inst-req");
  auto pki = test::sharedTestPki();
  InstallerConfig cfg = test::httpsTestConfig(pki, test::rootedConfig(root.path()));
  test::HttpsTestServer server(pki);
  std::mutex mu;
  std::vector<std::pair<std::string, httplib::Request>> seen;
  server.http().Post("/api/download", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> g(mu);
    seen.emplace_back("meta", req);
    res.set_content(R"({"download_url":"https://dist.test/api/files/a.tgz",)"
                    R"("signature_url":"https://dist.test/api/files/a.tgz.sig"})",
                    "application/json");
  });
  server.http().Get("/api/files/a.tgz", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> g(mu);
    seen.emplace_back("archive", req);
    res.set_content(std::string(1000, 'a'), "application/octet-stream");
  });
  server.http().Get("/api/files/a.tgz.sig", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> g(mu);
    seen.emplace_back("signature", req);
    res.set_content(std::string(65537, 's'), "application/octet-stream");
  });
  server.start();
  cfg.apiBase = "https://dist.test";
  cfg.connectTo = {server.connectTo("dist.test")};
  InstallerCore core(cfg, root.sub("cache"));

  std::string error;
  try {
    core.installMailbox(false, [](const std::string&) {});
  } catch (const std::exception& e) {
    error = e.what();
  }
  EXPECT_EQ(error, "响应体超出安全大小上限（65536 字节）");

  std::lock_guard<std::mutex> g(mu);
  ASSERT_EQ(seen.size(), 3u);
  const httplib::Request& meta = seen[0].second;
  EXPECT_EQ(seen[0].first, "meta");
  EXPECT_EQ(meta.get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(meta.get_header_value("User-Agent"), "OmbrelVMManager-Mailbox-InstallerApp/1.0.10");
  auto body = json::parse(meta.body);
  EXPECT_EQ(body["product"], "OmbrelVMManager-Mailbox");
  EXPECT_EQ(body["installer_version"], "1.0.10");
  EXPECT_TRUE(body["platform"].is_string());
  EXPECT_EQ(body.size(), 3u) << body.dump();
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(seen[i].second.method, "GET");
    EXPECT_EQ(seen[i].second.get_header_value("User-Agent"), "OmbrelVMManager-Mailbox-InstallerApp/1.0.10");
    EXPECT_EQ(seen[i].second.get_header_value("Accept-Encoding"), "identity");
  }

  core.diagnostics.flush();
  std::vector<json> got;
  for (auto& e : core.diagnostics.memoryEventsSnapshot()) got.push_back(normalized(e));
  EXPECT_EQ(json(got).dump(1),
            json({authOk().j, Ev("mailbox_download", "error", "api").code("mailbox_download_network_error").j})
                .dump(1));
  for (const auto& name : test::listDir(cfg.tmpDir))
    EXPECT_NE(name.rfind("qzk-mb-inst-", 0), 0u) << "left behind: " << name;
}

}  // namespace
}  // namespace ombrel
