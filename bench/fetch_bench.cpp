// A 20 MiB body over loopback HTTPS: syncRequest against the curl command-line
// tool fetching the same URL from the same server, with a length (/body) and
// without one (/chunked).
//
//   fetch_bench     Google Benchmark: in-process syncRequest, and one process
//                   per fetch for both (wall time, peak RSS of the fetching
//                   process): ours is fetch_once beside this program (the core
//                   floor and nothing else, like the curl tool around libcurl);
//                   curl writes to /dev/null and, doing the same work as ours
//                   (keeping the body), to a file; and both again through a
//                   real forward proxy (tinyproxy on loopback, https_proxy set)
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/peak_rss.h"
#include "core/constants.h"
#include "core/fetch.h"
#include "tests/support/forward_proxy.h"
#include "tests/support/https_test_server.h"
#include "tests/support/test_env.h"

extern char** environ;

namespace {

using namespace ombrel;

constexpr std::int64_t kBody = 20 * 1024 * 1024;
const char* const kUrl = "https://dist.test/body";
const char* const kChunkedUrl = "https://dist.test/chunked";

struct Fixture {
  pki::LocalPki pki = test::sharedTestPki();
  test::HttpsTestServer server{pki};
  std::string body = std::string(static_cast<size_t>(kBody), 'b');
  Fixture() {
    server.http().Get("/body", [this](const httplib::Request&, httplib::Response& r) {
      r.set_content(body, "application/octet-stream");
    });
    server.http().Get("/chunked", [this](const httplib::Request&, httplib::Response& r) {
      r.set_chunked_content_provider("application/octet-stream", [this](size_t offset, httplib::DataSink& sink) {
        if (offset >= body.size()) {
          sink.done();
          return true;
        }
        return sink.write(body.data() + offset, std::min<size_t>(256 * 1024, body.size() - offset));
      });
    });
    server.start();
  }
  InstallerConfig config() const {
    InstallerConfig c = test::httpsTestConfig(pki);
    c.connectTo = {server.connectTo("dist.test")};
    return c;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

std::string fetchOncePath() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) throw std::runtime_error("readlink /proc/self/exe");
  std::string self(buf, static_cast<size_t>(n));
  return self.substr(0, self.rfind('/') + 1) + "fetch_once";
}

using ::ombrel::bench::runChildPeakKiB;

void BM_SyncRequestInProcess(benchmark::State& state) {
  const InstallerConfig cfg = fixture().config();
  HttpRequest req;
  req.url = kUrl;
  for (auto _ : state) {
    auto [body, resp] = syncRequest(cfg, req, true, InstallerConstants::maxTarBytes);
    if (static_cast<std::int64_t>(body.size()) != kBody || resp.status != 200) state.SkipWithError("bad body");
    benchmark::DoNotOptimize(body.data());
  }
  state.SetBytesProcessed(state.iterations() * kBody);
}

void childBench(benchmark::State& state, const std::vector<std::string>& argv) {
  long peak = 0;
  for (auto _ : state) peak = std::max(peak, runChildPeakKiB(argv));
  state.counters["peak_rss_MiB"] = static_cast<double>(peak) / 1024.0;
  state.counters["limit_MiB"] = 1.25 * static_cast<double>(kBody) / (1024.0 * 1024.0) + 10.0;
  state.SetBytesProcessed(state.iterations() * kBody);
}

void BM_SyncRequestProcess(benchmark::State& state) {
  Fixture& f = fixture();
  childBench(state, {fetchOncePath(), kUrl, f.pki.caCertPath, f.server.connectTo("dist.test"), std::to_string(kBody)});
}

void BM_SyncRequestChunkedProcess(benchmark::State& state) {
  Fixture& f = fixture();
  childBench(state,
             {fetchOncePath(), kChunkedUrl, f.pki.caCertPath, f.server.connectTo("dist.test"), std::to_string(kBody)});
}

std::vector<std::string> curlTo(const std::string& out, const char* url) {
  Fixture& f = fixture();
  return {"/usr/bin/curl", "-sS", "--fail", "-o", out, "--cacert", f.pki.caCertPath,
          "--connect-to", f.server.connectTo("dist.test"), url};
}

void BM_CurlCliProcess(benchmark::State& state) { childBench(state, curlTo("/dev/null", kUrl)); }
void BM_CurlCliChunkedProcess(benchmark::State& state) { childBench(state, curlTo("/dev/null", kChunkedUrl)); }

// The same download kept, as a file in the temporary directory (ours keeps it too,
// in memory): the peer that does the same work.
void BM_CurlCliFileProcess(benchmark::State& state) {
  const std::string out = "/tmp/fetch_bench_body." + std::to_string(getpid());
  childBench(state, curlTo(out, kUrl));
  std::remove(out.c_str());
}

// Through the proxy, named the way users name it: the variable both read.
struct ProxyFixture {
  test::TempDir dir{"bench-proxy"};
  test::ForwardProxy proxy{dir.path()};
};

void throughProxy(benchmark::State& state, const std::vector<std::string>& argv) {
  static ProxyFixture p;
  test::ProxyVariables vars({{"https_proxy", p.proxy.url()}});
  childBench(state, argv);
}

void BM_SyncRequestProxyProcess(benchmark::State& state) {
  Fixture& f = fixture();
  throughProxy(state, {fetchOncePath(), kUrl, f.pki.caCertPath, f.server.connectTo("dist.test"), std::to_string(kBody)});
}
void BM_CurlCliProxyProcess(benchmark::State& state) { throughProxy(state, curlTo("/dev/null", kUrl)); }

BENCHMARK(BM_SyncRequestProxyProcess)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlCliProxyProcess)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SyncRequestInProcess)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SyncRequestProcess)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SyncRequestChunkedProcess)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlCliProcess)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlCliChunkedProcess)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlCliFileProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
