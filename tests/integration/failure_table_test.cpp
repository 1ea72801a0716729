// What a person reads when an install fails, for the failures people meet:
// the exact sentence (through the error table), the code a program decides
// on, and the platform's raw words kept for the log.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/constants.h"
#include "diagnostics/installer_diagnostics.h"
#include "sample/service/distribution_service.h"
#include "support/https_test_server.h"
#include "support/service_env.h"
#include "tests/integration/pipeline_support.h"

namespace ombrel {
namespace {

using sample::DistributionService;
using sample::Misbehaviour;


// One row of expectations. The table test runs `arrange` on a fresh configuration and the suite's
// service, then hands the row to expectFailure, which checks the rest. The full-disk tests leave
// `arrange` empty, which is fine because expectFailure never calls it.
struct FailureCase {
  const char* name;
  std::function<void(InstallerConfig&, DistributionService&)> arrange;
  std::string message;   // exact
  std::string code;      // the code's stable name
  std::string detail;    // the log's raw words contain this ("" : no detail)
  DiagStep step;         // where it failed
};

class FailureTableTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::startSuiteService(suiteDir_, svc_, "failtable-svc"); }
  static void TearDownTestSuite() { test::stopSuiteService(suiteDir_, svc_); }

  // Also called by hand between cases inside one test, so it must undo whatever a case changed:
  // the service's misbehaviour and version, and the whole configuration by assignment. `root_`
  // stays the same, so the cases of one test share its cache directory.
  void SetUp() override {
    svc_->setMisbehaviour(Misbehaviour::none);
    svc_->setReleaseVersion("1.2.0");
    cfg_ = test::rootedConfig(root_.path());
    test::useService(cfg_, *svc_);
  }

  // Runs one install with `cfg_` as it stands, so the caller arranges the fault first. A failed
  // ASSERT returns from this helper only; the caller's loop goes on to its next case.
  void expectFailure(const FailureCase& c) {
    SCOPED_TRACE(c.name);
    InstallerCore core(cfg_, root_.sub("cache"));
    fault::Attempt r = fault::attemptInstall(core);
    ASSERT_FALSE(r.outcome);
    EXPECT_TRUE(r.installerError) << r.error;
    EXPECT_EQ(r.error, c.message);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.step, c.step);
    // An empty string is found in any text, so searching for it would prove nothing; these rows
    // demand an empty detail instead.
    if (c.detail.empty()) {
      EXPECT_EQ(r.detail, "");
    } else {
      EXPECT_NE(r.detail.find(c.detail), std::string::npos) << r.detail;
      // The raw words reach the log, apart from the sentence.
      EXPECT_NE(std::find(r.logs.begin(), r.logs.end(), fault::detailLogLine(r.detail)), r.logs.end());
    }
    // A failed install must leave none of its entries behind in the temporary directory.
    EXPECT_EQ(fault::qzkEntries(cfg_.tmpDir), std::vector<std::string>{});
  }

  static test::TempDir* suiteDir_;
  static DistributionService* svc_;
  test::TempDir root_{"failtable"};
  InstallerConfig cfg_;
};

test::TempDir* FailureTableTest::suiteDir_ = nullptr;
DistributionService* FailureTableTest::svc_ = nullptr;

TEST_F(FailureTableTest, EachFailureReadsInTheUsersLanguageWithItsCodeAndRawDetail) {
  using D = DiagErrorCode;
  using P = ProductError;
  const pki::LocalPki pki = test::sharedTestPki({"dist.ombrel.test"});
  // Declared before the table because a case's lambda captures it by reference; it must keep
  // running until the loop is done.
  test::HttpsTestServer unavailable(pki);
  unavailable.http().Post("/api/download", [](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_content("<html>maintenance</html>", "text/html");
  });
  unavailable.start();
  const int dead = fault::deadPort();

  // The two signature cases share a code and a step and differ in the tool's words: none for the
  // unpinned key, "incorrect signature" for the damaged archive.
  const std::vector<FailureCase> cases = {
      {"service stopped",
       [&](InstallerConfig& c, DistributionService&) {
         c.connectTo = {test::connectToEntry("dist.ombrel.test", dead)};
       },
       fault::sentence(P::networkFailed, {"未能连接到服务器。"}), "network_failed", "Couldn't connect to server",
       DiagStep::mailboxAuth},
      {"HTTP 503",
       [&](InstallerConfig& c, DistributionService&) {
         c = test::httpsTestConfig(pki, c);
         // Set after the line above, which replaces the whole configuration.
         c.connectTo = {unavailable.connectTo("dist.ombrel.test")};
       },
       fault::sentence(D::mailboxAuthHttpError, {"503"}), "mailbox_auth_http_error", "", DiagStep::mailboxAuth},
      {"a key that is not pinned",
       [](InstallerConfig&, DistributionService& s) { s.setMisbehaviour(Misbehaviour::thirdPartyKey); },
       fault::sentence(D::mailboxSigVerifyFailed, {signatureToolReason("")}), "mailbox_sig_verify_failed",
       "", DiagStep::mailboxVerify},
      {"a damaged archive",
       [](InstallerConfig&, DistributionService& s) { s.setMisbehaviour(Misbehaviour::tamperedArchive); },
       fault::sentence(D::mailboxSigVerifyFailed, {signatureToolReason("incorrect signature")}),
       "mailbox_sig_verify_failed", "incorrect signature\r\n", DiagStep::mailboxVerify},
      {"metadata that is not JSON",
       [](InstallerConfig&, DistributionService& s) { s.setMisbehaviour(Misbehaviour::metaNotJson); },
       fault::sentence(P::metadataNotJson), "metadata_not_json", "parse error", DiagStep::mailboxAuth},
  };
  for (const auto& c : cases) {
    // GoogleTest calls SetUp once per test, not per row; without this, a dead port or a
    // misbehaviour would carry over into the next case.
    SetUp();
    c.arrange(cfg_, *svc_);
    expectFailure(c);
  }
  unavailable.stop();
}

// A full disk names itself: the temporary directory's, or the home's through
// the install core's own reason.
TEST_F(FailureTableTest, FullDisksNameThemselves) {
  {
    fault::SmallTmpfs tmp(root_.sub("small-tmp"));
    // The skip leaves the whole test, so the second half can assert its mount.
    if (!tmp.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
    cfg_.tmpDir = root_.sub("small-tmp");
    tmp.fill(0);
    expectFailure({"full TMPDIR", {}, fault::sentence(ProductError::diskFull, {cfg_.tmpDir}), "disk_full",
                   "No space left on device", DiagStep::mailboxDownload});
  }
  // Puts the temporary directory back on the ordinary disk, so that below only the home is full.
  SetUp();
  {
    // The home on a small disk: the installer's own files fit, the release does not.
    const std::string home = root_.sub("small-home");
    fault::SmallTmpfs disk(home);
    ASSERT_TRUE(disk.mounted());
    cfg_.homeDir = home;
    // The cache directory and lock file are created before the disk is filled, so that the lack of
    // space is met in the install step and not while making these.
    InstallerDiagnostics::ensureVerifiedPrivateDir(InstallerDiagnostics::defaultCacheDir(home));
    test::writeFile(joinPath(InstallerDiagnostics::defaultCacheDir(home), "install.lock"), "", 0600);
    disk.fill(0);
    expectFailure({"full home", {},
                   fault::sentence(DiagErrorCode::mailboxInstallFailed, {"1", "设备上没有空间"}),
                   "mailbox_install_failed", "No space left on device", DiagStep::mailboxInstall});
  }
}

}  // namespace
}  // namespace ombrel
