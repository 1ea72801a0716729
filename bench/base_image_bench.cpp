// The base image at real size (512 MiB) from a loopback HTTPS mirror:
// ensureBaseApp's download-and-verify against `curl -o FILE` followed by
// `sha256sum FILE` on the same server, and against `curl -o /dev/null` (TLS
// alone, the floor), one process per run on both sides.
// Ours stops at the mount (its hdiutil is /bin/false), so what it pays is the
// download streamed to disk, the digest and the clean-up; its peak RSS is
// read from /usr/bin/time.
//
//   base_image_bench                       Google Benchmark, both sides
//   base_image_bench --once CA CONNECT-TO SIZE SHA256
//                                          one ensureBaseApp in a fresh root
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/peak_rss.h"
#include "core/constants.h"
#include "core/installer_error.h"
#include "pipeline/installer_core.h"
#include "tests/support/https_test_server.h"
#include "tests/support/test_env.h"

extern char** environ;

namespace {

using namespace ombrel;

constexpr std::int64_t kImageBytes = std::int64_t{512} << 20;
const std::string kUrl = "https://dist.test/downloads/base/" + InstallerConstants::baseAppFilename();

struct Fixture {
  pki::LocalPki pki = test::sharedTestPki();
  test::GeneratedImage image{kImageBytes};
  test::ImageMirror mirror{pki, image};
  Fixture() {
    mirror.serve("/downloads/base/" + InstallerConstants::baseAppFilename(), {});
    (void)image.sha256Hex();
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

std::string selfPath() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) throw std::runtime_error("readlink /proc/self/exe");
  return std::string(buf, static_cast<size_t>(n));
}

// CPU time this process has used (user + system, all threads), in ms: while
// a child runs, that is the loopback server's share.
double selfCpuMs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  const auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + t.tv_usec / 1e3; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

// Runs one child side and adds what it cost to the state's counters: the
// child's peak RSS and CPU time, and the server's CPU time meanwhile.
// OMBREL_BENCH_CHILD_CPUS (a taskset list) pins the child to those CPUs,
// leaving the server where this process runs.
void runMeasured(benchmark::State& state, std::vector<std::string> command) {
  if (const char* cpus = std::getenv("OMBREL_BENCH_CHILD_CPUS"); cpus && *cpus)
    command.insert(command.begin(), {"/usr/bin/taskset", "-c", cpus});
  long peak = 0;
  double child = 0, server = 0;
  for (auto _ : state) {
    const double before = selfCpuMs();
    const bench::ChildUsage u = bench::runChildUsage(command);
    server += selfCpuMs() - before;
    child += u.cpuMs;
    peak = std::max(peak, u.peakKiB);
  }
  const auto n = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["peak_rss_MiB"] = static_cast<double>(peak) / 1024.0;
  state.counters["cpu_ms"] = child / n;
  state.counters["server_cpu_ms"] = server / n;
  state.SetBytesProcessed(state.iterations() * kImageBytes);
}

void BM_EnsureBaseAppDownloadVerifyProcess(benchmark::State& state) {
  Fixture& f = fixture();
  runMeasured(state, {selfPath(), "--once", f.pki.caCertPath, f.mirror.connectTo("dist.test"),
                      std::to_string(kImageBytes), f.image.sha256Hex()});
}

// `hasher` reads the file and prints its digest.
void curlFileThen(benchmark::State& state, const std::string& hasher) {
  Fixture& f = fixture();
  const std::string out = "/tmp/base_image_bench_body." + std::to_string(getpid());
  runMeasured(state, {"/bin/sh", "-c",
                      "/usr/bin/curl -sS --fail -o \"$1\" --cacert \"$2\" --connect-to \"$3\" \"$4\" && " +
                          hasher + " \"$1\" >/dev/null && rm -f \"$1\"",
                      "sh", out, f.pki.caCertPath, f.mirror.connectTo("dist.test"), kUrl});
  std::remove(out.c_str());
}

// The floor: TLS and receiving alone, nothing written or hashed.
void BM_CurlToDevNull(benchmark::State& state) {
  Fixture& f = fixture();
  runMeasured(state, {"/usr/bin/curl", "-sS", "--fail", "-o", "/dev/null", "--cacert", f.pki.caCertPath,
                      "--connect-to", f.mirror.connectTo("dist.test"), kUrl});
}

void BM_CurlFileThenSha256sum(benchmark::State& state) { curlFileThen(state, "/usr/bin/sha256sum"); }
// The same with OpenSSL's digest (hardware SHA where the CPU has it, as ours):
// coreutils' sha256sum hashes several times slower on such machines.
void BM_CurlFileThenOpensslDgst(benchmark::State& state) { curlFileThen(state, "/usr/bin/openssl dgst -sha256"); }

BENCHMARK(BM_EnsureBaseAppDownloadVerifyProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_CurlToDevNull)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_CurlFileThenSha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_CurlFileThenOpensslDgst)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

int once(const std::string& ca, const std::string& connectTo, std::int64_t size, const std::string& sha) {
  test::TempDir root("base-image-bench");
  InstallerConfig cfg = test::rootedConfig(root.path());
  cfg.caFile = ca;
  cfg.apiBase = "https://dist.test";
  cfg.connectTo = {connectTo};
  cfg.machineOverride = "arm64";
  cfg.hdiutil = "/bin/false";  // stop at the mount: the download and its verdict are what count
  cfg.baseAppSize = size;
  cfg.baseAppSha256 = sha;
  InstallerCore core(cfg, root.sub("cache"));
  try {
    core.ensureBaseApp(LogFn());
    std::fprintf(stderr, "base_image_bench: the mount was expected to fail\n");
    return 1;
  } catch (const InstallerError& e) {
    // Only the mount may have failed: the image itself was accepted.
    if (e.message().rfind("挂载底座 DMG 失败", 0) != 0) {
      std::fprintf(stderr, "base_image_bench: %s\n", e.message().c_str());
      return 1;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::strcmp(argv[1], "--once") == 0)
    return once(argv[2], argv[3], std::stoll(argv[4]), argv[5]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
