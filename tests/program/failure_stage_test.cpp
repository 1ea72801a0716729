// The --json failure object's "stage" and the diagnostics agree: for every
// kind of failure the stage named is the step of the last event recorded.
// And each stage of the list reports a failure under its own step.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/failure.h"
#include "core/fs_util.h"
#include "core/install_lock.h"
#include "core/install_stages.h"
#include "diagnostics/diag_names.h"
#include "diagnostics/installer_diagnostics.h"
#include "sample/service/distribution_service.h"
#include "support/service_env.h"
#include "support/stage_table.h"
#include "support/test_env.h"

namespace ombrel {
namespace {

using sample::DistributionService;
using sample::Misbehaviour;

TEST(StageRows, EachStageFailsUnderItsOwnStep) {
  std::set<std::string> keys;
  for (const InstallStageInfo& row : kInstallStages) {
    SCOPED_TRACE(std::string(row.key));
    EXPECT_TRUE(keys.insert(std::string(row.key)).second);
    const auto reported = failureStage(static_cast<int>(failureStepOf(row.stage)));
    ASSERT_TRUE(reported);
    EXPECT_EQ(*reported, diagStepWire(row.failureStep));
    // A stage that records events fails under one of them, never another stage's.
    if (!row.steps().empty()) {
      EXPECT_EQ(stageOfStep(row.failureStep), row.stage);
    }
  }
  // Past the install, the skills and the export are steps of their own.
  EXPECT_EQ(failureStage(static_cast<int>(DiagStep::skillsIntegrate)), "skills_integrate");
  EXPECT_EQ(failureStage(static_cast<int>(DiagStep::diagExport)), "diag_export");
  EXPECT_EQ(failureStage(-1), std::nullopt);
}

// The README's "[k/N stage]" counts the stages of the list.
TEST(StageRows, TheReadmeCountsTheStagesOfTheList) {
  std::ifstream in(std::string(OMBREL_SOURCE_DIR) + "/README.md");
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string readme = ss.str();
  const std::string want = "[k/" + std::to_string(kInstallStageCount) + " stage]";
  EXPECT_NE(readme.find(want), std::string::npos) << "the README should say " << want;
  // Any other count of stages is stale ("[k/N]" names no count).
  for (std::size_t at = readme.find("[k/"); at != std::string::npos; at = readme.find("[k/", at + 1)) {
    const char next = readme[at + 3];
    if (next >= '0' && next <= '9') {
      EXPECT_EQ(readme.compare(at, want.size(), want), 0) << readme.substr(at, 12);
    }
  }
}

class FailureStageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sample::ServiceOptions o;
    o.stateDir = root_.sub("service");
    svc_ = std::make_unique<DistributionService>(o);
    svc_->start();
  }

  // A machine of its own for each case, so its log holds only its events.
  void freshMachine(const std::string& name) {
    svc_->setMisbehaviour(Misbehaviour::none);
    svc_->setReleaseVersion("1.2.0");
    cfg_ = test::rootedConfig(root_.sub("machine-" + name));
    test::useService(cfg_, *svc_);
  }

  // The steps of the events on disk, oldest first.
  std::vector<std::string> recordedSteps() const {
    const std::string log = joinPath(InstallerDiagnostics::defaultCacheDir(cfg_.homeDir), std::string(diag::kLogFileName));
    std::vector<std::string> steps;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) steps.push_back(nlohmann::json::parse(line).value("step", ""));
    return steps;
  }

  test::TempDir root_{"failstage"};
  std::unique_ptr<DistributionService> svc_;
  InstallerConfig cfg_;
};

TEST_F(FailureStageTest, TheJsonStageIsTheLastRecordedStepForEveryKindOfFailure) {
  std::unique_ptr<FileLock> held;
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::vector<std::string> args;
    std::string stage;
  };
  const auto misbehave = [&](Misbehaviour m) { return [this, m] { svc_->setMisbehaviour(m); }; };
  const std::vector<std::string> plain = {"--json", "--no-install-base"};
  const std::vector<Case> cases = {
      {"metadata refused", misbehave(Misbehaviour::metaStatus500Html), plain, "mailbox_auth"},
      {"metadata refused with a reason", misbehave(Misbehaviour::metaStatus403WithError), plain, "mailbox_auth"},
      {"metadata not JSON", misbehave(Misbehaviour::metaNotJson), plain, "mailbox_auth"},
      {"metadata without links", misbehave(Misbehaviour::metaMissingSignatureUrl), plain, "mailbox_auth"},
      {"untrusted link", misbehave(Misbehaviour::untrustedDownloadUrl), plain, "mailbox_download"},
      {"archive missing", misbehave(Misbehaviour::archive404), plain, "mailbox_download"},
      {"signature missing", misbehave(Misbehaviour::signature404), plain, "mailbox_download"},
      {"archive over its cap", misbehave(Misbehaviour::oversizeArchive), plain, "mailbox_download"},
      {"untrusted key", misbehave(Misbehaviour::thirdPartyKey), plain, "mailbox_verify"},
      {"damaged archive", misbehave(Misbehaviour::tamperedArchive), plain, "mailbox_verify"},
      {"older release", [&] { svc_->setReleaseVersion("1.0.0"); }, plain, "mailbox_extract"},
      {"another install running",
       [&] {
         cfg_.installLockWaitSeconds = 0.2;
         const std::string dir = InstallerDiagnostics::defaultCacheDir(cfg_.homeDir);
         ASSERT_TRUE(InstallerDiagnostics::ensureVerifiedPrivateDir(dir));
         held = std::make_unique<FileLock>(joinPath(dir, "install.lock"));
         ASSERT_TRUE(held->tryLock());
       },
       plain, "mailbox_extract"},
      {"install core fails",
       [&] {
         const std::string wrapper = root_.sub("python3-failing-install");
         test::writeFile(wrapper,
                         "#!/bin/sh\ncase \" $* \" in *\" install \"*) echo 'OSError: no' >&2; exit 1;; esac\n"
                         "exec /usr/bin/python3 \"$@\"\n",
                         0755);
         cfg_.python3 = wrapper;
       },
       plain, "mailbox_install"},
      // codex's folder is absent: the core refuses to write its skill.
      {"skill host absent", nullptr, {"--json", "--no-install-base", "--skills", "codex"}, "skills_integrate"},
      {"service gone", [&] { svc_->stop(); }, plain, "mailbox_auth"},  // last: the service stays down
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshMachine(std::to_string(n++));
    if (c.arrange) c.arrange();
    std::ostringstream out, err;
    CliRunState state;
    const int status = runCli(c.args, cfg_, out, err, CliDisplay{}, &state);
    held.reset();
    EXPECT_EQ(status, 1) << err.str();
    const auto j = nlohmann::json::parse(out.str());
    EXPECT_EQ(j["stage"], c.stage) << out.str();
    const std::vector<std::string> steps = recordedSteps();
    EXPECT_EQ(j["stage"], steps.empty() ? "(no event)" : steps.back()) << err.str();
    // The step the run itself had reached says the same, for a failure whose
    // error names none (a signal, a tool that cannot start).
    EXPECT_EQ(failureStage(state.step.load()), c.stage);
  }
}

}  // namespace
}  // namespace ombrel
