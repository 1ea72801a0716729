// The unattended front end with a hostile Info.plist where it looks for the
// base application (the user's own Applications folder, writable by anything
// the user runs): it finishes exactly as with an unreadable one. And with the
// legitimate forms a Mac writes, it finds the application.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/constants.h"
#include "core/fs_util.h"
#include "core/process_runner.h"
#include "support/deep_plist.h"
#include "support/test_env.h"

namespace ombrel {
namespace {

std::string repeat(const std::string& piece, std::size_t n) {
  std::string s;
  s.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) s += piece;
  return s;
}

// A dictionary naming the base application, whose other value is a chain of
// 40 arrays each holding the next twice: 2^40 paths in about 200 bytes.
std::string sharedBinaryInfoPlist() {
  std::vector<test::BinaryObject> objects = {
      test::binaryDict({{1, 2}, {3, 4}}), test::binaryAscii("CFBundleIdentifier"),
      test::binaryAscii(InstallerConstants::baseAppBundleId), test::binaryAscii("x")};
  for (std::uint64_t k = 0; k < 40; ++k) objects.push_back(test::binaryArray({5 + k, 5 + k}));
  objects.push_back(test::binaryArray({}));
  return test::binaryPlist(objects);
}

struct Outcome {
  int status;  // exit status, 128 + signal
  std::string out, err;
};

class HostileInfoPlist : public ::testing::Test {
 protected:
  // A fresh home at the same path each time, its Applications holding the
  // base application's bundle with `plist` as its Info.plist.
  void freshHome(const std::string& plist) {
    removeTreeNoThrow(home_);
    removeTreeNoThrow(tmp_);
    test::makeDirs(tmp_);
    test::writeFile(home_ + "/Applications/" + InstallerConstants::baseAppBundleName + "/Contents/Info.plist", plist);
  }
  Outcome run(const std::vector<std::string>& args, bool offline) {
    std::vector<std::string> argv = args;
    std::string program = OMBREL_CLI_BIN;
    if (offline) {
      // In a network namespace of its own, the distribution host is never
      // asked for: the install ends at its first request, the same way each time.
      argv.insert(argv.begin(), {"-n", program});
      program = "/usr/bin/unshare";
    }
    const ProcessResult r = runProcess(program, argv, RunOptions{.env = minimalEnv(home_, tmp_), .timeoutSeconds = 60});
    return {r.status, r.out, r.err};
  }
  // The export's summary, from a bundle written afresh.
  Outcome exportBundle(std::string& summary) {
    const std::string zip = root_.sub("d.zip");
    removeTreeNoThrow(zip);
    const Outcome r = run({"--export-diagnostics", zip}, false);
    summary = runProcess("/usr/bin/unzip", {"-p", zip, "summary.json"}).out;
    return r;
  }

  test::TempDir root_{"hostile-plist"};
  std::string home_ = root_.sub("home");
  std::string tmp_ = root_.sub("tmp");
};

TEST_F(HostileInfoPlist, FrontEndFinishesAsWithAnUnreadableOne) {
  const std::string deep = test::nestedXmlArrays(200000);
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"attribute in single quotes", "<?xml version=\"1.0\"?><plist version=\"1.0\"><array a='>" + deep + "</plist>"},
      {"instruction holding a quoted ?>",
       "<?pi \"?>\" " + repeat("</array>", 100) + " ?><plist version=\"1.0\">" + deep + "</plist>"},
      {"internal subset holding closing tags",
       "<!DOCTYPE x [ " + repeat("</array>", 100) + " ]><plist version=\"1.0\">" + deep + "</plist>"},
      {"binary with shared subtrees", sharedBinaryInfoPlist()},
      {"bracketed form nested deep", "{ CFBundleIdentifier = local.ombrel.vm-manager; x = " +
                                         test::nestedOpenStep(200000) + "; }"},
  };
  const bool offline = runProcess("/usr/bin/unshare", {"-n", "/bin/true"}).status == 0;

  std::string summary;
  // The bundle is found where the cases put it.
  freshHome(test::xmlPlist(std::string("<dict><key>CFBundleIdentifier</key><string>") +
                           InstallerConstants::baseAppBundleId + "</string></dict>"));
  ASSERT_EQ(exportBundle(summary).status, 0);
  ASSERT_NE(summary.find("\"base_app_installed\": true"), std::string::npos) << summary;

  freshHome("\x01garbage");
  const Outcome baseline = offline ? run({}, true) : Outcome{};
  const Outcome baselineExport = exportBundle(summary);
  ASSERT_EQ(baselineExport.status, 0) << baselineExport.err;
  EXPECT_NE(summary.find("\"base_app_installed\": false"), std::string::npos) << summary;
  if (offline) {
    ASSERT_EQ(baseline.status, 1) << baseline.err;  // the request failed; a crash would be 139
  }

  for (const auto& [name, plist] : cases) {
    SCOPED_TRACE(name);
    freshHome(plist);
    if (offline) {
      const Outcome r = run({}, true);
      EXPECT_EQ(r.status, baseline.status) << r.err;
      EXPECT_EQ(r.out, baseline.out);
      EXPECT_EQ(r.err, baseline.err);
    }
    const Outcome e = exportBundle(summary);
    EXPECT_EQ(e.status, baselineExport.status) << e.err;
    EXPECT_EQ(e.err, baselineExport.err);
    EXPECT_NE(summary.find("\"base_app_installed\": false"), std::string::npos) << summary;
  }
  if (!offline) GTEST_SKIP() << "no network namespace here: only the export was run";
}

// UTF-16 with its byte order mark (ASCII text here, one unit per byte).
std::string utf16(const std::string& ascii, bool bigEndian) {
  std::string out = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
  for (const char c : ascii) out += bigEndian ? std::string{'\0', c} : std::string{c, '\0'};
  return out;
}

// The forms a Mac writes an Info.plist in, each read as the same base
// application with its version.
TEST_F(HostileInfoPlist, FrontEndReadsEachFormAMacWrites) {
  const auto body = [](const std::string& encoding, const std::string& extra) {
    return "<?xml version=\"1.0\" encoding=\"" + encoding +
           "\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">\n<dict>\n"
           "\t<key>CFBundleIdentifier</key>\n\t<string>" + std::string(InstallerConstants::baseAppBundleId) +
           "</string>\n\t<key>CFBundleShortVersionString</key>\n\t<string>4.5.1</string>\n" + extra +
           "</dict>\n</plist>\n";
  };
  const std::string reals =
      "\t<key>Scale</key><real>+2.5</real><key>Max</key><real>+inf</real>"
      "<key>Big</key><real>1e400</real><key>Tiny</key><real>1e-400</real>\n";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"UTF-8", body("UTF-8", "")},
      {"UTF-16 little endian", utf16(body("UTF-16", ""), false)},
      {"UTF-16 big endian", utf16(body("UTF-16", ""), true)},
      {"ISO-8859-1", body("ISO-8859-1", "\t<key>CFBundleName</key><string>caf\xe9</string>\n")},
      {"signed and out-of-range reals", body("UTF-8", reals)},
      {"UTF-16 with signed reals", utf16(body("UTF-16", reals), true)},
  };
  for (const auto& [name, plist] : cases) {
    SCOPED_TRACE(name);
    freshHome(plist);
    std::string summary;
    const Outcome e = exportBundle(summary);
    ASSERT_EQ(e.status, 0) << e.err;
    EXPECT_NE(summary.find("\"base_app_installed\": true"), std::string::npos) << summary;
    EXPECT_NE(summary.find("\"base_app_version\": \"4.5.1\""), std::string::npos) << summary;
  }
}

}  // namespace
}  // namespace ombrel
