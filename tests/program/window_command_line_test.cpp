// The window program's own options answer without a display (no DISPLAY, no
// WAYLAND_DISPLAY, no platform chosen): help with every exit status, and the
// version.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/constants.h"
#include "core/process_runner.h"
#include "support/test_env.h"

namespace ombrel {
namespace {

struct Case {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> expected;  // each somewhere on standard output
};

TEST(WindowCommandLine, AnswersWithoutADisplay) {
  test::TempDir root("window-cli");
  const std::string version = "ombrel-installer " + InstallerConstants::installerVersion() + "\n";
  const std::vector<Case> cases = {
      {"--help", {"--help"}, {"用法：ombrel-installer", "--self-test", "--version", "129", "130", "143"}},
      {"-h", {"-h"}, {"用法：ombrel-installer"}},
      {"--version", {"--version"}, {version}},
      {"-V", {"-V"}, {version}},
      {"help after a Qt option", {"-platform", "xcb", "--help"}, {"用法：ombrel-installer"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult r = runProcess(OMBREL_INSTALLER_BIN, c.args,
                                       RunOptions{.env = minimalEnv(root.path(), root.path()), .timeoutSeconds = 30});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    for (const std::string& e : c.expected) EXPECT_NE(r.out.find(e), std::string::npos) << r.out;
    if (c.expected.front() == version) {
      EXPECT_EQ(r.out, version);
    }
  }
}

}  // namespace
}  // namespace ombrel
