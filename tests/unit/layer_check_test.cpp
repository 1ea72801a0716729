// The floor check as the build runs it, on a small tree of its own: every
// spelling of an include that climbs a floor, or crosses between the two
// front ends, fails it; the legal ones pass.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/process_runner.h"
#include "support/test_env.h"

namespace ombrel {
namespace {

struct CheckRun {
  int status;
  std::string err;
};

CheckRun checkFloor(const std::string& root, const std::string& floor, const std::string& allowed) {
  RunOptions o;
  o.timeoutSeconds = 120;
  const ProcessResult r = runProcess("/usr/bin/cmake",
                                     {"-DROOT=" + root, "-DFLOOR=" + floor, "-DALLOWED=" + allowed,
                                      "-DCXX=/usr/bin/c++", "-DSTAMP=" + root + "/stamp",
                                      "-P", std::string(OMBREL_SOURCE_DIR) + "/cmake/check_layers.cmake"},
                                     o);
  return {r.status, r.out + r.err};
}

TEST(LayerCheck, EverySpellingOfAClimbingIncludeFails) {
  struct Case {
    const char* name;
    std::string floor, allowed, include;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"quoted from the root", "core", "core", "\"pipeline/raise.h\"", true},
      {"angle brackets", "core", "core", "<pipeline/raise.h>", true},
      {"up from the file's folder", "core", "core", "\"../pipeline/raise.h\"", true},
      {"dot-slash from the root", "core", "core", "\"./pipeline/raise.h\"", true},
      {"through a header of its own floor", "core", "core", "\"core/relay.h\"", true},
      {"the window using the front end", "app", "core;diagnostics;pipeline;app", "\"cli/failure.h\"", true},
      {"the front end using the window", "cli", "core;diagnostics;pipeline;cli", "\"../app/window.h\"", true},
      {"a floor below", "pipeline", "core;diagnostics;pipeline", "\"core/base.h\"", false},
      {"its own floor", "core", "core", "\"core/base.h\"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir root("layers");
    test::writeFile(root.sub("core/base.h"), "#pragma once\n");
    // A header that climbs is a case of its own: present only there.
    if (c.include.find("relay") != std::string::npos)
      test::writeFile(root.sub("core/relay.h"), "#pragma once\n#include \"../pipeline/raise.h\"\n");
    test::writeFile(root.sub("pipeline/raise.h"), "#pragma once\n");
    test::writeFile(root.sub("cli/failure.h"), "#pragma once\n");
    test::writeFile(root.sub("app/window.h"), "#pragma once\n#include <QWidget>\n");
    test::writeFile(root.sub(c.floor + "/probe.cpp"), "#include " + c.include + "\n");
    const CheckRun r = checkFloor(root.path(), c.floor, c.allowed);
    if (c.refused) {
      EXPECT_NE(r.status, 0) << r.err;
      EXPECT_NE(r.err.find(c.floor + "/probe.cpp reaches"), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.status, 0) << r.err;
    }
  }
}

}  // namespace
}  // namespace ombrel
