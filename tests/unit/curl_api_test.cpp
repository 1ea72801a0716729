// libcurl is loaded on the first request: the table resolves every function,
// and the shipped programs do not name the library among those the loader
// maps at start.
#include "core/curl_api.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "core/process_runner.h"
#include "support/test_env.h"

namespace ombrel {
namespace {

TEST(CurlApi, ResolvesEveryFunctionOfTheTable) {
  const CurlApi& api = curlApi();
  const void* const* slot = reinterpret_cast<const void* const*>(&api);
  for (size_t i = 0; i < sizeof(CurlApi) / sizeof(void*); ++i) EXPECT_NE(slot[i], nullptr) << "entry " << i;
  EXPECT_STREQ(api.easy_strerror(CURLE_OK), "No error");
  EXPECT_EQ(&curlApi(), &api) << "loaded once";
}

TEST(CurlApi, ShippedProgramsDoNotMapLibcurlAtStart) {
  for (const char* name : {"ombrel-installer", "ombrel-mailbox-install"}) {
    SCOPED_TRACE(name);
    const std::string program = std::string(OMBREL_BINARY_DIR) + "/" + name;
    if (::access(program.c_str(), X_OK) != 0) GTEST_SKIP() << program << " is not built";
    RunOptions opts;
    opts.env = minimalEnv("/", "/tmp");
    const ProcessResult r = runProcess("/usr/bin/readelf", {"-d", program}, opts);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("(NEEDED)"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("libcurl"), std::string::npos) << r.out;
  }
}

}  // namespace
}  // namespace ombrel
