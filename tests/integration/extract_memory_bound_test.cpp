// The extraction script runs under the installer's address-space bound, and
// a run that dies without a word still ends as the extraction's failure, in
// a sentence of ours.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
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

// A python3 that, for the extraction only, does `extract` first; the install
// core runs as usual.
std::string fakePython(const std::string& path, const std::string& extract) {
  test::writeFile(path,
                  "#!/bin/sh\ncase \"$2\" in *safe_extract.py)\n" + extract +
                      "\n;; esac\nexec /usr/bin/python3 \"$@\"\n",
                  0755);
  return path;
}

class ExtractMemoryBoundTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::startSuiteService(suiteDir_, svc_, "extractbound-svc"); }
  static void TearDownTestSuite() { test::stopSuiteService(suiteDir_, svc_); }

  fault::Attempt installWith(const std::string& python3, const std::vector<Ev>& events,
                             const std::string& machine) {
    InstallerConfig c = test::rootedConfig(root_.sub(machine));
    test::useService(c, *svc_);
    c.python3 = python3;
    InstallerCore core(c, joinPath(root_.sub(machine), "cache"));
    fault::Attempt r = fault::attemptInstall(core);
    fault::expectEvents(core.diagnostics, events);
    return r;
  }
  std::vector<Ev> upToExtract() const {
    const auto served = static_cast<std::int64_t>(fs::file_size(svc_->archivePath("1.2.0")));
    return {fault::authOk(), fault::downloadOk(served), fault::verifyOk()};
  }

  static test::TempDir* suiteDir_;
  static DistributionService* svc_;
  test::TempDir root_{"extractbound"};
};

test::TempDir* ExtractMemoryBoundTest::suiteDir_ = nullptr;
DistributionService* ExtractMemoryBoundTest::svc_ = nullptr;

TEST_F(ExtractMemoryBoundTest, TheExtractorRunsUnderItsAddressSpaceBound) {
#ifndef __linux__
  GTEST_SKIP() << "the bound is set on Linux only";
#endif
  // The runner sets the bound right after the start: wait for it (bounded),
  // then note it and extract as usual.
  const std::string seen = root_.sub("limit-seen");
  const std::string python = fakePython(
      root_.sub("python3-note-limit"),
      "i=0; while [ \"$(ulimit -v)\" = unlimited ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i+1)); done\n"
      "ulimit -v > '" + seen + "'");
  std::vector<Ev> want = upToExtract();
  want.push_back(fault::extractOk());
  want.push_back(fault::installOk());
  fault::Attempt r = installWith(python, want, "noted");
  ASSERT_TRUE(r.outcome) << r.error;
  EXPECT_EQ(test::readFile(seen), "262144\n");  // KiB: 256 MiB
}

TEST_F(ExtractMemoryBoundTest, AnExtractorKilledWithoutAWordIsTheExtractionsFailure) {
  const std::string python = fakePython(root_.sub("python3-killed"), "kill -KILL $$");
  std::vector<Ev> want = upToExtract();
  want.push_back(fault::extractFailed());
  fault::Attempt r = installWith(python, want, "killed");
  EXPECT_FALSE(r.outcome);
  EXPECT_EQ(r.error, fault::sentence(DiagErrorCode::mailboxExtractFailed, {"safe extract failed"}));
}

}  // namespace
}  // namespace ombrel
