// What killed installs leave, swept by the next one under the install lock,
// and a release core that finds its own lock held.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "core/fs_util.h"
#include "core/install_lock.h"
#include "core/installer_error.h"
#include "diagnostics/installer_diagnostics.h"
#include "pipeline/installer_core.h"
#include "pipeline/user_message.h"
#include "sample/service/distribution_service.h"
#include "support/service_env.h"
#include "support/test_env.h"
#include "tests/integration/pipeline_support.h"

namespace ombrel {
namespace {

namespace fs = std::filesystem;

class ReleaseCleanupTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::startSuiteService(suiteDir_, svc_, "cleanup"); }
  static void TearDownTestSuite() { test::stopSuiteService(suiteDir_, svc_); }

  void SetUp() override {
    svc_->setReleaseVersion("1.2.0");
    cfg_ = test::rootedConfig(root_.path());
    test::useService(cfg_, *svc_);
  }

  // One install without the base application; the error's code name, or "".
  std::string install() {
    InstallerCore core(cfg_, root_.sub("cache"));
    try {
      core.installMailbox(false, InstallObserver{});
    } catch (const InstallerError& e) {
      message_ = e.message();
      return std::string(errorCodeName(e.code()));
    }
    return "";
  }

  test::TempDir root_{"cleanup"};
  InstallerConfig cfg_;
  std::string message_;
  static test::TempDir* suiteDir_;
  static sample::DistributionService* svc_;
};

test::TempDir* ReleaseCleanupTest::suiteDir_ = nullptr;
sample::DistributionService* ReleaseCleanupTest::svc_ = nullptr;

// Base-image debris in the temporary directory and both Applications
// folders: what a killed base install left goes with any install (here one
// that never installs the base application); what is not of our exact name
// form, not this user's or still held stays.
TEST_F(ReleaseCleanupTest, EveryInstallSweepsBaseImageDebrisThatIsOursAndStale) {
  const std::string userApps = joinPath(cfg_.homeDir, "Applications");
  test::makeDirs(userApps);
  const std::string uuid = newUuidUpper();
  std::string lowerFirst = uuid;  // not the upper-case form the sweep looks for
  lowerFirst[0] = 'a';
  struct Entry {
    std::string dir, name;
    bool gone;
    bool foreign = false;
  };
  std::vector<Entry> entries = {
      {cfg_.tmpDir, "qzk-base-" + newUuidUpper(), true},
      {cfg_.systemApplicationsDir, ".qzk-base-stage-" + newUuidUpper(), true},
      {userApps, ".qzk-base-stage-" + newUuidUpper(), true},
      {cfg_.systemApplicationsDir, ".qzk-base-stage-" + uuid.substr(0, 35), false},
      {userApps, ".qzk-base-stage-" + uuid + "x", false},
      {userApps, "qzk-base-stage-" + uuid, false},
      {cfg_.tmpDir, "qzk-base-" + lowerFirst, false},
  };
  if (::getuid() == 0) entries.push_back({userApps, ".qzk-base-stage-" + newUuidUpper(), false, true});
  for (const Entry& e : entries) {
    const std::string p = joinPath(e.dir, e.name);
    test::makeDirs(joinPath(p, "Ombrel VM 管理器.app/Contents"), 0700);
    test::writeFile(joinPath(p, "image.dmg"), std::string(1 << 20, 'i'));
    if (e.foreign) {
      ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
    }
  }
  // A staging folder a live run holds (this process, through its own lease).
  WorkDirLease live(userApps, ".qzk-base-stage");

  ASSERT_EQ(install(), "") << message_;
  for (const Entry& e : entries)
    EXPECT_EQ(fs::exists(joinPath(e.dir, e.name)), !e.gone) << joinPath(e.dir, e.name);
  EXPECT_TRUE(fs::is_directory(live.path()));
}

// The release's core answers that its own lock is held (exit 75, code
// core_lock_busy): the front end says another install holds it, with that
// code, instead of a general failure.
TEST_F(ReleaseCleanupTest, ACoreWhoseOwnLockIsHeldFailsWithItsOwnCode) {
  cfg_.python3 = joinPath(root_.path(), "python3");
  test::writeFile(cfg_.python3,
                  "#!/bin/sh\n"
                  "if [ \"$3\" = install ]; then case \"$2\" in */installer/entry.py)\n"
                  "  echo '{\"ok\": false, \"code\": \"core_lock_busy\", \"error\": \"held\"}'; exit 75 ;; esac; fi\n"
                  "exec /usr/bin/python3 \"$@\"\n",
                  0755);
  EXPECT_EQ(install(), "core_lock_busy");
  EXPECT_EQ(message_, fault::sentence(ProductError::coreLockBusy, {"60"}));
}

}  // namespace
}  // namespace ombrel
