// The runner's address-space limit for one child (RLIMIT_AS, Linux).
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "core/process_runner.h"

namespace ombrel {
namespace {

constexpr const char* kPython = "/usr/bin/python3";
constexpr std::uint64_t kBound = 256ull << 20;

// The child reads its standard input before anything else; the runner feeds
// it only once the limit is set, so what it reports is never a race.
ProcessResult runPython(const std::string& code, std::optional<std::uint64_t> bound) {
  RunOptions opts;
  opts.inputData = "go";
  opts.timeoutSeconds = 60;
  opts.addressSpaceLimitBytes = bound;
  return runProcess(kPython, {"-I", "-c", "import sys, resource\nsys.stdin.read()\n" + code}, opts);
}

class ProcessMemoryBound : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef __linux__
    GTEST_SKIP() << "the limit is set on Linux only";
#endif
    if (::access(kPython, X_OK) != 0) GTEST_SKIP() << kPython << " is not installed";
  }
};

TEST_F(ProcessMemoryBound, TheChildRunsUnderTheLimit) {
  const ProcessResult r = runPython("print(resource.getrlimit(resource.RLIMIT_AS))", kBound);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "(268435456, 268435456)\n");
}

TEST_F(ProcessMemoryBound, AnAllocationPastTheLimitFailsInTheChildAlone) {
  const std::string grab = "try:\n    bytearray(512 << 20)\nexcept MemoryError:\n    sys.exit(3)\n";
  const ProcessResult bounded = runPython(grab, kBound);
  EXPECT_EQ(bounded.status, 3) << bounded.err;
  EXPECT_EQ(runPython(grab, std::nullopt).status, 0);
}

}  // namespace
}  // namespace ombrel
