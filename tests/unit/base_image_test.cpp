// The base image at its real size: ensureBaseApp streaming tens and hundreds
// of megabytes from a loopback mirror to disk, verified on the fly, resumed
// from a private partial file, through the fake hdiutil / ditto / codesign.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <sys/time.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "core/constants.h"
#include "core/fs_util.h"
#include "core/install_lock.h"
#include "core/process_runner.h"
#include "core/installer_error.h"
#include "diagnostics/installer_diagnostics.h"
#include "pipeline/installer_core.h"
#include "support/https_test_server.h"
#include "support/test_env.h"
#include "support/tmpfs_mount.h"

// GCC 12 at -O3 takes the designated initializers of ImageMirror::Behaviour
// (a struct with a std::string member) in the case tables for uninitialised
// reads: a false positive that would stop a Release build with -Werror.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace ombrel {
namespace {

namespace fs = std::filesystem;
using test::GeneratedImage;
using test::ImageMirror;
using test::listDir;

constexpr std::int64_t kMiB = 1 << 20;
const std::string kBundle = InstallerConstants::baseAppBundleName;
const std::string kFile = InstallerConstants::baseAppFilename();
const std::string kCdnPath = "/downloads/base/" + kFile;
const std::string kGithubPath = "/ombrel/vm-manager/releases/download/v1.7.20/" + kFile;
const std::string kFakeTools = std::string(OMBREL_FIXTURES_DIR) + "/fake_tools";

struct Outcome {
  std::optional<std::string> answer;
  std::optional<std::string> error;
  std::vector<std::string> log;
  std::vector<nlohmann::json> events;
  std::vector<std::pair<std::int64_t, std::int64_t>> progress;
};

// step/status/source/error_code/http_status/bytes_downloaded of each event.
std::string summary(const std::vector<nlohmann::json>& events) {
  std::string s;
  for (const auto& e : events) {
    s += e.at("step").get<std::string>() + "/" + e.at("status").get<std::string>() + "/" +
         e.at("source").get<std::string>() + "/" + e.at("error_code").get<std::string>();
    if (!e.at("http_status").is_null()) s += " http=" + std::to_string(e.at("http_status").get<std::int64_t>());
    if (!e.at("bytes_downloaded").is_null())
      s += " bytes=" + std::to_string(e.at("bytes_downloaded").get<std::int64_t>());
    s += "\n";
  }
  return s;
}

// The events of an image accepted from `source`, then installed.
std::string okEvents(const std::string& source, std::int64_t size, int status = 200) {
  return "base_verify/ok/" + source + "/none http=" + std::to_string(status) + " bytes=" + std::to_string(size) +
         "\nbase_install/ok/local/none\n";
}

// A small tmpfs mounted over `dir` for as long as it lives (root only):
// another file system than the rest of the test's root, and one that fills.
class SmallDisk {
 public:
  SmallDisk(std::string dir, const std::string& size) : dir_(std::move(dir)) {
    fs::create_directories(dir_);
    if (::geteuid() != 0) {
      why_ = "mounting a small file system needs root";
      return;
    }
    if (!test::mountTmpfs(dir_, "size=" + size + ",mode=0700")) {
      why_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallDisk() {
    if (mounted_) test::detachMount(dir_);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  bool grow(const std::string& size) {
    return test::mountTmpfs(dir_, "size=" + size, false, true);
  }

 private:
  std::string dir_;
  std::string why_;
  bool mounted_ = false;
};

class BaseImageTest : public ::testing::Test {
 protected:
  void start(std::int64_t size) {
    mirror_.reset();  // it serves the old image until it is gone
    root_ = std::make_unique<test::TempDir>("baseimage");
    image_ = std::make_unique<GeneratedImage>(size);
    pki_ = test::sharedTestPki();
    mirror_ = std::make_unique<ImageMirror>(pki_, *image_);
    cfg_ = test::httpsTestConfig(pki_, test::rootedConfig(root_->path()));
    cfg_.apiBase = "https://dist.test";
    cfg_.mirrorReleasePrefix = "https://mirror.test/ombrel/vm-manager/releases/download/v";
    cfg_.connectTo = {mirror_->connectTo("dist.test"), mirror_->connectTo("mirror.test")};
    cfg_.machineOverride = "arm64";
    cfg_.hdiutil = kFakeTools + "/hdiutil";
    cfg_.ditto = kFakeTools + "/ditto";
    cfg_.codesign = kFakeTools + "/codesign";
    cfg_.dataTimeoutSeconds = 2;
    cfg_.baseAppSize = size;
    cfg_.baseAppSha256 = image_->sha256Hex();
    const std::string state = root_->sub("home/.fake-tools");
    fs::create_directories(state);
    fs::copy(kFakeTools + "/volume", state + "/volume", fs::copy_options::recursive);
    cacheDir_ = root_->sub("cache");
  }

  void TearDown() override {
    if (!root_) return;
    for (const auto& name : listDir(cfg_.tmpDir))
      EXPECT_EQ(name.rfind("qzk-base-", 0), std::string::npos) << name;
    for (const auto& name : listDir(cfg_.systemApplicationsDir))
      EXPECT_EQ(name.rfind(".qzk-base-stage-", 0), std::string::npos) << name;
  }

  // `onBytes` sees each progress report on the downloading thread.
  Outcome run(const std::function<void(std::int64_t)>& onBytes = {}) {
    Outcome r;
    InstallerCore core(cfg_, cacheDir_);
    InstallObserver observer;
    observer.log = [&](const std::string& line) { r.log.push_back(line); };
    observer.bytes = [&](std::int64_t got, std::int64_t of) {
      r.progress.emplace_back(got, of);
      if (onBytes) onBytes(got);
    };
    try {
      r.answer = core.ensureBaseApp(observer);
    } catch (const InstallerError& e) {
      r.error = e.message();
    }
    core.diagnostics.flush();
    r.events = core.diagnostics.memoryEventsSnapshot();
    return r;
  }

  // run() on a thread of its own; answers once the partial file holds
  // `bytes` (or the run ended first), with the run's outcome to come.
  std::future<Outcome> runUntilPartialHolds(std::int64_t bytes) {
    std::future<Outcome> outcome = std::async(std::launch::async, [this] { return run(); });
    while (fileSize(partialPath()) < bytes &&
           outcome.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) {
    }
    return outcome;
  }
  std::vector<std::string> baseWorkDirs() const {
    std::vector<std::string> out;
    for (const auto& name : listDir(cfg_.tmpDir))
      if (name.rfind("qzk-base", 0) == 0) out.push_back(name);
    return out;
  }

  std::string partialPath() const { return cacheDir_ + "/base-image-" + cfg_.baseAppSha256 + ".partial"; }
  std::int64_t fileSize(const std::string& p) const {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
  }
  std::string target() const { return cfg_.systemApplicationsDir + "/" + kBundle; }
  std::int64_t size() const { return image_->size(); }
  std::string ok(const std::string& source, int status = 200) const { return okEvents(source, size(), status); }
  std::string net(const std::string& source) const {
    return "base_download/fallback/" + source + "/base_network_error\n";
  }

  std::unique_ptr<test::TempDir> root_;
  std::unique_ptr<GeneratedImage> image_;
  pki::LocalPki pki_;
  std::unique_ptr<ImageMirror> mirror_;
  InstallerConfig cfg_;
  std::string cacheDir_;
};

// Images far over the in-memory cap install, streamed, with progress against
// the pinned size; nothing of the download is left anywhere.
TEST_F(BaseImageTest, LargeImagesInstall) {
  for (std::int64_t size : {64 * kMiB, 512 * kMiB + 3}) {
    SCOPED_TRACE(size);
    start(size);
    mirror_->serve(kCdnPath, {});
    const Outcome r = run();
    ASSERT_FALSE(r.error) << *r.error;
    EXPECT_EQ(r.answer, target());
    EXPECT_EQ(summary(r.events), ok("cdn"));
    EXPECT_EQ(r.log, (std::vector<std::string>{"正在下载开源底座 Ombrel VM Manager v1.7.20...",
                                               "开源底座 DMG SHA-256 校验通过。", "已安装开源底座至 " + target()}));
    ASSERT_FALSE(r.progress.empty());
    EXPECT_EQ(r.progress.back(), std::make_pair(size, size));
    for (size_t i = 1; i < r.progress.size(); ++i) {
      EXPECT_GE(r.progress[i].first, r.progress[i - 1].first);
      EXPECT_EQ(r.progress[i].second, size);
    }
    EXPECT_EQ(fileSize(partialPath()), -1);
    EXPECT_EQ(mirror_->requests().size(), 1u);
    TearDown();
  }
}

// Wrong answers from the first mirror at real size; the second serves the image.
TEST_F(BaseImageTest, WrongLargeAnswersFallBackAndLeaveNoPartialFile) {
  const std::int64_t n = 64 * kMiB;
  struct Case {
    const char* name;
    ImageMirror::Behaviour first;
    std::string events;  // of the first attempt
    int secondStatus = 200;
  };
  const std::string over = "base_download/fallback/cdn/base_network_error\n";
  const std::vector<Case> cases = {
      {"one byte more, announced", {.extraBytes = 1}, over, 200},
      {"one byte more, chunked", {.chunked = true, .extraBytes = 1}, over, 200},
      {"one byte short", {}, "", 200},  // arranged below
      // What arrived before the stall is kept and the second mirror asked for the rest.
      {"stall mid-stream", {.stallAt = n / 2}, over, 206},
      {"one byte corrupted", {.flipAt = n - 5},
       "base_verify/fallback/cdn/base_sha256_mismatch http=200 bytes=" + std::to_string(n) + "\n", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(n);
    std::string firstEvents = c.events;
    if (std::string(c.name) == "one byte short") {
      // A shorter image under the same pin: a complete answer of the wrong size.
      GeneratedImage shorter(n - 1);
      ImageMirror other(pki_, shorter);
      other.serve(kCdnPath, {});
      cfg_.connectTo[0] = other.connectTo("dist.test");
      mirror_->serve(kGithubPath, {});
      const Outcome r = run();
      ASSERT_FALSE(r.error) << *r.error;
      EXPECT_EQ(summary(r.events), "base_verify/fallback/cdn/base_size_mismatch http=200 bytes=" +
                                       std::to_string(n - 1) + "\n" + ok("github"));
      EXPECT_EQ(fileSize(partialPath()), -1);
      TearDown();
      continue;
    }
    mirror_->serve(kCdnPath, c.first);
    mirror_->serve(kGithubPath, {});
    const Outcome r = run();
    ASSERT_FALSE(r.error) << *r.error;
    EXPECT_EQ(r.answer, target());
    EXPECT_EQ(summary(r.events), firstEvents + ok("github", c.secondStatus));
    EXPECT_EQ(fileSize(partialPath()), -1);
    const auto reqs = mirror_->requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].path, kGithubPath);
    EXPECT_EQ(reqs[1].range, c.secondStatus == 206 ? "bytes=" + std::to_string(n / 2) + "-" : "");
    TearDown();
  }
}

// The in-memory cap still rules small pins: a body over 20 MiB is a network
// failure, a wrong length under it a size mismatch (no resume at that size
// either: the failure is the mirror's, not the network's).
TEST_F(BaseImageTest, TwentyMiBBoundaryKeepsItsEvents) {
  const std::int64_t cap = InstallerConstants::maxTarBytes;
  start(cap);
  mirror_->serve(kCdnPath, {.extraBytes = 1});
  mirror_->serve(kGithubPath, {.chunked = true, .extraBytes = 1});
  Outcome r = run();
  EXPECT_TRUE(r.error);
  EXPECT_EQ(summary(r.events), net("cdn") + net("github") + "base_download/error/local/base_all_mirrors_failed\n");
  EXPECT_EQ(fileSize(partialPath()), -1);
  TearDown();

  // Pinned under the cap: a longer body up to the cap is read and judged by size.
  start(cap - 10);
  mirror_->serve(kCdnPath, {.extraBytes = 10});
  mirror_->serve(kGithubPath, {});
  r = run();
  ASSERT_FALSE(r.error) << *r.error;
  EXPECT_EQ(summary(r.events), "base_verify/fallback/cdn/base_size_mismatch http=200 bytes=" +
                                   std::to_string(cap) + "\n" + ok("github"));
}

// Interrupted, then resumed by the next run from where it stopped.
TEST_F(BaseImageTest, InterruptedDownloadResumesWithARangeRequest) {
  const std::int64_t n = 64 * kMiB;
  const std::int64_t cut = n * 6 / 10;
  start(n);
  mirror_->serve(kCdnPath, {.dropAt = cut});
  mirror_->serve(kGithubPath, {.status = 503});
  Outcome r = run();
  ASSERT_TRUE(r.error);
  EXPECT_EQ(summary(r.events), net("cdn") + "base_download/fallback/github/base_http_error http=503\n" +
                                   "base_download/error/local/base_all_mirrors_failed\n");
  // Kept privately, named after the pinned digest, holding what arrived.
  struct stat st;
  ASSERT_EQ(::lstat(partialPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, cut);
  // The second mirror was asked for the rest too.
  auto reqs = mirror_->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].range, "");
  EXPECT_EQ(reqs[1].range, "bytes=" + std::to_string(cut) + "-");

  mirror_->serve(kCdnPath, {});
  r = run();
  ASSERT_FALSE(r.error) << *r.error;
  EXPECT_EQ(r.answer, target());
  EXPECT_EQ(summary(r.events), ok("cdn", 206));
  reqs = mirror_->requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[2].range, "bytes=" + std::to_string(cut) + "-");
  EXPECT_EQ(fileSize(partialPath()), -1);
  // Progress counts the resumed bytes from where the file stood.
  ASSERT_FALSE(r.progress.empty());
  EXPECT_GE(r.progress.front().first, cut);
  EXPECT_EQ(r.progress.back(), std::make_pair(n, n));
}

// Any answer to a Range request but a matching 206 starts over; so does a
// partial file that is too long or too old; a resumed image that fails its
// digest loses the partial file and is fetched whole again.
TEST_F(BaseImageTest, ResumeOnlyFromAMatchingPartialAnswer) {
  const std::int64_t n = 24 * kMiB;
  const std::int64_t have = 10 * kMiB;
  struct Case {
    const char* name;
    ImageMirror::Behaviour cdn;
    std::int64_t partialSize;
    bool stale;
    bool corruptPartial;
    std::vector<std::string> ranges;  // what the mirror saw
    std::string events;
  };
  const std::string range = "bytes=" + std::to_string(have) + "-";
  const std::vector<Case> cases = {
      {"mirror ignores Range", {.ignoreRange = true}, have, false, false, {range}, okEvents("cdn", n)},
      {"wrong Content-Range",
       {.contentRange = "bytes 0-" + std::to_string(n - 1) + "/" + std::to_string(n)},
       have,
       false,
       false,
       {range, ""},
       okEvents("cdn", n)},
      {"Content-Range of another size",
       {.contentRange = "bytes " + std::to_string(have) + "-" + std::to_string(n) + "/" + std::to_string(n + 1)},
       have,
       false,
       false,
       {range, ""},
       okEvents("cdn", n)},
      {"partial longer than the image", {}, n + 1, false, false, {""}, okEvents("cdn", n)},
      // Complete: verified again and used without a request, or dropped when damaged.
      {"partial as long as the image", {}, n, false, false, {}, "base_verify/ok/local/none bytes=" + std::to_string(n) + "\nbase_install/ok/local/none\n"},
      {"complete partial with wrong bytes",
       {},
       n,
       false,
       true,
       {""},
       "base_verify/fallback/local/base_sha256_mismatch bytes=" + std::to_string(n) + "\n" + okEvents("cdn", n)},
      {"partial older than a day", {}, have, true, false, {""}, okEvents("cdn", n)},
      // The kept bytes are the suspects, not the mirror: reported as local,
      // then the same mirror is asked for the whole image.
      {"partial with wrong bytes",
       {},
       have,
       false,
       true,
       {range, ""},
       "base_verify/fallback/local/base_sha256_mismatch http=206 bytes=" + std::to_string(n) + "\n" +
           okEvents("cdn", n)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(n);
    fs::create_directories(cacheDir_);
    ::chmod(cacheDir_.c_str(), 0700);
    {
      const std::int64_t len = std::min(c.partialSize, n);
      std::string bytes = image_->bytes(0, static_cast<size_t>(len));
      bytes.resize(static_cast<size_t>(c.partialSize), 'z');
      if (c.corruptPartial) bytes[100] ^= 0x01;
      test::writeFile(partialPath(), bytes, 0600);
    }
    if (c.stale) {
      const timeval old[2] = {{::time(nullptr) - 2 * 86400, 0}, {::time(nullptr) - 2 * 86400, 0}};
      ASSERT_EQ(::utimes(partialPath().c_str(), old), 0);
    }
    mirror_->serve(kCdnPath, c.cdn);
    const Outcome r = run();
    EXPECT_EQ(summary(r.events), c.events);
    std::vector<std::string> ranges;
    for (const auto& q : mirror_->requests())
      if (q.path == kCdnPath) ranges.push_back(q.range);
    EXPECT_EQ(ranges, c.ranges);
    EXPECT_EQ(fileSize(partialPath()), -1);
    TearDown();
  }
}

// Something other than our own regular file under the partial name is never
// used or touched: the download goes straight to the work directory.
TEST_F(BaseImageTest, ForeignPartialNameIsLeftAlone) {
  const std::int64_t n = 2 * kMiB;
  start(n);
  fs::create_directories(cacheDir_);
  ::chmod(cacheDir_.c_str(), 0700);
  const std::string elsewhere = root_->sub("elsewhere");
  test::writeFile(elsewhere, "not yours", 0644);
  fs::create_symlink(elsewhere, partialPath());
  mirror_->serve(kCdnPath, {});
  const Outcome r = run();
  ASSERT_FALSE(r.error) << *r.error;
  EXPECT_EQ(summary(r.events), ok("cdn"));
  EXPECT_TRUE(fs::is_symlink(partialPath()));
  EXPECT_EQ(test::readFile(elsewhere), "not yours");
  ASSERT_EQ(mirror_->requests().size(), 1u);
  EXPECT_EQ(mirror_->requests()[0].range, "");
  fs::remove(partialPath());
}

// The work folder is leased while the download runs: a sweep leaves it, the
// front ends' signal path (removeLeasedWorkDirs) takes it at once, a killed
// run's is swept by the next run, and what arrived stays in the partial file
// for that run to resume. Neighbours that merely share the prefix stay.
TEST_F(BaseImageTest, WorkFolderIsLeasedRemovedOnSignalsAndSweptNextRun) {
  const std::int64_t n = 8 * kMiB;
  const std::int64_t stall = n / 2;
  start(n);
  const std::string killed = joinPath(cfg_.tmpDir, "qzk-base-" + newUuidUpper());
  test::writeFile(joinPath(killed, kFile), std::string(1 << 20, 'k'), 0600);
  const std::vector<std::string> neighbours = {"qzk-base-x", "qzk-basefoo", "qzk-base-stage-" + newUuidUpper()};
  for (const auto& name : neighbours) test::makeDirs(joinPath(cfg_.tmpDir, name), 0700);

  mirror_->serve(kCdnPath, {.stallAt = stall});
  mirror_->serve(kGithubPath, {.status = 503});
  std::future<Outcome> running = runUntilPartialHolds(stall);
  const std::vector<std::string> live = baseWorkDirs();
  ASSERT_EQ(live.size(), 1 + neighbours.size()) << "the killed run's folder is swept before the download";
  EXPECT_FALSE(fs::exists(killed));
  EXPECT_EQ(sweepStaleWorkDirs(cfg_.tmpDir, "qzk-base"), 0) << "a live download's folder is not debris";
  removeLeasedWorkDirs();
  std::vector<std::string> left = baseWorkDirs();
  std::sort(left.begin(), left.end());
  std::vector<std::string> want = neighbours;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(left, want);

  Outcome r = running.get();
  EXPECT_TRUE(r.error);
  EXPECT_EQ(fileSize(partialPath()), stall);
  for (const auto& name : neighbours) fs::remove(joinPath(cfg_.tmpDir, name));

  mirror_->serve(kCdnPath, {});
  r = run();
  ASSERT_FALSE(r.error) << *r.error;
  EXPECT_EQ(summary(r.events), ok("cdn", 206));
  EXPECT_EQ(mirror_->requests().back().range, "bytes=" + std::to_string(stall) + "-");
}

// The work folder on another, small file system: the verified image cannot
// be moved there, so it is kept under its final name in the cache directory
// and mounted from there. A failure after verification keeps it; the next run
// uses it without a request and removes it once installed.
TEST_F(BaseImageTest, VerifiedImageIsKeptWhenItCannotBeMovedToTheWorkFolder) {
  const std::int64_t n = 8 * kMiB;
  start(n);
  SmallDisk tmp(cfg_.tmpDir, "2m");
  if (!tmp.mounted()) GTEST_SKIP() << tmp.why();
  const std::string codesignMode = root_->sub("home/.fake-tools/codesign.mode");
  test::writeFile(codesignMode, "fail");
  mirror_->serve(kCdnPath, {});
  Outcome r = run();
  EXPECT_EQ(r.error, "开源底座代码签名完整性校验失败");
  EXPECT_EQ(summary(r.events), "base_verify/ok/cdn/none http=200 bytes=" + std::to_string(n) +
                                   "\nbase_install/error/local/base_codesign_failed\n");
  const std::string kept = cacheDir_ + "/" + kFile;
  EXPECT_EQ(fileSize(kept), n);
  EXPECT_EQ(fileSize(partialPath()), -1);
  EXPECT_EQ(baseWorkDirs(), std::vector<std::string>{});

  fs::remove(codesignMode);
  r = run();
  ASSERT_FALSE(r.error) << *r.error;
  EXPECT_EQ(summary(r.events), "base_verify/ok/local/none bytes=" + std::to_string(n) + "\nbase_install/ok/local/none\n");
  EXPECT_EQ(mirror_->requests().size(), 1u) << "nothing downloaded again";
  EXPECT_EQ(fileSize(kept), -1);
  EXPECT_EQ(baseWorkDirs(), std::vector<std::string>{});
}

// A full disk ends the call with the folder named (no mirror can help, and
// none is blamed); what arrived stays in the partial file and the run after
// space is freed resumes it. Without a usable partial file the image goes to
// the work folder, whose disk is then the one named.
TEST_F(BaseImageTest, FullDiskIsNamedAndWhatArrivedIsKept) {
  const std::int64_t n = 8 * kMiB;
  for (bool cacheFull : {true, false}) {
    SCOPED_TRACE(cacheFull ? "cache directory full" : "temporary directory full");
    start(n);
    SmallDisk disk(cacheFull ? cacheDir_ : cfg_.tmpDir, "2m");
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    if (!cacheFull) {
      fs::create_directories(cacheDir_);
      ::chmod(cacheDir_.c_str(), 0700);
      fs::create_symlink("/nonexistent", partialPath());
    }
    mirror_->serve(kCdnPath, {});
    mirror_->serve(kGithubPath, {});
    Outcome r = run();
    EXPECT_EQ(r.error, "磁盘空间不足：" + (cacheFull ? cacheDir_ : cfg_.tmpDir));
    ASSERT_EQ(r.events.size(), 1u) << summary(r.events);
    EXPECT_EQ(summary(r.events).rfind("base_download/error/local/io_error bytes=", 0), 0u) << summary(r.events);
    EXPECT_EQ(r.events[0].at("expected_bytes"), n);
    for (const auto& line : r.log) EXPECT_EQ(line.find("镜像"), std::string::npos) << line;
    EXPECT_EQ(mirror_->requests().size(), 1u);
    EXPECT_EQ(baseWorkDirs(), std::vector<std::string>{});
    if (cacheFull) {
      const std::int64_t kept = fileSize(partialPath());
      EXPECT_GT(kept, 0);
      ASSERT_TRUE(disk.grow("64m"));
      r = run();
      ASSERT_FALSE(r.error) << *r.error;
      EXPECT_EQ(summary(r.events), ok("cdn", 206));
      EXPECT_EQ(mirror_->requests().back().range, "bytes=" + std::to_string(kept) + "-");
    } else {
      fs::remove(partialPath());
    }
  }
}

// A signal mid-download (the front end requests its token) ends the transfer
// at once, without trying the next mirror: no work folder is left, what
// arrived stays for the next run, which resumes it.
TEST_F(BaseImageTest, CancelledDownloadLeavesNothingInTmpAndResumes) {
  const std::int64_t n = 8 * kMiB;
  const std::int64_t stall = n / 4;
  start(n);
  cfg_.dataTimeoutSeconds = 120;  // only the cancellation can end the stall
  mirror_->serve(kCdnPath, {.stallAt = stall});
  mirror_->serve(kGithubPath, {});
  CancelToken token;
  setProcessCancelToken(&token);
  std::future<Outcome> running = runUntilPartialHolds(stall);
  token.request(SIGTERM);
  Outcome r = running.get();
  setProcessCancelToken(nullptr);
  EXPECT_EQ(r.error, "操作已取消");
  EXPECT_EQ(summary(r.events), "");
  EXPECT_EQ(mirror_->requests().size(), 1u) << "no other mirror after a cancellation";
  EXPECT_EQ(baseWorkDirs(), std::vector<std::string>{});
  EXPECT_EQ(fileSize(partialPath()), stall);

  mirror_->serve(kCdnPath, {});
  r = run();
  ASSERT_FALSE(r.error) << *r.error;
  EXPECT_EQ(summary(r.events), ok("cdn", 206));
  EXPECT_EQ(mirror_->requests().back().range, "bytes=" + std::to_string(stall) + "-");
}

// The whole-transfer bound of the image grows with its size (the floor rate
// scaled up here so the suite stays fast, the fixed bound scaled down): a
// mirror that keeps sending completes past the fixed bound, one slower than
// the floor still ends, and so does a stall, in the idle bound. A time-out
// says so with the bytes received, never that the mirror is unreachable.
TEST_F(BaseImageTest, SlowSteadyImageIsNotCutAndTimeOutsNameTheBytes) {
  const std::int64_t n = 2 * kMiB;
  struct Case {
    const char* name;
    ImageMirror::Behaviour cdn;
    double floorRate;
    const char* received;  // MiB in the time-out's text; nullptr: completes
  };
  const std::vector<Case> cases = {
      {"steady, slower than the fixed bound allows", {.bytesPerSecond = 512 * 1024}, 256 * 1024, nullptr},
      {"steady, slower than the floor rate", {.bytesPerSecond = 256 * 1024}, 1024 * 1024, ""},
      {"stalled", {.stallAt = kMiB}, 64 * 1024, "1.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(n);
    cfg_.transferTimeoutSeconds = 1;
    cfg_.dataTimeoutSeconds = 1;
    cfg_.baseImageFloorBytesPerSecond = c.floorRate;
    mirror_->serve(kCdnPath, c.cdn);
    mirror_->serve(kGithubPath, {.status = 503});
    const Outcome r = run();
    if (!c.received) {
      ASSERT_FALSE(r.error) << *r.error;
      EXPECT_EQ(summary(r.events), ok("cdn"));
      TearDown();
      continue;
    }
    ASSERT_TRUE(r.error);
    EXPECT_EQ(summary(r.events), net("cdn") + "base_download/fallback/github/base_http_error http=503\n" +
                                     "base_download/error/local/base_all_mirrors_failed\n");
    ASSERT_GE(r.log.size(), 2u);
    const std::string& line = r.log[1];
    const std::string head = "下载超时（已接收 ", tail = " / 2.0 MiB），切换备用镜像...";
    ASSERT_EQ(line.rfind(head, 0), 0u) << line;
    ASSERT_GT(line.size(), head.size() + tail.size());
    EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << line;
    const std::string got = line.substr(head.size(), line.size() - head.size() - tail.size());
    if (*c.received) {
      EXPECT_EQ(got, c.received);
    }
    EXPECT_GT(std::stod(got), 0.0);
    EXPECT_LT(std::stod(got), 2.0);
    EXPECT_EQ(r.error, "无法从任何官方镜像下载开源底座 DMG（主镜像：下载超时（已接收 " + got +
                           " / 2.0 MiB）；备用镜像：HTTP 503）");
    for (const auto& l : r.log) EXPECT_EQ(l.find("不可达"), std::string::npos) << l;
    fs::remove(partialPath());
    TearDown();
  }
}

// The cap is on the image: the bytes of a resumed partial file count with
// the rest, so a rest one byte too long is refused (announced or counted),
// whatever the Content-Range claims; the next mirror starts over.
TEST_F(BaseImageTest, CapCountsTheResumedPartialFile) {
  const std::int64_t n = 24 * kMiB;  // over the in-memory cap: the pin is the cap
  const std::int64_t have = 10 * kMiB;
  const std::string rest = "bytes " + std::to_string(have) + "-" + std::to_string(n - 1) + "/" + std::to_string(n);
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "counted" : "announced");
    start(n);
    fs::create_directories(cacheDir_);
    ::chmod(cacheDir_.c_str(), 0700);
    test::writeFile(partialPath(), image_->bytes(0, static_cast<size_t>(have)), 0600);
    // Announced: refused at the head, so a body that stalls is never waited for.
    mirror_->serve(kCdnPath, {.chunked = chunked, .extraBytes = 1, .stallAt = chunked ? -1 : have + kMiB,
                              .contentRange = rest});
    mirror_->serve(kGithubPath, {});
    const Outcome r = run();
    ASSERT_FALSE(r.error) << *r.error;
    EXPECT_EQ(summary(r.events), net("cdn") + ok("github"));
    ASSERT_GE(r.log.size(), 2u);
    EXPECT_EQ(r.log[1], "镜像返回内容过长（超过 " + std::to_string(n) + " 字节），自动切换备用镜像...");
    const auto reqs = mirror_->requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].range, "bytes=" + std::to_string(have) + "-");
    EXPECT_EQ(reqs[1].range, "") << "the refused partial file is gone";
    TearDown();
  }
}

// The sweep runs under the install lock, as the install's own does: while
// another install holds it, a killed run's folder waits for a later run.
TEST_F(BaseImageTest, StaleWorkFolderIsSweptOnlyUnderTheInstallLock) {
  start(kMiB);
  const std::string stale = joinPath(cfg_.tmpDir, "qzk-base-" + newUuidUpper());
  test::makeDirs(stale, 0700);
  const std::string lockDir = InstallerDiagnostics::defaultCacheDir(cfg_.homeDir);
  ASSERT_TRUE(InstallerDiagnostics::ensureVerifiedPrivateDir(lockDir));
  mirror_->serve(kCdnPath, {});
  {
    FileLock other(joinPath(lockDir, "install.lock"));
    ASSERT_TRUE(other.tryLock());
    const Outcome r = run();
    ASSERT_FALSE(r.error) << *r.error;
    EXPECT_TRUE(fs::exists(stale)) << "swept without the lock";
  }
  fs::remove_all(target());
  const Outcome r = run();
  ASSERT_FALSE(r.error) << *r.error;
  EXPECT_FALSE(fs::exists(stale));
}

}  // namespace
}  // namespace ombrel
