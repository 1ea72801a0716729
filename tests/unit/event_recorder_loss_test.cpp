// Events that cannot reach the disk log: a full file system, another process
// holding the log lock, a burst beyond the pending bound. None may leave a
// cut line behind; events the log cannot take yet wait in memory and go
// first once it can, and every event lost is counted in the loss note of the
// next append (and in an export taken before it).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/process_runner.h"
#include "diagnostics/installer_diagnostics.h"
#include "support/test_env.h"
#include "support/tmpfs_mount.h"

using nlohmann::json;
using namespace ombrel;
using namespace ombrel::test;

namespace {

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

bool isLossNote(const json& ev) {
  return ev["step"] == "diag_export" && ev["status"] == "error" && ev["source"] == "local" &&
         ev["expected_bytes"].is_number_integer();
}

// The log read back: every line must be a whole event of the recorder's own
// form (a cut line fails to parse). Loss notes are summed apart.
struct LogView {
  std::vector<std::int64_t> durations;  // of the ordinary events, in file order
  std::int64_t noted = 0;               // events the loss notes count
  std::vector<std::string> noteCodes;
  std::vector<std::size_t> notePositions;  // index into `durations` each note precedes
};

LogView readLog(const std::string& path) {
  const std::string text = readFile(path);
  LogView v;
  EXPECT_TRUE(text.empty() || text.back() == '\n') << "the log ends inside a line";
  for (const auto& l : lines(text)) {
    const json ev = json::parse(l, nullptr, false);
    EXPECT_TRUE(ev.is_object() && ev.size() == 10 &&
                InstallerDiagnostics::sanitizeEventDict(ev) == ev)
        << "not a whole event line: " << l;
    if (!ev.is_object() || ev.size() != 10) continue;
    if (isLossNote(ev)) {
      v.noted += ev["expected_bytes"].get<std::int64_t>();
      v.noteCodes.push_back(ev["error_code"].get<std::string>());
      v.notePositions.push_back(v.durations.size());
    } else {
      v.durations.push_back(ev["duration_ms"].get<std::int64_t>());
    }
  }
  return v;
}

void recordMarked(InstallerDiagnostics& d, std::int64_t marker) {
  d.record(DiagStep::mailboxDownload, DiagStatus::ok, DiagSource::api,
           DiagFields{.httpStatus = 200, .bytesDownloaded = 4096, .durationMs = marker});
}

// A small tmpfs, unmounted when the object goes. Needs the right to mount.
class SmallTmpfs {
 public:
  SmallTmpfs(const std::string& dir, const std::string& size) : dir_(dir) {
    makeDirs(dir, 0700);
    const std::string opts = "size=" + size + ",mode=0700";
    mounted_ = test::mountTmpfs(dir, opts, true);
    error_ = errno;
  }
  ~SmallTmpfs() {
    if (mounted_) test::detachMount(dir_);
  }
  bool mounted() const { return mounted_; }
  int error() const { return error_; }
  bool resize(const std::string& size) {
    const std::string opts = "size=" + size;
    return test::mountTmpfs(dir_, opts, true, true);
  }

 private:
  std::string dir_;
  bool mounted_ = false;
  int error_ = 0;
};

// Holds the cache directory's log lock the way another recording process does.
class ForeignLockHolder {
 public:
  explicit ForeignLockHolder(const std::string& cache) {
    fd_ = ::open(cache.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    locked_ = fd_ >= 0 && ::flock(fd_, LOCK_EX) == 0;
  }
  ~ForeignLockHolder() { release(); }
  bool locked() const { return locked_; }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool locked_ = false;
};

// The event file of an exported bundle.
std::string exportedEvents(const InstallerConfig& cfg, InstallerDiagnostics& d,
                           const std::string& zip) {
  const DiagExportResult r = d.exportBundle(zip, false);
  EXPECT_FALSE(r.usedFallback);
  ProcessResult u = runProcess(cfg.unzipTool, {"-p", zip, "installer-diagnostics.jsonl"});
  EXPECT_EQ(u.status, 0) << u.err;
  return u.out;
}

TEST(RecorderLoss, FullFileSystemLeavesNoCutLineAndTheEventsFollowWhenSpaceReturns) {
  TempDir tmp("recfull");
  const InstallerConfig cfg = rootedConfig(tmp.path());
  SmallTmpfs fs(tmp.sub("small"), "64k");
  if (!fs.mounted())
    GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(fs.error()) << ")";
  const std::string cache = tmp.sub("small/cache");
  const std::string log = cache + "/installer-diagnostics.jsonl";

  // About 230 bytes a line, so the disk runs out in the middle of one.
  constexpr int kFirstRun = 600;
  {
    InstallerDiagnostics d(cfg, cache);
    for (int i = 0; i < kFirstRun; ++i) recordMarked(d, i);
    d.flush();
    const LogView full = readLog(log);
    const auto kept = static_cast<std::int64_t>(full.durations.size());
    ASSERT_GT(kept, 100) << "the file system filled up too early to show anything";
    ASSERT_LT(kept, kFirstRun) << "the file system never filled up";
    EXPECT_EQ(full.noted, 0);
    for (std::int64_t i = 0; i < kept; ++i)
      ASSERT_EQ(full.durations[static_cast<std::size_t>(i)], i) << "whole events in order";

    // While the disk is still full, an export (delivered elsewhere) holds
    // every event: the log's, then those waiting in memory.
    const auto exported = lines(exportedEvents(cfg, d, tmp.sub("while-full.zip")));
    ASSERT_EQ(exported.size(), static_cast<std::size_t>(kFirstRun));
    for (int i = 0; i < kFirstRun; ++i)
      EXPECT_EQ(json::parse(exported[static_cast<std::size_t>(i)])["duration_ms"], i);

    // Space returns: the next append writes the waiting events first.
    ASSERT_TRUE(fs.resize("2m"));
    recordMarked(d, 100000);
    d.flush();
    const LogView after = readLog(log);
    ASSERT_EQ(after.durations.size(), static_cast<std::size_t>(kFirstRun) + 1);
    for (int i = 0; i < kFirstRun; ++i) EXPECT_EQ(after.durations[static_cast<std::size_t>(i)], i);
    EXPECT_EQ(after.durations.back(), 100000);
    EXPECT_EQ(after.noted, 0);
  }

  // The next run on a healthy disk loses nothing and notes nothing new.
  const LogView before = readLog(log);
  {
    InstallerDiagnostics next(cfg, cache);
    for (int i = 0; i < 50; ++i) recordMarked(next, 200000 + i);
  }
  const LogView last = readLog(log);
  ASSERT_EQ(last.durations.size(), before.durations.size() + 50);
  for (int i = 0; i < 50; ++i)
    EXPECT_EQ(last.durations[before.durations.size() + static_cast<std::size_t>(i)], 200000 + i);
  EXPECT_EQ(last.noted, before.noted);
}

TEST(RecorderLoss, LockHeldByAnotherProcessPastTheWaitKeepsTheEventsForWhenItIsFree) {
  TempDir tmp("reclock");
  const InstallerConfig cfg = rootedConfig(tmp.path());
  const std::string cache = tmp.sub("cache");
  makeDirs(cache, 0700);
  InstallerDiagnostics d(cfg, cache);
  ForeignLockHolder holder(cache);
  ASSERT_TRUE(holder.locked());
  for (int i = 0; i < 3; ++i) recordMarked(d, i);
  d.flush();  // the run's one bounded wait, then the batch waits in memory
  EXPECT_EQ(d.memoryEventsSnapshot().size(), 3u) << "the events stay in memory";
  holder.release();

  recordMarked(d, 7);
  d.flush();
  const LogView v = readLog(cache + "/installer-diagnostics.jsonl");
  EXPECT_EQ(v.durations, (std::vector<std::int64_t>{0, 1, 2, 7}));
  EXPECT_EQ(v.noted, 0);
}

TEST(RecorderLoss, BurstBeyondThePendingBoundKeepsTheNewestAndCountsTheRest) {
  TempDir tmp("recburst");
  const InstallerConfig cfg = rootedConfig(tmp.path());
  const std::string cache = tmp.sub("cache");
  const std::string log = cache + "/installer-diagnostics.jsonl";
  const std::string rotated = log + ".1";
  makeDirs(cache, 0700);
  constexpr auto kBound = static_cast<std::int64_t>(InstallerDiagnostics::maxPendingEvents);
  constexpr std::int64_t kBurst = 5 * kBound;

  // What is written spans many rotations: a harvester keeps moving the log
  // files aside (each event is one write into the file the recorder opened),
  // so rotation discards nothing and every written event can be counted.
  std::vector<std::string> harvested;
  std::atomic<bool> harvesting{true};
  std::thread harvester([&] {
    int n = 0;
    const auto harvest = [&](const std::string& from) {
      const std::string to = tmp.sub("harvest-" + std::to_string(n++));
      if (::rename(from.c_str(), to.c_str()) == 0) harvested.push_back(to);
    };
    while (harvesting.load()) {
      harvest(rotated);
      harvest(log);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  {
    InstallerDiagnostics d(cfg, cache);
    // With the lock held elsewhere the queue cannot take anything off the
    // pending list while the burst runs: it must overflow.
    ForeignLockHolder holder(cache);
    ASSERT_TRUE(holder.locked());
    for (std::int64_t i = 0; i < kBurst; ++i) recordMarked(d, i);
    holder.release();
    d.flush();
    const auto mem = d.memoryEventsSnapshot();
    ASSERT_FALSE(mem.empty());
    EXPECT_EQ(mem.back()["duration_ms"], kBurst - 1) << "the newest event is never the one dropped";
  }
  harvesting = false;
  harvester.join();
  for (const std::string& left : {rotated, log})
    if (::access(left.c_str(), F_OK) == 0) harvested.push_back(left);

  LogView v;
  for (const auto& file : harvested) {
    const LogView part = readLog(file);
    v.durations.insert(v.durations.end(), part.durations.begin(), part.durations.end());
    v.noted += part.noted;
    v.noteCodes.insert(v.noteCodes.end(), part.noteCodes.begin(), part.noteCodes.end());
  }
  const auto written = static_cast<std::int64_t>(v.durations.size());
  EXPECT_EQ(written + v.noted, kBurst) << "every event is either in the log or counted";
  // The batch the queue took before the burst filled the list, and the last full list.
  ASSERT_GE(written, kBound);
  EXPECT_LE(written, 2 * kBound);
  EXPECT_FALSE(v.noteCodes.empty());
  for (const auto& code : v.noteCodes) EXPECT_EQ(code, "overflow");
  for (std::size_t i = 1; i < v.durations.size(); ++i)
    ASSERT_LT(v.durations[i - 1], v.durations[i]) << "call order kept";
  // The newest kBound events are all there, one after another.
  for (std::int64_t k = 0; k < kBound; ++k)
    ASSERT_EQ(v.durations[static_cast<std::size_t>(written - kBound + k)], kBurst - kBound + k);
}

}  // namespace
