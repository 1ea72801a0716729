// Recorder, redactor and export costs.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/peak_rss.h"
#include "core/fs_util.h"
#include "core/probes.h"
#include "core/process_runner.h"
#include "diagnostics/diag_names.h"
#include "diagnostics/installer_diagnostics.h"
#include "support/test_env.h"

using namespace ombrel;
using namespace ombrel::test;

namespace {

void recordOne(InstallerDiagnostics& d, std::int64_t i) {
  d.record(DiagStep::baseDownload, DiagStatus::ok, DiagSource::cdn,
           DiagFields{.httpStatus = 200, .bytesDownloaded = i, .expectedBytes = 1048576,
                      .durationMs = 12, .sha256Matched = true});
}

// Cost on the caller's thread. The queue is drained outside the timed region
// now and then so the backlog stays small.
void BM_RecordCallerThread(benchmark::State& state) {
  TempDir tmp("bench-rec");
  InstallerConfig cfg = rootedConfig(tmp.path());
  InstallerDiagnostics d(cfg, tmp.sub("cache"));
  std::int64_t i = 0;
  for (auto _ : state) {
    recordOne(d, i);
    if ((++i & 1023) == 0) {
      state.PauseTiming();
      d.flush();
      state.ResumeTiming();
    }
  }
  d.flush();
}
// A fixed count: every 1024 calls the (untimed) flush writes them to disk,
// so letting the library scale iterations to a cheap call would mostly time disk writes.
BENCHMARK(BM_RecordCallerThread)->Iterations(1 << 17);

// Per-call median, timing each record() on its own.
void BM_RecordCallerThreadMedian(benchmark::State& state) {
  TempDir tmp("bench-med");
  InstallerConfig cfg = rootedConfig(tmp.path());
  InstallerDiagnostics d(cfg, tmp.sub("cache"));
  std::vector<double> ns;
  ns.reserve(1 << 20);
  std::int64_t i = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    recordOne(d, i);
    const auto t1 = std::chrono::steady_clock::now();
    ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
    if ((++i & 1023) == 0) {
      state.PauseTiming();
      d.flush();
      state.ResumeTiming();
    }
  }
  d.flush();
  std::sort(ns.begin(), ns.end());
  if (!ns.empty()) {
    state.counters["median_ns"] = ns[ns.size() / 2];
    state.counters["p99_ns"] = ns[ns.size() * 99 / 100];
  }
}
BENCHMARK(BM_RecordCallerThreadMedian)->Iterations(1 << 17);

// Sustained disk append rate: record a batch and wait until it is on disk.
void BM_SustainedAppend(benchmark::State& state) {
  TempDir tmp("bench-append");
  InstallerConfig cfg = rootedConfig(tmp.path());
  InstallerDiagnostics d(cfg, tmp.sub("cache"));
  const int batch = 10000;
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) recordOne(d, i);
    d.flush();
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_SustainedAppend)->Unit(benchmark::kMillisecond);

std::string mixedLogText(std::size_t bytes) {
  const std::vector<std::string> lines = {
      "[12:00:01] 开始安装 mailbox 组件，版本 1.0.3",
      "GET https://dist.ombrel.example/api/files/1.0.3/tarball?lid=41&exp=1760000000&sig=AbCdEf0123&token=t",
      "copy /Users/zhangwei/Library/Caches/OmbrelVMManager-Mailbox/work to /Volumes/Ombrel VM/app",
      "contact: li.si+support@mail.corp.example.com for help",
      "Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.abc",
      "-----BEGIN OPENSSH PRIVATE KEY-----",
      "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW",
      "-----END OPENSSH PRIVATE KEY-----",
      "status ok: 4 hosts detected, zhangwei_home unchanged, user zhangwei",
      "plain progress line with nothing to redact 42%",
  };
  std::string out;
  for (std::size_t i = 0; out.size() < bytes; ++i) out += lines[i % lines.size()] + "\r\n";
  out.resize(bytes);
  return out;
}

void BM_RedactText64KiB(benchmark::State& state) {
  const std::string text = mixedLogText(64 * 1024);
  for (auto _ : state) {
    benchmark::DoNotOptimize(InstallerDiagnostics::redactText(text, "/Users/zhangwei", "zhangwei"));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_RedactText64KiB)->Unit(benchmark::kMillisecond);

std::string logOfAbout(std::size_t bytes, std::int64_t& counter) {
  std::string out;
  while (out.size() < bytes) {
    out += "{\"bytes_downloaded\":" + std::to_string(counter++) +
           ",\"duration_ms\":12,\"error_code\":\"none\",\"expected_bytes\":1048576,\"http_status\":200,"
           "\"sha256_matched\":true,\"source\":\"cdn\",\"status\":\"ok\",\"step\":\"base_download\","
           "\"ts\":\"2026-01-02T03:04:05Z\"}\n";
  }
  return out;
}

struct ExportSetup {
  TempDir tmp{"bench-export"};
  InstallerConfig cfg = rootedConfig(tmp.path());
  std::string cache = tmp.sub("cache");
  ExportSetup() {
    makeDirs(cache, 0700);
    std::int64_t n = 0;
    writeFile(cache + "/installer-diagnostics.jsonl.1", logOfAbout(1048576, n), 0600);
    writeFile(cache + "/installer-diagnostics.jsonl", logOfAbout(1048576, n), 0600);
  }
};

// The whole export: tail reads, sanitising, probes, staging, zip, delivery.
void BM_ExportTwoOneMiBLogs(benchmark::State& state) {
  ExportSetup s;
  InstallerDiagnostics d(s.cfg, s.cache);
  std::int64_t size = 0;
  for (auto _ : state) size = d.exportBundle(std::nullopt, false).sizeBytes;
  state.counters["zip_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_ExportTwoOneMiBLogs)->Unit(benchmark::kMillisecond);

// A home whose diagnostics cache holds the two 1 MiB logs, for the export
// run as the unattended front end: a process of its own, like its peers.
struct ExportProcessSetup {
  TempDir tmp{"bench-export-process"};
  std::string home = tmp.sub("home");
  std::string tmpDir = tmp.sub("tmp");
  RunOptions opts;
  ExportProcessSetup() {
    const std::string cache = home + "/" + std::string(diag::kCacheDirInHome);
    makeDirs(cache, 0700);
    makeDirs(tmpDir, 0700);
    std::int64_t n = 0;
    writeFile(cache + "/installer-diagnostics.jsonl.1", logOfAbout(1048576, n), 0600);
    writeFile(cache + "/installer-diagnostics.jsonl", logOfAbout(1048576, n), 0600);
    opts.env = minimalEnv(home, tmpDir);
    opts.timeoutSeconds = 60;
  }
  // `ombrel-mailbox-install --export-diagnostics ZIP`; false when it fails.
  bool exportTo(const std::string& zip) const {
    ::unlink(zip.c_str());
    return runProcess(OMBREL_CLI_BIN, {"--export-diagnostics", zip}, opts).status == 0;
  }
  // The three members of one such export, unpacked into `dir`.
  bool unpackMembers(const std::string& dir) const {
    const std::string zip = tmp.sub("members.zip");
    if (!exportTo(zip)) return false;
    makeDirs(dir, 0700);
    return runProcess("/usr/bin/unzip", {"-q", "-o", zip, "-d", dir}).status == 0;
  }
};

// The whole export as the program runs it: start, probes, tail reads,
// sanitising, packing, delivery, exit.
void BM_ExportProcess(benchmark::State& state) {
  ExportProcessSetup s;
  const std::string zip = s.tmp.sub("export.zip");
  for (auto _ : state) {
    if (!s.exportTo(zip)) {
      state.SkipWithError("the export failed");
      return;
    }
  }
}
BENCHMARK(BM_ExportProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

// The export's work by hand in a shell script: the same probes, then zip of
// the members the program wrote.
void BM_ExportEqualWorkByHand(benchmark::State& state) {
  ExportProcessSetup s;
  const std::string members = s.tmp.sub("members");
  if (!s.unpackMembers(members)) {
    state.SkipWithError("the export or unzip failed");
    return;
  }
  const std::string script = std::string(OMBREL_SOURCE_DIR) + "/bench/export_equal_work.sh";
  const std::string out = s.tmp.sub("by-hand.zip");
  const std::string applications = InstallerConfig::compiledIn().systemApplicationsDir;
  for (auto _ : state) {
    ProcessResult r = runProcess("/bin/sh", {script, members, out, applications}, s.opts);
    if (r.status != 0) {
      state.SkipWithError(("by hand failed: " + r.err).c_str());
      return;
    }
  }
}
BENCHMARK(BM_ExportEqualWorkByHand)->Unit(benchmark::kMillisecond)->UseRealTime();

// The zip tool alone on the same three members.
void BM_ZipToolAloneSameMembers(benchmark::State& state) {
  ExportProcessSetup s;
  const std::string members = s.tmp.sub("members");
  if (!s.unpackMembers(members)) {
    state.SkipWithError("the export or unzip failed");
    return;
  }
  const std::string out = s.tmp.sub("alone.zip");
  for (auto _ : state) {
    ::unlink(out.c_str());
    ProcessResult r = runProcess("/usr/bin/zip", {"-q", "-X", "-j", out, members + "/README.txt",
                                                  members + "/summary.json",
                                                  members + "/installer-diagnostics.jsonl"},
                                 s.opts);
    if (r.status != 0) {
      state.SkipWithError("zip failed");
      return;
    }
  }
}
BENCHMARK(BM_ZipToolAloneSameMembers)->Unit(benchmark::kMillisecond)->UseRealTime();

// The two machine probes the summary needs, alone: the floor under the
// export's time, since the summary (and so the packing) waits for them.
void BM_ExportProbesAlone(benchmark::State& state) {
  ExportSetup s;
  for (auto _ : state) {
    benchmark::DoNotOptimize(checkCLTReady(s.cfg));
    benchmark::DoNotOptimize(detectBaseApp(s.cfg));
  }
}
BENCHMARK(BM_ExportProbesAlone)->Unit(benchmark::kMillisecond);

std::string selfPath() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) throw std::runtime_error("readlink /proc/self/exe");
  return std::string(buf, static_cast<std::size_t>(n));
}

constexpr long kBurstCalls = 2000000;

// The child: `count` record() calls as fast as one thread can make them,
// then the destructor drains what the pending bound kept.
int recordBurst(const char* cache, long count) {
  TempDir tmp("bench-burst-child");
  InstallerDiagnostics d(rootedConfig(tmp.path()), cache);
  for (long i = 0; i < count; ++i) recordOne(d, i);
  return 0;
}

// Peak RSS of a process making 2 million record() calls, and of the same
// process making none (the floor: program, libraries, the recorder's thread).
void burstPeak(benchmark::State& state, long calls) {
  TempDir tmp("bench-burst");
  long peak = 0;
  for (auto _ : state) {
    const std::string cache = tmp.sub("cache-" + std::to_string(state.iterations()));
    peak = std::max(peak, bench::runChildPeakKiB({selfPath(), "--record-burst", cache,
                                                  std::to_string(calls)}));
  }
  state.counters["peak_rss_MiB"] = static_cast<double>(peak) / 1024.0;
}
void BM_RecordBurstPeakProcess(benchmark::State& state) { burstPeak(state, kBurstCalls); }
BENCHMARK(BM_RecordBurstPeakProcess)->Unit(benchmark::kMillisecond)->Iterations(1);
void BM_RecordBurstFloorProcess(benchmark::State& state) { burstPeak(state, 0); }
BENCHMARK(BM_RecordBurstFloorProcess)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--record-burst") == 0)
    return recordBurst(argv[2], std::atol(argv[3]));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
