// SHA-256 of a 20 MiB buffer (the largest image the mirror download accepts)
// against `openssl dgst -sha256` of the same bytes in a file, the reference
// the in-process digest should not fall behind (goal: at most 1.05x).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "core/constants.h"
#include "core/sha256.h"

extern char** environ;

namespace {

const std::string& payload() {
  static const std::string data = [] {
    std::string s(static_cast<size_t>(ombrel::InstallerConstants::maxTarBytes), '\0');
    std::mt19937_64 rng(42);
    for (size_t i = 0; i + 8 <= s.size(); i += 8) {
      const auto v = rng();
      for (int k = 0; k < 8; ++k) s[i + k] = static_cast<char>(v >> (8 * k));
    }
    return s;
  }();
  return data;
}

const std::string& payloadFile() {
  static const std::string path = [] {
    char tmpl[] = "/tmp/sha256-bench-XXXXXX";
    const int fd = ::mkstemp(tmpl);
    if (fd < 0) std::abort();
    const std::string& d = payload();
    for (size_t off = 0; off < d.size();) {
      const ssize_t n = ::write(fd, d.data() + off, d.size() - off);
      if (n <= 0) std::abort();
      off += static_cast<size_t>(n);
    }
    ::close(fd);
    std::atexit([] { ::unlink(payloadFile().c_str()); });
    return std::string(tmpl);
  }();
  return path;
}

void BM_Sha256Hex_20MiB(benchmark::State& state) {
  const std::string& d = payload();
  for (auto _ : state) benchmark::DoNotOptimize(ombrel::sha256Hex(d));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(d.size()));
}
BENCHMARK(BM_Sha256Hex_20MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: the openssl command-line tool reading the same bytes from a
// file (page cache warm), started with posix_spawn, output discarded.
void BM_OpensslDgst_20MiB(benchmark::State& state) {
  const std::string& file = payloadFile();
  for (auto _ : state) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    char arg0[] = "openssl", arg1[] = "dgst", arg2[] = "-sha256";
    char* argv[] = {arg0, arg1, arg2, const_cast<char*>(file.c_str()), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, "/usr/bin/openssl", &fa, nullptr, argv, environ) != 0) {
      state.SkipWithError("cannot start /usr/bin/openssl");
      posix_spawn_file_actions_destroy(&fa);
      return;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&fa);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("openssl dgst failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(payload().size()));
}
BENCHMARK(BM_OpensslDgst_20MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
