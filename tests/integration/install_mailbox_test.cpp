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

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/constants.h"
#include "pipeline/embedded_safe_extract.h"
#include "core/fs_util.h"
#include "pipeline/installer_core.h"
#include "pipeline/user_message.h"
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

// The sentences through the error table, so a change of wording is one row there.
const std::string kCorrupt = fault::sentence(DiagErrorCode::mailboxReleaseCorrupt);
// `why` is the script's error text as it was printed, including the newline at its end.
std::string extractMessage(const std::string& why) { return fault::sentence(DiagErrorCode::mailboxExtractFailed, {why}); }

using fault::authOk;
using fault::downloadOk;
using fault::Ev;
using fault::extractFailed;
using fault::extractOk;
using fault::failedIn;
using fault::successEvents;
using fault::installOk;
using fault::kAddonHome;
using fault::releaseCorrupt;
using fault::sentence;
using fault::treeSnapshot;
using fault::verifyFailed;
using fault::verifyOk;

json normalized(json e) { return fault::normalizedEvent(std::move(e)); }

std::int64_t fileSize(const std::string& path) {
  return static_cast<std::int64_t>(fs::file_size(path));
}

// What one install gave: an outcome, or, when it threw, the error fields with `outcome` left
// empty. `code` and `detail` are filled for an InstallerError alone, and the two flags tell which
// handler in install() caught the exception.
struct Attempt {
  std::optional<InstallOutcome> outcome;
  std::string error;  // what the user would see
  bool installerError = false;
  bool jsonError = false;
  std::string code;    // the error's code name
  std::string detail;  // what the log gets besides the sentence
  std::vector<std::string> logs;
  // Stage announcements ("[k]") interleaved with the log lines, in call order.
  std::vector<std::string> trace;
};

// One damaged installation. `prepare` is a plain function pointer, so the lambdas in the tables
// cannot capture; they get the add-on's home and the machine's root, the latter for files that
// must lie outside the add-on.
struct CorruptCase {
  const char* name;
  void (*prepare)(const std::string& addonHome, const std::string& root);
  std::string message;
  bool gate;  // refused at the gate (else by the extraction script)
};

// The service is shared by the suite, while configuration, core and temporary machine belong to
// one test. A core collects the events of its installs until it is replaced, so expectEvents wants
// those of the installs since the last reconfigure(), in order.
class InstallMailboxTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::startSuiteService(suiteDir_, svc_, "svc"); }
  static void TearDownTestSuite() { test::stopSuiteService(suiteDir_, svc_); }

  void SetUp() override {
    // The service outlives the test, so the fault, release and request counts set by the test
    // before must be put back here.
    svc_->setMisbehaviour(Misbehaviour::none);
    svc_->setReleaseVersion("1.2.0");
    svc_->resetRequestCounts();
    cfg_ = configFor(*svc_);
    core_ = std::make_unique<InstallerCore>(cfg_, root_.sub("cache"));
  }

  void TearDown() override {
    // Looks into whatever cfg_ names at the end, so a test that pointed cfg_ at another machine
    // has to point it back before it returns.
    for (const auto& name : test::listDir(cfg_.tmpDir))
      EXPECT_NE(name.rfind("qzk-mb-inst-", 0), 0u) << "left behind: " << name;
    // Set by expectEvents; a test that ends without calling it fails here.
    EXPECT_TRUE(eventsChecked_) << "the test did not assert its events";
  }

  // Takes the service as a parameter so that the derived fixture can aim the same temporary
  // machine at its second one.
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
      // Both callbacks append to `trace`, which keeps the order between stage marks and log lines;
      // `logs` holds the lines alone for tests that do not care about stages.
      observer.log = [&](const std::string& l) {
        r.logs.push_back(l);
        r.trace.push_back(l);
      };
      observer.stage = [&](InstallStage s) {
        r.trace.push_back(test::stageMark(s));
      };
      // The handlers below run from the special to the general: InstallerError and the JSON parse
      // error are both std::exceptions, so the last one placed first would swallow them and lose
      // the flags, code and detail.
      r.outcome = core_->installMailbox(installBase, observer);
    } catch (const InstallerError& e) {
      r.installerError = true;
      r.error = e.message();
      r.code = errorCodeName(e.code());
      r.detail = e.detail();
    } catch (const json::parse_error& e) {
      r.jsonError = true;
      r.error = e.what();
    } catch (const std::exception& e) {
      r.error = e.what();
    }
    return r;
  }

  // Compares the complete list, so an extra event fails as surely as a missing one. Indented JSON
  // makes a mismatch readable line by line.
  void expectEvents(const std::vector<Ev>& want) {
    eventsChecked_ = true;
    // The snapshot is taken after the flush so that what is still under way is counted in.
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
    // A machine of its own for each case. It is gone when this method returns while cfg_ still
    // names it, so the caller has to restore cfg_.
    test::TempDir scratch("corrupt");
    cfg_ = test::rootedConfig(scratch.path());
    test::useService(cfg_, *svc_);
    reconfigure();
    c.prepare(addonHome(), scratch.path());
    // Taken after `prepare`, so the damage is part of the state that must survive unchanged.
    const auto before = treeSnapshot(addonHome());

    Attempt r = install();
    EXPECT_FALSE(r.outcome);
    EXPECT_EQ(r.error, c.message);
    EXPECT_EQ(treeSnapshot(addonHome()), before);
    // TearDown will look at another directory, so leftovers on this machine have to be looked for
    // here.
    for (const auto& name : test::listDir(cfg_.tmpDir))
      EXPECT_NE(name.rfind("qzk-mb-inst-", 0), 0u) << "left behind: " << name;
    // A refusal at the gate and one by the script both belong to the Extract stage; they differ in
    // the failing event alone.
    expectEvents(failedIn(InstallStage::Extract, served("1.2.0"), c.gate ? releaseCorrupt() : extractFailed()));
  }

  std::string addonHome() const { return joinPath(cfg_.homeDir, kAddonHome); }
  std::string current() const { return joinPath(addonHome(), "current"); }
  std::int64_t served(const std::string& v) const { return fileSize(svc_->archivePath(v)); }

  // Without a stage argument the list runs to the end of a successful install.
  std::vector<Ev> fullInstall(const std::string& v) const {
    return successEvents(served(v));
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
  // The core was told to integrate nothing, so hosts are listed but none is marked installed.
  for (const auto& s : o.skills) EXPECT_FALSE(s.installed) << s.host;  // --no-integrate

  EXPECT_EQ(r.logs, (std::vector<std::string>{
                        "正在向 dist.ombrel.test 申请签名商业包下载链接...",
                        "正在下载签名发布包...",
                        "正在执行双公钥 Ed25519 发布包验签...",
                        "Ed25519 验签通过。",
                        "正在通过统一安装核心落盘与原子切换...",
                        "信箱核心 v1.2.0 安装完成！",
                    }));
  // Read through the `current` link, so this checks the switch as well as the unpacked files.
  EXPECT_EQ(json::parse(test::readFile(joinPath(current(), "release.json")))["version"], "1.2.0");
  EXPECT_EQ(svc_->requestCount("/api/download"), 1);
  // Two file requests: the archive and its signature.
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
  // The remaining hosts must stay untouched: integrating one host is not integrating the whole
  // list.
  for (size_t i = 1; i < skills.size(); ++i) EXPECT_FALSE(skills[i].installed) << skills[i].host;
}

TEST_F(InstallMailboxTest, EachStageIsAnnouncedBeforeItsLinesAndAFailureEndsTheList) {
  Attempt ok = install();
  ASSERT_TRUE(ok.outcome) << ok.error;
  // Each stage of the list, in order, with the lines it says.
  const std::map<InstallStage, std::vector<std::string>> lines = {
      {InstallStage::Authorize, {"正在向 dist.ombrel.test 申请签名商业包下载链接..."}},
      {InstallStage::Download, {"正在下载签名发布包..."}},
      {InstallStage::Verify, {"正在执行双公钥 Ed25519 发布包验签...", "Ed25519 验签通过。"}},
      {InstallStage::Handoff, {"正在通过统一安装核心落盘与原子切换..."}},
      {InstallStage::Done, {"信箱核心 v1.2.0 安装完成！"}},
  };
  std::vector<std::string> wantTrace;
  // Built from the product's own stage table, so the expected order follows it: for Verify, for
  // example, the mark comes first and then its two lines.
  for (const InstallStageInfo& row : kInstallStages) {
    wantTrace.push_back(test::stageMark(row.stage));
    if (const auto it = lines.find(row.stage); it != lines.end())
      wantTrace.insert(wantTrace.end(), it->second.begin(), it->second.end());
  }
  EXPECT_EQ(ok.trace, wantTrace);

  // An older release fails at the gate and extraction: no later stage is entered.
  svc_->setReleaseVersion("1.1.0");
  // 1.2.0 is installed by now, which is what makes 1.1.0 a step back.
  Attempt older = install();
  ASSERT_FALSE(older.outcome);
  ASSERT_FALSE(older.trace.empty());
  // The trace ends with the stage's mark: unlike the tampered archive below, this failure adds no
  // detail line, since the script's words are already in the sentence.
  EXPECT_EQ(older.trace.back(), test::stageMark(InstallStage::Extract));

  svc_->setReleaseVersion("1.2.0");
  svc_->setMisbehaviour(Misbehaviour::tamperedArchive);
  Attempt tampered = install();
  ASSERT_FALSE(tampered.outcome);
  // The tool's raw words close the log.
  ASSERT_GE(tampered.trace.size(), 3u);
  EXPECT_EQ(tampered.trace.back().rfind("详细信息：", 0), 0u) << tampered.trace.back();
  EXPECT_EQ(tampered.trace[tampered.trace.size() - 2], "正在执行双公钥 Ed25519 发布包验签...");
  EXPECT_EQ(tampered.trace[tampered.trace.size() - 3], test::stageMark(InstallStage::Verify));

  // Three installs ran on one core, so their events follow one another: a complete success, a stop
  // in Extract and a stop in Verify.
  std::vector<Ev> want = fullInstall("1.2.0");
  for (const auto& e : failedIn(InstallStage::Extract, served("1.1.0"), extractFailed())) want.push_back(e);
  for (const auto& e : failedIn(InstallStage::Verify, served("1.2.0"), verifyFailed())) want.push_back(e);
  expectEvents(want);

  EXPECT_STREQ(stageName(InstallStage::Extract), "解压");
  EXPECT_STREQ(stageName(InstallStage::Done), "完成");
}

TEST_F(InstallMailboxTest, ReinstallOfTheSameVersionAndAnUpgradeSucceed) {
  // The repeated 1.2.0 is the reinstall: the rollback check refuses an older version, and an equal
  // one passes.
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
  // Without this, two empty snapshots would compare equal below and prove nothing.
  ASSERT_FALSE(before.empty());

  svc_->setReleaseVersion("1.1.0");
  Attempt r = install();
  EXPECT_FALSE(r.outcome);
  EXPECT_EQ(r.error, extractMessage(
                         "ERROR: already_newer_installed: Release version 1.1.0 is older than "
                         "installed version 1.2.0 (anti-rollback)\n"));
  EXPECT_EQ(treeSnapshot(addonHome()), before);

  auto want = fullInstall("1.2.0");
  for (const auto& e : failedIn(InstallStage::Extract, served("1.1.0"), extractFailed())) want.push_back(e);
  expectEvents(want);
}

TEST_F(InstallMailboxTest, ReleaseBelowTheFloorIsRefusedOnAFreshMachine) {
  // Nothing is installed, so the floor alone decides: 1.0.0 is below 1.0.1. The error name differs
  // from the one for a newer installed version.
  svc_->setReleaseVersion("1.0.0");
  Attempt r = install();
  EXPECT_FALSE(r.outcome);
  // Here the installed version is what refuses: 1.1.0 is above the floor of 1.0.1 but below the
  // 1.2.0 on the machine.
  EXPECT_EQ(r.error, extractMessage(
                         "ERROR: rollback_rejected: Release version 1.0.0 is below minimum "
                         "required version 1.0.1 (anti-rollback)\n"));
  EXPECT_TRUE(treeSnapshot(addonHome()).empty());
  expectEvents(failedIn(InstallStage::Extract, served("1.0.0"), extractFailed()));
}

TEST_F(InstallMailboxTest, StandbyKeySignatureVerifies) {
  // The allowed signers hold two keys, and a release signed with the second must install just like
  // one signed with the first, with the same events.
  svc_->setMisbehaviour(Misbehaviour::signWithStandby);
  Attempt r = install();
  ASSERT_TRUE(r.outcome) << r.error;
  EXPECT_EQ(r.outcome->version, "1.2.0");
  expectEvents(fullInstall("1.2.0"));
}

TEST_F(InstallMailboxTest, UntrustedSignaturesAreRefusedInOurWordsWithSshKeygensInTheLog) {
  // The real ssh-keygen, with a copy of what it writes to standard error.
  const std::string said = root_.sub("ssh-keygen.err");
  const std::string tool = root_.sub("ssh-keygen");
  // The exit status is saved before cat runs, because cat would replace `$?`. The wrapper then
  // repeats the text on its own standard error and leaves with the real status, so the installer
  // sees the tool unchanged.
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
    // Makes the core use the wrapper and begin with no events, so the check at the end of the loop
    // covers this case alone.
    reconfigure();
    Attempt r = install();
    EXPECT_FALSE(r.outcome);
    EXPECT_TRUE(r.installerError);
    const std::string words = test::readFile(said);
    // The sentence is ours, the tool's bytes are the log's.
    EXPECT_EQ(words.find("signature") != std::string::npos, c.explains) << words;
    // The expected reason is computed from the very bytes the wrapper kept, so the test does not
    // depend on how the installed OpenSSH words its errors.
    EXPECT_EQ(r.error, sentence(DiagErrorCode::mailboxSigVerifyFailed, {signatureToolReason(words)}));
    // None of the tool's English may reach the user's sentence.
    EXPECT_EQ(r.error.find("signature"), std::string::npos) << r.error;
    if (c.m == Misbehaviour::tamperedArchive) {
      // Pins that a changed archive is recognised as a signature that does not match. Without
      // this, a general fallback reason would satisfy the comparison above.
      EXPECT_EQ(signatureToolReason(words), signatureToolReason("incorrect signature"));
    }
    EXPECT_EQ(r.code, "mailbox_sig_verify_failed");
    EXPECT_EQ(r.detail, words);
    EXPECT_TRUE(treeSnapshot(addonHome()).empty());
    expectEvents(failedIn(InstallStage::Verify, served("1.2.0"), verifyFailed()));
  }
}

// One fault of the service and how far the install may get with it. `fileRequests` counts
// attempts: 0 means stopped before a transfer, 1 at the archive, 2 at the signature.
struct ServiceFailure {
  Misbehaviour m;
  std::string message;  // exact, or a prefix when `prefixOnly`
  bool prefixOnly;
  std::vector<Ev> events;
  int fileRequests;  // requests reaching /api/files/
};

TEST_F(InstallMailboxTest, MetadataAndDownloadFailuresGiveTheirMessageAndEvent) {
  using D = DiagErrorCode;
  const std::string untrusted = sentence(D::mailboxUntrustedUrl);
  // Carries neither an HTTP status nor a duration, because the address is refused before a request
  // is made.
  const Ev untrustedEv = std::move(Ev("mailbox_download", "error", "api").code("mailbox_untrusted_url"));
  // The event and the sentence can name different things. An archive over the limit of 20971520
  // bytes (20 MiB) tells the user it is too large, while its event has the network error code;
  // metadata without a signature address keeps its status 200 next to the error. A signature's 404
  // carries no duration, an archive's does.
  const std::vector<ServiceFailure> cases = {
      {Misbehaviour::metaStatus403WithError, sentence(ProductError::serviceRefused, {"授权已过期（测试）"}), false,
       {std::move(Ev("mailbox_auth", "error", "api").http(403).code("mailbox_auth_http_error").elapsed())},
       0},
      {Misbehaviour::metaStatus500Html, sentence(D::mailboxAuthHttpError, {"500"}), false,
       {std::move(Ev("mailbox_auth", "error", "api").http(500).code("mailbox_auth_http_error").elapsed())},
       0},
      {Misbehaviour::metaMissingSignatureUrl, sentence(D::mailboxBadMeta), false,
       {std::move(Ev("mailbox_auth", "error", "api").http(200).code("mailbox_bad_meta").elapsed())}, 0},
      {Misbehaviour::untrustedDownloadUrl, untrusted, false, {authOk(), untrustedEv}, 0},
      {Misbehaviour::untrustedSignatureUrl, untrusted, false, {authOk(), untrustedEv}, 0},
      {Misbehaviour::archive404, sentence(D::mailboxDownloadHttpError, {"404"}), false,
       {authOk(),
        std::move(Ev("mailbox_download", "error", "api").http(404).code("mailbox_download_http_error").elapsed())},
       1},
      {Misbehaviour::signature404, sentence(D::mailboxSigHttpError, {"404"}), false,
       {authOk(), std::move(Ev("mailbox_download", "error", "api").http(404).code("mailbox_sig_http_error"))},
       2},
      {Misbehaviour::oversizeArchive, sentence(ProductError::responseTooLarge, {"20971520"}), false,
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
    // The stalled case has to wait for the limit to pass, so it gets 1 s; the others keep 30 s so
    // that a slow machine does not turn them into timeouts.
    cfg_.dataTimeoutSeconds = c.m == Misbehaviour::stallMeta ? 1 : 30;
    // Needed for the new limit to count and for the events to start empty.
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
    // Whatever the fault, nothing may have been put into the add-on's home.
    EXPECT_TRUE(treeSnapshot(addonHome()).empty());
    expectEvents(c.events);
  }
}

TEST_F(InstallMailboxTest, MetadataBodyThatIsNotJsonFailsWithTheReadersErrorAndItsStepsEvent) {
  svc_->setMisbehaviour(Misbehaviour::metaNotJson);
  Attempt r = install();
  EXPECT_FALSE(r.outcome);
  // The reader's error as the platform's reader gives it; its own text in the log.
  EXPECT_TRUE(r.installerError) << r.error;
  // The user gets a sentence from the error table, not the JSON library's exception text.
  EXPECT_EQ(r.error, sentence(ProductError::metadataNotJson));
  EXPECT_EQ(r.code, "metadata_not_json");
  EXPECT_NE(r.detail.find("parse error"), std::string::npos) << r.detail;
  // The library's own text is not lost: it goes out through the log callback as the detail line.
  EXPECT_NE(std::find(r.logs.begin(), r.logs.end(), fault::detailLogLine(r.detail)), r.logs.end());
  EXPECT_EQ(svc_->requestCount("/api/files/"), 0);
  // The event's code is mailbox_bad_meta although the error's code is metadata_not_json; the
  // status stays 200, since the request itself succeeded.
  expectEvents({std::move(Ev("mailbox_auth", "error", "api").http(200).code("mailbox_bad_meta").elapsed())});
}

TEST_F(InstallMailboxTest, UnreachableServiceIsANetworkError) {
  const int port = fault::deadPort();
  // Host and port as the client asks for them, then the address and port to connect to instead.
  // The name in the request stays the same while the connection goes to a loopback port that does
  // not answer.
  cfg_.connectTo = {std::string("dist.ombrel.test:443:127.0.0.1:") + std::to_string(port)};
  reconfigure();
  Attempt r = install();
  EXPECT_FALSE(r.outcome);
  EXPECT_EQ(r.error, sentence(ProductError::networkFailed, {"未能连接到服务器。"}));
  EXPECT_EQ(r.code, "network_failed");
  expectEvents({std::move(Ev("mailbox_auth", "error", "api").code("mailbox_auth_network_error").elapsed())});
}

TEST_F(InstallMailboxTest, UntrustworthyInstalledStateRefusesTheInstall) {
  const std::vector<CorruptCase> cases = {
      {"no release.json",
       [](const std::string& home, const std::string&) {
         // A `current` without a record is damage, not a fresh machine: the gate must not treat
         // the missing file as "nothing installed".
         test::makeDirs(joinPath(home, "current/installer"));
       },
       kCorrupt, true},
      {"release.json is a link",
       [](const std::string& home, const std::string& root) {
         // The text behind the link is a valid version, so the refusal can come from nothing but
         // the link.
         test::writeFile(joinPath(root, "elsewhere.json"), R"({"version":"1.0.1"})");
         test::makeDirs(joinPath(home, "current"));
         fs::create_symlink(joinPath(root, "elsewhere.json"), joinPath(home, "current/release.json"));
       },
       kCorrupt, true},
      {"two-field version",
       [](const std::string& home, const std::string&) {
         // Valid JSON, but 1.2 has two fields where three are required.
         test::writeFile(joinPath(home, "current/release.json"), R"({"version":"1.2"})");
       },
       kCorrupt, true},
      {"version not a string",
       [](const std::string& home, const std::string&) {
         // A number where a string belongs: it must end in the same sentence, not in a type error
         // from the JSON reader.
         test::writeFile(joinPath(home, "current/release.json"), R"({"version":120})");
       },
       kCorrupt, true},
      {"dangling current link",
       [](const std::string& home, const std::string&) {
         test::makeDirs(home);
         // The target does not exist, so a check that follows the link would see no installation
         // at all and go on. The link itself has to be noticed.
         fs::create_symlink(joinPath(home, "releases/9.9.9"), joinPath(home, "current"));
       },
       kCorrupt, true},
      {"seven-digit field passes the gate, not the script",
       [](const std::string& home, const std::string&) {
         // Three numeric fields satisfy the gate, but the first has seven digits and the script's
         // pattern turns it down. This covers the second line of checks, hence the other message
         // and event.
         test::writeFile(joinPath(home, "current/release.json"), R"({"version":"1234567.0.0"})");
       },
       extractMessage("ERROR: Version must match X.Y.Z: '1234567.0.0'\n"), false},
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
                   // An ASSERT inside a lambda returns from the lambda alone: a failed chown is
                   // recorded, but expectRefused carries on.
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
  // The detection's event comes before those of the add-on, and its error does not end the
  // install.
  std::vector<Ev> want = {std::move(Ev("base_detect", "error", "local").code("arch_unsupported"))};
  for (auto& e : fullInstall("1.2.0")) want.push_back(e);

  // Not asked for, with a base application present: its path is reported.
  const std::string app = joinPath(cfg_.systemApplicationsDir, InstallerConstants::baseAppBundleName);
  // A bundle with an identifier and a version, put where the configuration looks for system
  // applications.
  test::writeFile(joinPath(app, "Contents/Info.plist"),
                  R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
<key>CFBundleIdentifier</key><string>local.ombrel.vm-manager</string>
<key>CFBundleShortVersionString</key><string>1.7.20</string>
</dict></plist>
)");
  // Not asking for the base application leaves out the detection event as well, so the second run
  // adds nothing but the add-on's events.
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
  // Builds a stand-alone script that notes the call and then becomes the real tool through exec,
  // so arguments and exit status pass through unchanged.
  auto wrapper = [&](const std::string& name, const std::string& real) {
    const std::string path = root_.sub(name);
    // Writes one CALL line with every argument in brackets, the environment as ENV lines, and a
    // FILE line with mode and path for each argument that is a file. The files are copied at once,
    // because the working directory is gone by the time the test reads them.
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
  // Keyed by the complete CALL text, which works because the four calls differ; identical ones
  // would run together.
  std::map<std::string, std::vector<std::string>> envs;
  // From "FILE 400 /x/allowed_signers" the three characters at 5 are the mode and the path begins
  // at 9. The key is the bare file name.
  std::map<std::string, std::string> fileModes;
  std::ifstream f(log);
  std::string last;
  for (std::string line; std::getline(f, line);) {
    // `last` remembers the call so that the ENV lines after it are filed under it.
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
  // The floor is the last argument: on a fresh machine no installed version follows it.
  EXPECT_EQ(calls[1], "python3 [-I] [" + work + "/safe_extract.py] [" + work + "/release.tar.gz] [" +
                      work + "/extracted] [1.0.1]");
  const std::string root = work + "/extracted/ombrelvmmanager-mailbox-v1.2.0";
  // Runs the core that came with the release, still in the working directory, and gives it the
  // floor a second time.
  EXPECT_EQ(calls[2], "python3 [-I] [" + root +
                      "/installer/entry.py] [install] [--protocol] [1] [--no-integrate] "
                      "[--min-version] [1.0.1] [--json]");
  // The status is asked of the installed copy, reached through `current`, not of the unpacked one.
  EXPECT_EQ(calls[3], "python3 [-I] [" + cfg_.homeDir + "/" + kAddonHome +
                      "/current/installer/entry.py] [status] [--protocol] [1] [--json]");

  // Sorted bytewise, as the wrapper's `LC_ALL=C sort` does, so the two lists can be compared
  // directly.
  auto envOf = [&](const std::string& home, const std::string& tmp) {
    EnvMap m = minimalEnv(home, tmp);
    std::vector<std::string> out;
    for (const auto& [k, v] : m) out.push_back(k + "=" + v);
    std::sort(out.begin(), out.end());
    return out;
  };
  // The signature tool gets the working directory as its HOME as well, so it does not see the
  // user's. The python3 runs need the real HOME; the status call, which no longer uses the working
  // directory, gets the ordinary temporary one.
  EXPECT_EQ(envs[calls[0]], envOf(work, work));
  EXPECT_EQ(envs[calls[1]], envOf(cfg_.homeDir, work));
  EXPECT_EQ(envs[calls[2]], envOf(cfg_.homeDir, work));
  EXPECT_EQ(envs[calls[3]], envOf(cfg_.homeDir, cfg_.tmpDir));

  // The list of signers is readable by its owner and writable by nobody.
  EXPECT_EQ(fileModes["allowed_signers"], "400");
  EXPECT_EQ(fileModes["safe_extract.py"], "600");
  const std::string prefix =
      "ombrelvmmanager-release namespaces=\"ombrelvmmanager-mailbox-release-v1\" ";
  // Two lines, the active key first and the standby second, each bound to the release namespace,
  // so a signature made with the same key for another purpose does not count.
  EXPECT_EQ(test::readFile(joinPath(copies, "allowed_signers")),
            prefix + svc_->activePubkey() + "\n" + prefix + svc_->standbyPubkey() + "\n");
  EXPECT_EQ(test::readFile(joinPath(copies, "safe_extract.py")),
            std::string(EmbeddedSafeExtract::script));
  EXPECT_EQ(test::readFile(joinPath(copies, "release.tar.gz.sig")),
            svc_->signatureFor("1.2.0"));
}

TEST_F(InstallMailboxTest, SecondInstallPassesTheInstalledVersionToTheScript) {
  // Runs with the plain python3, so the log made below holds the second install's calls alone and
  // its first line is the extraction.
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
  // The last 12 characters are a space and five characters, twice: first the floor, then the
  // version found on the machine.
  EXPECT_EQ(first.substr(first.size() - 12), " 1.0.1 1.2.0") << first;
  expectEvents(fullInstall("1.3.0"));
}

// A core that switches `current` to a tree of its own version (or not) and
// is then killed or waits to be cancelled, by its version's last digit:
// 1 killed before the switch, 2 killed after it, 3 waits before it, 4 waits
// after it. A waiting core says so with a file "core-waiting" in HOME.
const char* kSwitchingCore = R"PY(import json, os, signal, sys, time
root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
with open(os.path.join(root, "release.json")) as f:
    version = json.load(f)["version"]
how = version.rsplit(".", 1)[1]
home = os.path.join(os.environ["HOME"], "Library/Application Support/OmbrelVMManager-Mailbox")
if how in ("2", "4"):
    tree = os.path.join(home, "releases", version)
    os.makedirs(tree)
    with open(os.path.join(tree, "release.json"), "w") as f:
        json.dump({"version": version}, f)
    os.symlink("releases/" + version, os.path.join(home, ".current.new"))
    os.replace(os.path.join(home, ".current.new"), os.path.join(home, "current"))
if how in ("1", "2"):
    os.kill(os.getpid(), signal.SIGKILL)
open(os.path.join(os.environ["HOME"], "core-waiting"), "w").close()
time.sleep(60)
)PY";

// Releases whose own install core answers in unusual ways, served and signed
// by a second service instance.
class CustomCoreTest : public InstallMailboxTest {
 protected:
  static void SetUpTestSuite() {
    // The base suite comes first: its directory holds the keys used below, and its service is
    // reset by the SetUp that each test here inherits.
    InstallMailboxTest::SetUpTestSuite();
    customDir_ = new test::TempDir("custom");
    const std::string releases = customDir_->sub("releases");
    test::makeDirs(releases);
    struct Pack {
      const char* version;
      const char* entry;
    };
    // What the replies are for: 9.0.1 refuses with status 0, 9.0.2 gives the bare minimum, 9.0.3
    // mixes a number into its warnings, 9.0.4 says ok but exits with 4, and 9.0.5 prints something
    // that is not JSON.
    const Pack packs[] = {
        {"9.0.1", "print('{\"ok\": false, \"error\": \"refused\"}')\n"},
        {"9.0.2", "print('{\"ok\": true}')\n"},
        {"9.0.3", "print('{\"ok\": true, \"version\": \"9.0.3\", \"warnings\": [\"a\", 1]}')\n"},
        {"9.0.4", "import sys\nprint('{\"ok\": true}')\nsys.exit(4)\n"},
        {"9.0.5", "print('done')\n"},
        // Cores that are stopped before or after their switch (kSwitchingCore).
        {"9.1.1", kSwitchingCore},
        {"9.1.2", kSwitchingCore},
        {"9.1.3", kSwitchingCore},
        {"9.1.4", kSwitchingCore},
    };
    // Packs the least that passes the extraction: a top folder named after the version, a record
    // with that version and the given text as the install core.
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
    // In a tar stream the member's name opens its 512-byte header, so cutting 256 bytes after the
    // name's start leaves half a header. The gzip layer is complete, which means that reading the
    // tar structure is what must reveal the cut.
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
    // The service goes before the directories it was given: first its releases, then, in the base
    // class, the folder that holds its keys.
    delete custom_;
    custom_ = nullptr;
    delete customDir_;
    customDir_ = nullptr;
    InstallMailboxTest::TearDownTestSuite();
  }
  void SetUp() override {
    InstallMailboxTest::SetUp();
    // Replaces the configuration the base SetUp made for the main service. The second service is
    // not reset between tests, so a test has to choose its release version itself.
    cfg_ = configFor(*custom_);
    reconfigure();
  }
  // Handoff is exclusive, so the list ends with the successful extraction; the test adds what its
  // core's answer should cause.
  std::vector<Ev> upToExtract(const std::string& v) const {
    return successEvents(fileSize(custom_->archivePath(v)), InstallStage::Handoff);
  }

  static test::TempDir* customDir_;
  static DistributionService* custom_;
};

test::TempDir* CustomCoreTest::customDir_ = nullptr;
DistributionService* CustomCoreTest::custom_ = nullptr;

TEST_F(CustomCoreTest, UnusableInstallRepliesFailWithTheRealExitStatus) {
  // An install counts as done when the exit status is 0 and the reply says ok; these rows break
  // one or the other. The status in the sentence is the real one, so it reads 0 when the reply
  // alone was at fault.
  const std::pair<const char*, std::string> cases[] = {
      // The core's own reason follows the sentence.
      {"9.0.1", sentence(DiagErrorCode::mailboxInstallFailed, {"0", "refused"})},
      {"9.0.4", sentence(DiagErrorCode::mailboxInstallFailed, {"4"})},
      {"9.0.5", sentence(DiagErrorCode::mailboxInstallFailed, {"0"})},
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

// Whether an install failed is read from the state it left: once the core
// has switched the new release in, a kill or a cancellation is a success with
// a warning; before it, a failure that leaves no release.
TEST_F(CustomCoreTest, AKillOrCancelAfterTheSwitchIsSuccessWithAWarning) {
  struct Case {
    const char* version;
    bool cancel;         // cancelled while it waits (else it kills itself)
    bool switched;       // the case's core switched before it stopped
    std::string result;  // the outcome's one warning, or the error's sentence
  };
  // 137 is 128 + 9, the usual form for an end by SIGKILL. The warning after a switch names the
  // signal itself, 9, and a cancellation is worded without a number.
  const Case cases[] = {
      {"9.1.1", false, false, sentence(DiagErrorCode::mailboxInstallFailed, {"137"})},
      {"9.1.2", false, true, "新版本已启用，但安装核心的收尾步骤（信号 9）被中断"},
      {"9.1.3", true, false, sentence(ProductError::cancelled)},
      {"9.1.4", true, true, "新版本已启用，但安装核心的收尾步骤因取消被中断"},
  };
  const std::string waiting = joinPath(cfg_.homeDir, "core-waiting");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    test::makeDirs(cfg_.homeDir);
    // A release switched in by the previous case would otherwise still be there and make this case
    // look switched.
    fs::remove_all(addonHome());
    // A file left by an earlier case would make the canceller act at once, before this core has
    // reached its wait.
    fs::remove(waiting);
    custom_->setReleaseVersion(c.version);
    CancelToken token;
    // The runner gets a pointer to a local, so it has to be taken back before `token` goes out of
    // scope at the end of this round.
    setProcessCancelToken(&token);
    std::atomic<bool> ended{false};
    std::thread canceller;
    if (c.cancel) {
      // Cancels once the core says it waits; gives up when the install ends first.
      canceller = std::thread([&] {
        struct stat st {};
        while (::stat(waiting.c_str(), &st) != 0)
          if (ended.load()) return;
          else std::this_thread::sleep_for(std::chrono::milliseconds(5));
        token.request(SIGTERM);
      });
    }
    Attempt r = install();
    // Lets the canceller leave its loop if the core never announced that it waits; without it the
    // join below could block for good.
    ended = true;
    if (canceller.joinable()) canceller.join();
    setProcessCancelToken(nullptr);

    const std::string current = joinPath(addonHome(), "current");
    if (c.switched) {
      ASSERT_TRUE(r.outcome) << r.error;
      EXPECT_EQ(r.outcome->version, c.version);
      // Exactly one warning: the interrupted core left no reply from which others could come.
      EXPECT_EQ(r.outcome->warnings, std::vector<std::string>{c.result});
      // The link is relative to the add-on's home, as the core in this test made it.
      EXPECT_EQ(fs::read_symlink(current).string(), std::string("releases/") + c.version);
    } else {
      EXPECT_FALSE(r.outcome);
      EXPECT_EQ(r.error, c.result);
      // symlink_status does not follow the link, so a dangling `current` would be found as well.
      EXPECT_FALSE(fs::exists(fs::symlink_status(current)));
    }
  }
  // A success records the install's ok, a failure before the switch its error;
  // a cancellation records nothing for the stage it stopped.
  std::vector<Ev> want;
  for (const Case& c : cases) {
    for (auto& e : upToExtract(c.version)) want.push_back(e);
    if (c.switched) want.push_back(installOk());
    else if (!c.cancel) want.push_back(std::move(Ev("mailbox_install", "error", "local").code("mailbox_install_failed")));
  }
  expectEvents(want);
}

TEST_F(CustomCoreTest, SignedArchiveCutInItsLastHeaderIsRefusedAndNothingIsInstalled) {
  // The signature covers the cut archive and is valid, so verification passes and the refusal has
  // to come from the extraction.
  custom_->setReleaseVersion("9.0.6");
  Attempt r = install();
  EXPECT_FALSE(r.outcome);
  // The beginning and the reason are checked apart; the text between them is left open.
  EXPECT_EQ(r.error.rfind("安全解压与抗回滚检查失败：", 0), 0u) << r.error;
  EXPECT_NE(r.error.find("Truncated tar archive"), std::string::npos) << r.error;
  EXPECT_FALSE(fs::exists(joinPath(cfg_.homeDir, "Library/Application Support/OmbrelVMManager-Mailbox/current")));
  for (const auto& name : test::listDir(cfg_.tmpDir))
    EXPECT_NE(name.rfind("qzk-mb-inst-", 0), 0u) << name << " left behind";
  auto want = failedIn(InstallStage::Extract, fileSize(custom_->archivePath("9.0.6")), extractFailed());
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
  // One entry that is not a string discards the list: the good "a" is not reported either.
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
  // The handlers run on the server's threads while the test reads `seen`, so both sides take this
  // lock.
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
    // One byte over the limit of 65536, the smallest body that must be refused.
    res.set_content(std::string(65537, 's'), "application/octet-stream");
  });
  server.start();
  cfg.apiBase = "https://dist.test";
  // Sends the connections for dist.test to the local server, so the addresses in the metadata can
  // keep a host name that matches the service's.
  cfg.connectTo = {server.connectTo("dist.test")};
  InstallerCore core(cfg, root.sub("cache"));

  std::string error;
  try {
    core.installMailbox(false, [](const std::string&) {});
  } catch (const std::exception& e) {
    error = e.what();
  }
  // Names the signature's limit. The archive of 1000 bytes is no real release, but the install
  // ends before anything looks inside it.
  EXPECT_EQ(error, sentence(ProductError::responseTooLarge, {"65536"}));

  std::lock_guard<std::mutex> g(mu);
  // The order matters as much as the number: metadata, then archive, then signature, which the
  // indexes below rely on.
  ASSERT_EQ(seen.size(), 3u);
  const httplib::Request& meta = seen[0].second;
  EXPECT_EQ(seen[0].first, "meta");
  EXPECT_EQ(meta.get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(meta.get_header_value("User-Agent"), "OmbrelVMManager-Mailbox-InstallerApp/1.0.10");
  auto body = json::parse(meta.body);
  EXPECT_EQ(body["product"], "OmbrelVMManager-Mailbox");
  EXPECT_EQ(body["installer_version"], "1.0.10");
  EXPECT_TRUE(body["platform"].is_string());
  // Exactly these three fields: a new one in the request has to be added here on purpose.
  EXPECT_EQ(body.size(), 3u) << body.dump();
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(seen[i].second.method, "GET");
    EXPECT_EQ(seen[i].second.get_header_value("User-Agent"), "OmbrelVMManager-Mailbox-InstallerApp/1.0.10");
    // Asks the server not to compress, so the bytes received are the bytes that were signed.
    EXPECT_EQ(seen[i].second.get_header_value("Accept-Encoding"), "identity");
  }

  core.diagnostics.flush();
  std::vector<json> got;
  for (auto& e : core.diagnostics.memoryEventsSnapshot()) got.push_back(normalized(e));
  // The archive arrived in full, yet no success is recorded for it: archive and signature share
  // one download event, and the signature made it an error.
  EXPECT_EQ(json(got).dump(1),
            json({authOk().j, Ev("mailbox_download", "error", "api").code("mailbox_download_network_error").j})
                .dump(1));
  for (const auto& name : test::listDir(cfg.tmpDir))
    EXPECT_NE(name.rfind("qzk-mb-inst-", 0), 0u) << "left behind: " << name;
}

// A cancellation in the middle of the archive's or the signature's transfer
// ends the install as cancelled and records nothing for the download: it is
// not a network error. The slow file sends one chunk, requests the cancel
// and holds the rest until the install has ended.
TEST(InstallMailboxRequests, CancellationDuringADownloadIsNoNetworkError) {
  // The two transfers are tried in turn; the other file is answered at once so that the install
  // reaches the slow one.
  for (const char* slow : {"/api/files/a.tgz", "/api/files/a.tgz.sig"}) {
    SCOPED_TRACE(slow);
    test::TempDir root("inst-cancel");
    auto pki = test::sharedTestPki();
    InstallerConfig cfg = test::httpsTestConfig(pki, test::rootedConfig(root.path()));
    test::HttpsTestServer server(pki);
    CancelToken token;
    std::mutex mu;
    std::condition_variable cv;
    bool ended = false;
    server.http().Post("/api/download", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"download_url":"https://dist.test/api/files/a.tgz",)"
                      R"("signature_url":"https://dist.test/api/files/a.tgz.sig"})",
                      "application/json");
    });
    for (const std::string path : {"/api/files/a.tgz", "/api/files/a.tgz.sig"}) {
      if (path != slow) {
        server.http().Get(path, [](const httplib::Request&, httplib::Response& res) {
          res.set_content(std::string(1000, 'a'), "application/octet-stream");
        });
        continue;
      }
      server.http().Get(path, [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream", [&](std::size_t, httplib::DataSink& sink) {
          const std::string chunk(4096, 'c');
          // This chunk puts the transfer under way before the cancel is requested, so the test
          // covers an interrupted body and not a request that never started.
          sink.write(chunk.data(), chunk.size());
          token.request(SIGTERM);
          std::unique_lock<std::mutex> lock(mu);
          // The response stays open until the test has its result, so the client cannot finish by
          // reaching the end of the body; the cancel has to end it.
          cv.wait(lock, [&] { return ended; });
          sink.done();
          return true;
        });
      });
    }
    server.start();
    cfg.apiBase = "https://dist.test";
    cfg.connectTo = {server.connectTo("dist.test")};
    InstallerCore core(cfg, root.sub("cache"));

    setProcessCancelToken(&token);
    std::string error;
    try {
      core.installMailbox(false, [](const std::string&) {});
    } catch (const std::exception& e) {
      error = e.what();
    }
    // Withdrawn before the token, a local of this round, is destroyed.
    setProcessCancelToken(nullptr);
    {
      // Changed under the lock the handler waits with, so the change cannot fall between its check
      // and its sleep and leave it waiting.
      std::lock_guard<std::mutex> lock(mu);
      ended = true;
    }
    cv.notify_all();
    EXPECT_EQ(error, sentence(ProductError::cancelled));

    core.diagnostics.flush();
    std::vector<json> got;
    for (auto& e : core.diagnostics.memoryEventsSnapshot()) got.push_back(normalized(e));
    // The successful authorisation is the whole list: neither an error nor a success for the
    // download that was cut off.
    EXPECT_EQ(json(got).dump(1), json::array({authOk().j}).dump(1));
    for (const auto& name : test::listDir(cfg.tmpDir))
      EXPECT_NE(name.rfind("qzk-mb-inst-", 0), 0u) << "left behind: " << name;
  }
}

}  // namespace
}  // namespace ombrel
