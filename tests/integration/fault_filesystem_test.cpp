// File-system faults around whole installs: a cache directory or log that is
// not the installer's own, an oversized log, an export destination that
// cannot be written, a full temporary directory, and `current` swapped for a
// link while an install runs.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "pipeline/embedded_safe_extract.h"
#include "sample/service/distribution_service.h"
#include "support/service_env.h"
#include "tests/integration/pipeline_support.h"

namespace ombrel {
namespace {

// Events one successful install records, from the product's own stage list.
constexpr std::int64_t kEventsPerInstall = eventsPerInstall();

namespace fs = std::filesystem;
using fault::Ev;
using fault::json;
using sample::DistributionService;

constexpr const char* kLog = "installer-diagnostics.jsonl";
constexpr const char* kRotated = "installer-diagnostics.jsonl.1";

// Uses lstat so that a link is described itself, not its target. A failed call is recorded and
// returns a zeroed struct; the test goes on.
struct stat lstatOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

// A final newline adds no empty entry: "a\nb\n" gives two lines, and an empty text gives none.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class FileSystemFaultTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::startSuiteService(suiteDir_, svc_, "fsfault-svc"); }
  static void TearDownTestSuite() { test::stopSuiteService(suiteDir_, svc_); }

  // The version is set again for each test because the link-swap test leaves the shared service at
  // 1.3.0.
  void SetUp() override {
    svc_->setReleaseVersion("1.2.0");
    cfg_ = test::rootedConfig(root_.path());
    test::useService(cfg_, *svc_);
    cache_ = root_.sub("cache");
  }
  // Looks at the tmpDir that the test left in cfg_. A tmpfs local to a test is already unmounted
  // by now, so tests that use one check for leftovers inside their own body.
  void TearDown() override { EXPECT_EQ(fault::qzkEntries(cfg_.tmpDir), std::vector<std::string>{}); }

  std::unique_ptr<InstallerCore> core(const std::string& cacheDir) {
    return std::make_unique<InstallerCore>(cfg_, cacheDir);
  }
  std::int64_t served(const std::string& v) const {
    return static_cast<std::int64_t>(fs::file_size(svc_->archivePath(v)));
  }
  std::vector<Ev> fullInstall(const std::string& v) const {
    return fault::successEvents(served(v));
  }
  std::string addonHome() const { return joinPath(cfg_.homeDir, fault::kAddonHome); }
  std::string installedVersion() const {
    return json::parse(test::readFile(joinPath(addonHome(), "current/release.json"))).value("version", "");
  }

  // Takes a plain function pointer, so the lambdas passed in cannot capture; both paths reach them
  // as arguments.
  void expectCacheDirectoryNeverWritten(void (*prepare)(const std::string& cache, const std::string& real));

  static test::TempDir* suiteDir_;
  static DistributionService* svc_;
  test::TempDir root_{"fsfault"};
  InstallerConfig cfg_;
  std::string cache_;
};

test::TempDir* FileSystemFaultTest::suiteDir_ = nullptr;
DistributionService* FileSystemFaultTest::svc_ = nullptr;

// Diagnostics never stop an install; a cache directory that is not a private
// directory of this user gets nothing, and the export says so.
void FileSystemFaultTest::expectCacheDirectoryNeverWritten(void (*prepare)(const std::string& cache,
                                                                           const std::string& real)) {
  test::TempDir scratch("cache");
  const std::string cache = scratch.sub("cache");
  const std::string real = scratch.sub("real");
  prepare(cache, real);
  const auto before = fault::treeSnapshot(cache);
  const struct stat was = lstatOf(cache);

  auto k = core(cache);
  fault::Attempt r = fault::attemptInstall(*k);
  ASSERT_TRUE(r.outcome) << r.error;
  fault::expectEvents(k->diagnostics, fullInstall("1.2.0"));
  EXPECT_EQ(fault::treeSnapshot(cache), before);
  EXPECT_EQ(fault::treeSnapshot(real), (std::map<std::string, std::string>{}));
  const struct stat now = lstatOf(cache);
  EXPECT_EQ(now.st_uid, was.st_uid);
  EXPECT_EQ(now.st_mode, was.st_mode);

  // The bundle still carries the events (from memory), to a chosen file...
  DiagExportResult res = k->diagnostics.exportBundle(scratch.sub("diag.zip"), true);
  EXPECT_FALSE(res.usedFallback);
  EXPECT_EQ(res.eventCount, kEventsPerInstall);
  // ... but there is no private place to fall back to.
  try {
    k->diagnostics.exportBundle(std::nullopt);
    ADD_FAILURE() << "exported into an unverified cache directory";
  } catch (const InstallerError& e) {
    EXPECT_EQ(e.message(), "私有缓存目录校验失败，拒绝写入诊断包");
  }
  EXPECT_EQ(fault::treeSnapshot(cache), before);
}

TEST_F(FileSystemFaultTest, CacheDirectoryThatIsALinkIsNeverWritten) {
  // The target is a 0700 directory of the same user, so the link itself is the only thing to
  // object to.
  expectCacheDirectoryNeverWritten([](const std::string& cache, const std::string& real) {
    test::makeDirs(real, 0700);
    fs::create_symlink(real, cache);
  });
}

TEST_F(FileSystemFaultTest, CacheDirectoryOwnedByAnotherUserIsNeverWritten) {
  // Only root can give a directory away. Root is also not held back by permission bits, so an
  // untouched directory shows that the installer itself declined to write.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to chown";
  expectCacheDirectoryNeverWritten([](const std::string& cache, const std::string&) {
    test::makeDirs(cache, 0755);
    // A failed ASSERT returns from this lambda only; the helper that called it carries on.
    ASSERT_EQ(::chown(cache.c_str(), 65534, 65534), 0);
  });
}

TEST_F(FileSystemFaultTest, LogThatIsALinkAHardLinkOrADirectoryIsLeftAlone) {
  struct Case {
    const char* name;
    void (*prepare)(const std::string& log, const std::string& outside);
  };
  const Case cases[] = {
      {"symbolic link", [](const std::string& log, const std::string& outside) {
         fs::create_symlink(outside, log);
       }},
      {"second hard link", [](const std::string& log, const std::string& outside) {
         fs::create_hard_link(outside, log);
       }},
      {"directory", [](const std::string& log, const std::string&) { test::makeDirs(log, 0700); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir scratch("log");
    const std::string cache = scratch.sub("cache");
    const std::string outside = scratch.sub("precious.txt");
    test::makeDirs(cache, 0700);
    test::writeFile(outside, "not a log\n", 0600);
    c.prepare(joinPath(cache, kLog), outside);
    const auto before = fault::treeSnapshot(cache);

    auto k = core(cache);
    fault::Attempt r = fault::attemptInstall(*k);
    ASSERT_TRUE(r.outcome) << r.error;
    fault::expectEvents(k->diagnostics, fullInstall("1.2.0"));
    EXPECT_EQ(test::readFile(outside), "not a log\n");
    EXPECT_EQ(fault::treeSnapshot(cache), before);
    EXPECT_EQ(k->diagnostics.exportBundle(scratch.sub("diag.zip"), true).eventCount, kEventsPerInstall);
  }
}

TEST_F(FileSystemFaultTest, OversizedLogIsRotatedAndTheExportStaysWithinItsCaps) {
  // 3 MiB of earlier events, one fixed-length line each.
  const std::string line =
      R"({"bytes_downloaded":null,"duration_ms":12,"error_code":"none","expected_bytes":null,)"
      R"("http_status":200,"sha256_matched":null,"source":"api","status":"ok","step":"mailbox_auth",)"
      R"("ts":"2024-01-02T03:04:05Z"})"
      "\n";
  std::string old;
  while (old.size() < 3 * 1048576) old += line;
  test::makeDirs(cache_, 0700);
  test::writeFile(joinPath(cache_, kLog), old, 0600);

  auto k = core(cache_);
  ASSERT_TRUE(fault::attemptInstall(*k).outcome);
  k->diagnostics.flush();
  EXPECT_EQ(test::readFile(joinPath(cache_, kRotated)), old);
  std::vector<std::string> steps;
  for (const auto& l : lines(test::readFile(joinPath(cache_, kLog)))) steps.push_back(json::parse(l)["step"]);
  EXPECT_EQ(steps, test::successStepNames());

  // Only the last 1 MiB of the rotated log is read, its partial first line dropped.
  ASSERT_NE(1048576 % line.size(), 0u);
  DiagExportResult res = k->diagnostics.exportBundle(root_.sub("diag.zip"), true);
  EXPECT_EQ(res.eventCount, static_cast<std::int64_t>(1048576 / line.size()) + kEventsPerInstall);
  EXPECT_LE(res.sizeBytes, InstallerDiagnostics::maxBundleStagingBytes);

  // With the rotated name taken by a link, nothing is rotated or written.
  test::TempDir scratch("rot");
  const std::string cache = scratch.sub("cache");
  test::makeDirs(cache, 0700);
  test::writeFile(joinPath(cache, kLog), old, 0600);
  test::writeFile(scratch.sub("elsewhere"), "x", 0600);
  fs::create_symlink(scratch.sub("elsewhere"), joinPath(cache, kRotated));
  const auto before = fault::treeSnapshot(cache);
  auto k2 = core(cache);
  ASSERT_TRUE(fault::attemptInstall(*k2).outcome);
  k2->diagnostics.flush();
  EXPECT_EQ(fault::treeSnapshot(cache), before);
  EXPECT_EQ(test::readFile(scratch.sub("elsewhere")), "x");
}

TEST_F(FileSystemFaultTest, UnwritableExportDestinationFallsBackToThePrivateDirectory) {
  auto k = core(cache_);
  ASSERT_TRUE(fault::attemptInstall(*k).outcome);
  test::writeFile(root_.sub("a-file"), "x");
  test::writeFile(root_.sub("taken.zip"), "keep me");
  struct Case {
    std::string to;
    bool overwrite;
    std::string keptError;  // what is raised when the fallback is unavailable too
  };
  const std::vector<Case> cases = {
      {root_.sub("missing/diag.zip"), true, "无法创建诊断压缩包文件（errno=2）"},
      {root_.sub("missing/diag.zip"), false, "无法创建诊断压缩包文件（errno=2）"},
      {root_.sub("a-file/diag.zip"), true, "无法创建诊断压缩包文件（errno=20）"},
      {root_.sub("taken.zip"), false, "无法创建诊断压缩包文件（errno=17）"},
  };
  const std::string fallback = joinPath(cache_, "diagnostics");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to + (c.overwrite ? " (overwrite)" : ""));
    const auto beforeRoot = test::listDir(root_.path());
    DiagExportResult res = k->diagnostics.exportBundle(c.to, c.overwrite);
    EXPECT_TRUE(res.usedFallback);
    EXPECT_EQ(fs::path(res.url).parent_path().string(), fallback);
    EXPECT_TRUE(fs::is_regular_file(res.url));
    EXPECT_EQ(res.eventCount, kEventsPerInstall);
    EXPECT_EQ(test::listDir(root_.path()), beforeRoot);  // no temporary sibling left
    EXPECT_EQ(test::readFile(root_.sub("taken.zip")), "keep me");

    // With no private directory to fall back to, the first failure is the answer.
    test::TempDir scratch("nofallback");
    fs::create_symlink(cache_, scratch.sub("cache"));
    InstallerDiagnostics unverified(cfg_, scratch.sub("cache"));
    try {
      unverified.exportBundle(c.to, c.overwrite);
      ADD_FAILURE() << "no error";
    } catch (const InstallerError& e) {
      EXPECT_EQ(e.message(), c.keptError);
    }
    EXPECT_EQ(test::listDir(root_.path()), beforeRoot);
  }
}

using fault::SmallTmpfs;

TEST_F(FileSystemFaultTest, FullTemporaryDirectoryFailsTheInstallWithoutDebris) {
  SmallTmpfs tmp(root_.sub("small-tmp"));
  if (!tmp.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  cfg_.tmpDir = root_.sub("small-tmp");

  tmp.fill(0);
  {
    auto k = core(cache_);
    fault::Attempt r = fault::attemptInstall(*k);
    EXPECT_FALSE(r.outcome);
    // The person reads which disk is full; the log keeps the file system's words.
    ASSERT_TRUE(r.installerError) << r.error;
    EXPECT_EQ(r.code, "disk_full");
    EXPECT_EQ(r.error, fault::sentence(ProductError::diskFull, {cfg_.tmpDir}));
    const std::string head = "cannot write file: " + joinPath(cfg_.tmpDir, "qzk-mb-inst-");
    const std::string tail = "/release.tar.gz: No space left on device";
    EXPECT_EQ(r.detail.rfind(head, 0), 0u) << r.detail;
    EXPECT_TRUE(r.detail.size() > tail.size() && r.detail.substr(r.detail.size() - tail.size()) == tail) << r.detail;
    fault::expectEvents(k->diagnostics, {fault::authOk(), fault::downloadOk(served("1.2.0"))});
    EXPECT_EQ(fault::treeSnapshot(addonHome()).size(), 0u);
    EXPECT_EQ(fault::qzkEntries(cfg_.tmpDir), std::vector<std::string>{});

    // Packing in process, the export needs no temporary directory. Where the
    // system's tool packs, the export stages in the same place and fails the
    // same way, cleanly.
    if (!cfg_.zipWithDitto) {
      EXPECT_FALSE(k->diagnostics.exportBundle(root_.sub("diag.zip"), true).usedFallback);
    } else {
      try {
        k->diagnostics.exportBundle(root_.sub("diag.zip"), true);
        ADD_FAILURE() << "exported with a full temporary directory";
      } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::no_space_on_device) << e.what();
      }
      EXPECT_FALSE(fs::exists(root_.sub("diag.zip")));
    }
    EXPECT_EQ(fault::qzkEntries(cfg_.tmpDir), std::vector<std::string>{});
  }

  // Room for the downloads and the script, not for the extracted tree: the
  // working files in whole pages, and one page more.
  const auto pages = [](std::size_t bytes) { return (bytes + 4095) / 4096 * 4096; };
  tmp.empty();
  tmp.fill(pages(static_cast<std::size_t>(served("1.2.0"))) + 3 * 4096 +
           pages(EmbeddedSafeExtract::script.size()) + 4096);
  {
    auto k = core(cache_);
    fault::Attempt r = fault::attemptInstall(*k);
    EXPECT_FALSE(r.outcome);
    EXPECT_EQ(r.error, fault::sentence(DiagErrorCode::mailboxExtractFailed, {"ERROR: File system error while extracting: No space left on device\n"}));
    fault::expectEvents(k->diagnostics, fault::failedIn(InstallStage::Extract, served("1.2.0"), fault::extractFailed()));
    EXPECT_EQ(fault::treeSnapshot(addonHome()).size(), 0u);
    EXPECT_EQ(fault::qzkEntries(cfg_.tmpDir), std::vector<std::string>{});
  }

  // Space again: the next install goes through.
  tmp.empty();
  auto k = core(cache_);
  fault::Attempt r = fault::attemptInstall(*k);
  ASSERT_TRUE(r.outcome) << r.error;
  EXPECT_EQ(installedVersion(), "1.2.0");
  EXPECT_EQ(fault::qzkEntries(cfg_.tmpDir), std::vector<std::string>{});
}

// Between the anti-rollback gate and the install core, `current` is replaced
// by a link to somewhere else. The core switches it to the new release and
// never writes through it.
TEST_F(FileSystemFaultTest, CurrentSwappedForALinkDuringAnInstall) {
  // This run uses the ordinary python3 and gives `current` a real release to be swapped away from.
  ASSERT_TRUE(fault::attemptInstall(*core(cache_)).outcome);
  ASSERT_EQ(installedVersion(), "1.2.0");

  const std::string elsewhere = root_.sub("elsewhere/9.9.9");
  test::writeFile(joinPath(elsewhere, "release.json"), R"({"version": "9.9.9"})");
  // If the core ran the installer found through the swapped link, this script would end the
  // install with an error.
  test::writeFile(joinPath(elsewhere, "installer/entry.py"), "raise SystemExit('must not run')\n");
  const auto elsewhereBefore = fault::treeSnapshot(root_.sub("elsewhere"));

  // Its presence means the swap has happened, so the wrapper does it once per install. The link's
  // target is read from a file beside it, which lets one wrapper serve both cases.
  const std::string marker = root_.sub("swapped");
  const std::string py = root_.sub("python3");
  // On the extraction run (the gate has passed by then), once.
  test::writeFile(py,
                  "#!/bin/sh\n"
                  "case \"$2\" in *safe_extract.py)\n"
                  "  if [ ! -e '" + marker + "' ]; then : > '" + marker + "';\n"
                  "    rm -f \"$HOME/" + fault::kAddonHome + "/current\";\n"
                  "    ln -s \"$(cat '" + marker + ".target')\" \"$HOME/" + fault::kAddonHome + "/current\"; fi;;\n"
                  "esac\n"
                  "exec /usr/bin/python3 \"$@\"\n",
                  0755);
  cfg_.python3 = py;

  const std::pair<const char*, std::string> targets[] = {
      {"link to a directory elsewhere", elsewhere},
      {"dangling link", root_.sub("nowhere/9.9.9")},
  };
  // An upgrade, then a reinstall of the same version.
  svc_->setReleaseVersion("1.3.0");
  const std::string version = "1.3.0";
  for (const auto& [name, target] : targets) {
    SCOPED_TRACE(name);
    // A marker left by the previous case would stop the swap and still satisfy the check that it
    // took place.
    fs::remove(marker);
    test::writeFile(marker + ".target", target);

    auto k = core(cache_);
    fault::Attempt r = fault::attemptInstall(*k);
    // Checked before the outcome, since an install without the swap would succeed and prove
    // nothing.
    ASSERT_TRUE(fs::exists(marker)) << "the swap did not happen";
    ASSERT_TRUE(r.outcome) << r.error;
    fault::expectEvents(k->diagnostics, fullInstall(version));
    const std::string current = joinPath(addonHome(), "current");
    EXPECT_TRUE(fs::is_symlink(current));
    // A tree of the same version that nothing pointed at goes only after
    // the switch, so the new one may carry a counter.
    const std::string tree = fs::read_symlink(current).string();
    const std::string stem = "releases/" + version;
    // The stem "releases/1.3.0" has 14 characters, so a counter starts at index 15.
    // "releases/1.3.0" and "releases/1.3.0-7" pass; "releases/1.3.0-" and "releases/1.3.0-x" do
    // not.
    EXPECT_TRUE(tree == stem || (tree.rfind(stem + "-", 0) == 0 && tree.size() > stem.size() + 1 &&
                                 tree.find_first_not_of("0123456789", stem.size() + 1) == std::string::npos))
        << tree;
    EXPECT_EQ(installedVersion(), version);
    EXPECT_EQ(fault::treeSnapshot(root_.sub("elsewhere")), elsewhereBefore);
    // Writing through the dangling link would have created this directory.
    EXPECT_FALSE(fs::exists(root_.sub("nowhere")));
    const std::string previous = joinPath(addonHome(), "previous");
    // `previous` may be absent, but if it is there it must point into releases/ and not at the
    // foreign target that `current` held for a moment.
    if (fs::is_symlink(previous)) {
      EXPECT_EQ(fs::read_symlink(previous).string().rfind("releases/", 0), 0u) << fs::read_symlink(previous);
    }
  }
}

}  // namespace
}  // namespace ombrel
