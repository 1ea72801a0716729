// Record-and-raise: one call records the step's error event and raises the
// error of the same code, marked with that step; a stage's tool that runs out
// of time does the same with the code `timeout`.
#include "pipeline/raise.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pipeline/installer_core.h"
#include "pipeline/user_message.h"
#include "support/test_env.h"

namespace ombrel {
namespace {

class RaiseTest : public ::testing::Test {
 protected:
  void SetUp() override { core_ = std::make_unique<InstallerCore>(test::rootedConfig(root_.path()), root_.sub("cache")); }
  std::vector<nlohmann::json> events() {
    core_->diagnostics.flush();
    return core_->diagnostics.memoryEventsSnapshot();
  }
  test::TempDir root_{"raise"};
  std::unique_ptr<InstallerCore> core_;
};

TEST_F(RaiseTest, OneCodeForTheEventAndTheError) {
  try {
    recordAndThrow(core_->diagnostics, DiagStep::mailboxExtract, DiagSource::local,
                   DiagErrorCode::mailboxExtractFailed, {"why"}, "raw", {.durationMs = 5});
  } catch (const InstallerError& e) {
    EXPECT_EQ(e.code(), ErrorCode(DiagErrorCode::mailboxExtractFailed));
    EXPECT_EQ(e.stage(), DiagStep::mailboxExtract);
    EXPECT_EQ(e.detail(), "raw");
  }
  const auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["step"], "mailbox_extract");
  EXPECT_EQ(ev[0]["status"], "error");
  EXPECT_EQ(ev[0]["error_code"], "mailbox_extract_failed");
  EXPECT_EQ(ev[0]["duration_ms"], 5);
}

TEST_F(RaiseTest, AToolThatRunsOutOfTimeRecordsItsStepWithTheTimeoutCode) {
  RunOptions o;
  o.timeoutSeconds = 0.2;
  try {
    (void)runStep(core_->diagnostics, DiagStep::mailboxInstall, DiagSource::local, "/bin/sh", {"-c", "exec sleep 30"}, o);
    ADD_FAILURE() << "returned";
  } catch (const InstallerError& e) {
    EXPECT_EQ(errorCodeName(e.code()), "timeout");
    EXPECT_EQ(e.stage(), DiagStep::mailboxInstall);
  }
  const auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["step"], "mailbox_install");
  EXPECT_EQ(ev[0]["error_code"], "timeout");

  // A tool that ends in time records nothing here: its status is the caller's to judge.
  const ProcessResult r = runStep(core_->diagnostics, DiagStep::mailboxInstall, DiagSource::local, "/bin/sh",
                                  {"-c", "exit 3"}, RunOptions{});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(events().size(), 1u);
}

}  // namespace
}  // namespace ombrel
