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

// An option neither the window nor Qt knows: without a display it is misuse
// (exit 2 and the reason, not Qt's abort); Qt's own options and the ones the
// system adds when it launches an app (-psn_…) are not named.
TEST(WindowCommandLine, AnUnknownOptionWithoutADisplayIsMisuse) {
  test::TempDir root("window-cli");
  const std::string misuse = "ombrel-installer: 未知的参数：--bogus\n请用 --help 查看用法。\n";
  const std::vector<Case> cases = {
      {"alone", {"--bogus"}, {}},
      {"after what macOS adds", {"-psn_0_4711", "--bogus"}, {}},
      {"after Qt options", {"-style", "fusion", "-reverse", "--bogus"}, {}},
      {"after a Qt option with its value joined", {"-qwindowtitle=x", "--bogus"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult r = runProcess(OMBREL_INSTALLER_BIN, c.args,
                                       RunOptions{.env = minimalEnv(root.path(), root.path()), .timeoutSeconds = 30});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, misuse);
  }
}

// With a display the window opens all the same and names on standard error
// what it ignores; Qt's options and macOS's are used or passed over quietly.
TEST(WindowCommandLine, AnUnknownOptionWithADisplayIsNamedAndTheWindowOpens) {
  test::TempDir root("window-cli");
  // The window keeps running: once it has said its word it is stopped.
  const std::string script =
      "\"$@\" 2>\"$ERR\" & pid=$!\n"
      "until grep -q bogus \"$ERR\" 2>/dev/null; do kill -0 $pid 2>/dev/null || break; sleep 0.05; done\n"
      "kill -0 $pid 2>/dev/null && echo running\n"
      "kill -TERM $pid; wait $pid; echo \"exit $?\"\n";
  EnvMap env = minimalEnv(root.path(), root.path());
  env["ERR"] = root.sub("err.txt");
  const ProcessResult r =
      runProcess("/bin/sh", {"-c", script, "sh", OMBREL_INSTALLER_BIN, "-platform", "offscreen", "-psn_0_4711",
                             "--bogus", "-style", "fusion"},
                 RunOptions{.env = env, .timeoutSeconds = 60});
  EXPECT_EQ(r.out, "running\nexit 143\n");
  const std::string err = test::readFile(root.sub("err.txt"));
  EXPECT_NE(err.find("ombrel-installer: 忽略未知的参数：--bogus\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("psn"), std::string::npos) << err;
  EXPECT_EQ(err.find("fusion"), std::string::npos) << err;
}

}  // namespace
}  // namespace ombrel
