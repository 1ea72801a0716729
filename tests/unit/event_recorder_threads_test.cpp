#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/fs_util.h"
#include "diagnostics/installer_diagnostics.h"
#include "support/test_env.h"

using nlohmann::json;
using namespace ombrel;
using namespace ombrel::test;

namespace {

constexpr int kThreads = 8;
constexpr int kPerThread = 4000;

// 8 threads record at once. A harvester keeps moving the log aside (each
// event is one write into whichever file the recorder opened), so rotation
// never discards anything and every event can be accounted for.
TEST(RecorderThreads, EveryEventReachesTheLogOnceWholeAndInPerThreadOrder) {
  TempDir tmp("recthreads");
  InstallerConfig cfg = rootedConfig(tmp.path());
  const std::string cache = tmp.sub("cache");
  const std::string log = cache + "/installer-diagnostics.jsonl";
  const std::string rotated = log + ".1";
  std::vector<std::string> harvested;  // in the order the recorder filled them
  std::atomic<bool> recording{true};

  InstallerDiagnostics d(cfg, cache);
  std::thread harvester([&] {
    int n = 0;
    const auto harvest = [&](const std::string& from) {
      const std::string to = tmp.sub("harvest-" + std::to_string(n++));
      if (::rename(from.c_str(), to.c_str()) == 0) harvested.push_back(to);
    };
    while (recording.load()) {
      harvest(rotated);
      harvest(log);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });

  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&d, t] {
      for (int i = 0; i < kPerThread; ++i) {
        d.record(DiagStep::mailboxDownload, DiagStatus::ok, DiagSource::api,
                 DiagFields{.httpStatus = 100 + t, .bytesDownloaded = i, .durationMs = t});
        if (i % 1000 == 0) (void)d.memoryEventsSnapshot().size();
      }
    });
  }
  for (auto& w : writers) w.join();
  d.flush();
  recording = false;
  harvester.join();
  if (::access(rotated.c_str(), F_OK) == 0) harvested.push_back(rotated);
  if (::access(log.c_str(), F_OK) == 0) harvested.push_back(log);

  std::vector<int> next(kThreads, 0);
  int total = 0;
  for (const auto& file : harvested) {
    std::istringstream in(readFile(file));
    for (std::string line; std::getline(in, line);) {
      json ev = json::parse(line);  // throws on a torn line
      ASSERT_EQ(InstallerDiagnostics::sanitizeEventDict(ev), ev) << line;
      const int t = ev["duration_ms"].get<int>();
      ASSERT_GE(t, 0);
      ASSERT_LT(t, kThreads);
      ASSERT_EQ(ev["http_status"], 100 + t);
      ASSERT_EQ(ev["bytes_downloaded"].get<int>(), next[static_cast<std::size_t>(t)])
          << "thread " << t << " out of order or duplicated";
      ++next[static_cast<std::size_t>(t)];
      ++total;
    }
  }
  EXPECT_EQ(total, kThreads * kPerThread);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[static_cast<std::size_t>(t)], kPerThread);
  EXPECT_EQ(d.memoryEventsSnapshot().size(), 500u);
}

TEST(RecorderThreads, ExportWhileRecording) {
  TempDir tmp("exportthreads");
  InstallerConfig cfg = rootedConfig(tmp.path());
  InstallerDiagnostics d(cfg, tmp.sub("cache"));
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  // Paced writers: an unpaced loop only measures how long the queue backlog gets.
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&] {
      for (int i = 0; i < 5000 && !stop.load(); ++i) {
        d.record(DiagStep::baseVerify, DiagStatus::ok);
        if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  std::vector<std::int64_t> counts;
  for (int i = 0; i < 3; ++i) {
    DiagExportResult r = d.exportBundle(std::nullopt, false);
    EXPECT_TRUE(r.usedFallback);
    EXPECT_GT(r.sizeBytes, 0);
    counts.push_back(r.eventCount);
  }
  stop = true;
  for (auto& w : writers) w.join();
  for (auto c : counts) EXPECT_GE(c, 0);
}

}  // namespace
