// One whole add-on install against the local distribution service, compared
// with the same steps done by hand with the command-line tools: curl for the
// metadata, the archive and the signature, ssh-keygen -Y verify, the
// extraction script, the release's entry.py install and its status, and rm
// for the working directory.
//
// Both sides pay for their processes: ours is one run of this program
// (`--install-once`: process start, configuration, InstallerCore, the
// install, the diagnostics flush at exit), the peer the tools it starts.
// Releases come in sizes: the sample release as the build packs it, and the
// sample tree padded with small files to 30, 1030 and 2000 members
// (versions 1.30.0, 1.1030.0, 1.2000.0; the argument of a benchmark is the
// member count, 0 for the sample release). The ...Tmpfs benchmarks run the
// same with each install's home and working folders on a tmpfs.
//
//   install_bench                 Google Benchmark
//   install_bench --install-once ROOT CA CONNECT-TO ACTIVE-KEY STANDBY-KEY
#include <benchmark/benchmark.h>
#include <linux/magic.h>
#include <spawn.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/constants.h"
#include "core/fs_util.h"
#include "core/process_runner.h"
#include "pipeline/embedded_safe_extract.h"
#include "diagnostics/installer_diagnostics.h"
#include "pipeline/installer_core.h"
#include "sample/service/distribution_service.h"
#include "support/test_env.h"

extern char** environ;

namespace {

using namespace ombrel;
namespace fs = std::filesystem;

constexpr const char* kSampleVersion = "1.2.0";
const int kSizes[] = {30, 1030, 2000};

std::string versionFor(int members) {
  return members == 0 ? kSampleVersion : "1." + std::to_string(members) + ".0";
}

ProcessResult mustRun(const std::string& exe, const std::vector<std::string>& args, RunOptions o) {
  ProcessResult r = runProcess(exe, args, o);
  if (r.status != 0) throw std::runtime_error(exe + " failed: " + r.err);
  return r;
}

// The sample tree plus filler/ and ~1 KiB files up to `members` archive
// entries in all (the top-level directory counts), packed by the build's packer.
void packPadded(const std::string& releasesDir, const std::string& scratch, int members) {
  const std::string tree = scratch + "/tree-" + std::to_string(members);
  fs::copy(OMBREL_SOURCE_DIR "/sample/release/tree", tree, fs::copy_options::recursive);
  int count = 1;  // the top-level directory
  std::vector<fs::path> skipped;  // what the packer leaves out
  for (auto it = fs::recursive_directory_iterator(tree); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(".") || name == "__pycache__" || name.ends_with(".pyc")) {
      skipped.push_back(it->path());
      it.disable_recursion_pending();
      continue;
    }
    ++count;
  }
  for (const fs::path& p : skipped) fs::remove_all(p);
  test::makeDirs(tree + "/filler");
  ++count;
  for (int i = 0; count < members; ++i, ++count) {
    std::string line = "# filler line " + std::to_string(i) + "\n";
    std::string body;
    while (body.size() < 1000) body += line;
    test::writeFile(tree + "/filler/f" + std::to_string(i) + ".txt", body);
  }
  RunOptions o;
  o.env = minimalEnv(scratch, scratch);
  mustRun("/usr/bin/python3",
          {"-I", OMBREL_SOURCE_DIR "/sample/release/pack_release.py", "--tree", tree, "--out-dir", releasesDir,
           "--version", versionFor(members)},
          o);
}

struct Service {
  test::TempDir dir{"bench-svc"};
  std::unique_ptr<sample::DistributionService> svc;
  Service() {
    const std::string releases = dir.sub("releases");
    test::makeDirs(releases);
    const std::string sample = std::string("/ombrelvmmanager-mailbox-v") + kSampleVersion + ".tar.gz";
    fs::copy_file(OMBREL_BINARY_DIR "/sample/releases" + sample, releases + sample);
    for (int n : kSizes) packPadded(releases, dir.path(), n);
    sample::ServiceOptions o;
    o.stateDir = dir.sub("state");
    o.releasesDir = releases;
    svc = std::make_unique<sample::DistributionService>(o);
    svc->start();
    // Sign up front, outside the timings.
    svc->signatureFor(kSampleVersion);
    for (int n : kSizes) svc->signatureFor(versionFor(n));
  }
};

Service& service() {
  static Service s;
  return s;
}

void applyService(InstallerConfig& c, const std::string& ca, const std::string& connectTo, const std::string& active,
                  const std::string& standby) {
  c.apiBase = "https://dist.ombrel.test";
  c.caFile = ca;
  c.connectTo = {connectTo};
  c.releasePubkeyActive = active;
  c.releasePubkeyStandby = standby;
}

InstallerConfig configIn(const std::string& root) {
  auto& s = *service().svc;
  InstallerConfig c = test::rootedConfig(root);
  applyService(c, s.caCertPath(), s.connectTo(), s.activePubkey(), s.standbyPubkey());
  return c;
}

std::string selfPath() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) throw std::runtime_error("readlink /proc/self/exe");
  return std::string(buf, static_cast<size_t>(n));
}

bool runChild(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The root of one install (home, temporary and working folders): a
// temporary folder on the disk the benchmark runs on, or one on a tmpfs,
// where flushing costs nothing and what remains is the pipeline's own share.
class InstallRoot {
 public:
  InstallRoot(bool tmpfs, const std::string& tag) {
    if (!tmpfs) {
      disk_ = std::make_unique<test::TempDir>(tag);
      path_ = disk_->path();
      return;
    }
    std::string tmpl = std::string(kTmpfsDir) + "/ombrel-bench-" + tag + "-XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp in " + std::string(kTmpfsDir));
    path_ = tmpl;
  }
  ~InstallRoot() {
    if (disk_) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  InstallRoot(const InstallRoot&) = delete;
  InstallRoot& operator=(const InstallRoot&) = delete;
  const std::string& path() const { return path_; }
  std::string sub(const std::string& rel) const { return path_ + "/" + rel; }

  static constexpr const char* kTmpfsDir = "/dev/shm";
  static bool tmpfsAvailable() {
    struct statfs st {};
    return ::statfs(kTmpfsDir, &st) == 0 && st.f_type == TMPFS_MAGIC && ::access(kTmpfsDir, W_OK) == 0;
  }

 private:
  std::unique_ptr<test::TempDir> disk_;
  std::string path_;
};

// Ours, as a program: one process per install.
void installProcess(benchmark::State& state, bool tmpfs) {
  if (tmpfs && !InstallRoot::tmpfsAvailable()) {
    state.SkipWithError("no writable tmpfs at /dev/shm");
    return;
  }
  const int members = static_cast<int>(state.range(0));
  auto& s = *service().svc;
  s.setReleaseVersion(versionFor(members));
  const std::string self = selfPath();
  for (auto _ : state) {
    state.PauseTiming();
    auto root = std::make_unique<InstallRoot>(tmpfs, "bench-inst");
    test::rootedConfig(root->path());  // the same folders the by-hand side starts with
    std::vector<std::string> argv = {self,           "--install-once", root->path(), s.caCertPath(),
                                     s.connectTo(),  s.activePubkey(), s.standbyPubkey()};
    state.ResumeTiming();

    if (!runChild(argv)) {
      state.SkipWithError("install_bench --install-once failed");
      return;
    }

    state.PauseTiming();
    root.reset();
    state.ResumeTiming();
  }
}

void BM_InstallMailboxProcess(benchmark::State& state) { installProcess(state, false); }
void BM_InstallMailboxProcessTmpfs(benchmark::State& state) { installProcess(state, true); }

// Milliseconds between consecutive progress lines, summed per phase.
struct Phases {
  using Clock = std::chrono::steady_clock;
  std::vector<Clock::time_point> marks;
  std::vector<double> totalsMs;
  void add() {
    for (size_t i = 1; i < marks.size(); ++i) {
      if (totalsMs.size() < i) totalsMs.push_back(0);
      totalsMs[i - 1] += std::chrono::duration<double, std::milli>(marks[i] - marks[i - 1]).count();
    }
    marks.clear();
  }
};

// Ours inside this process, the core already built: where the time goes.
void BM_InstallMailbox(benchmark::State& state) {
  const int members = static_cast<int>(state.range(0));
  service().svc->setReleaseVersion(versionFor(members));
  Phases phases;
  for (auto _ : state) {
    state.PauseTiming();
    auto root = std::make_unique<test::TempDir>("bench-inst");
    InstallerCore core(configIn(root->path()), root->sub("cache"));
    state.ResumeTiming();

    InstallOutcome o = core.installMailbox(
        false, [&](const std::string&) { phases.marks.push_back(Phases::Clock::now()); });
    benchmark::DoNotOptimize(o);
    phases.add();

    state.PauseTiming();
    core.diagnostics.flush();
    root.reset();
    state.ResumeTiming();
  }
  // Progress lines: metadata | downloads | verify | gate+extract | install+status.
  const char* names[] = {"meta_ms", "download_ms", "verify_ms", "extract_ms", "install_status_ms"};
  for (size_t i = 0; i < phases.totalsMs.size() && i < 5; ++i)
    state.counters[names[i]] = phases.totalsMs[i] / static_cast<double>(state.iterations());
}

// `withStatus`: also ask the installed core for its status, as installMailbox does.
void byHand(benchmark::State& state, bool withStatus, bool tmpfs = false) {
  if (tmpfs && !InstallRoot::tmpfsAvailable()) {
    state.SkipWithError("no writable tmpfs at /dev/shm");
    return;
  }
  auto& s = *service().svc;
  s.setReleaseVersion(versionFor(static_cast<int>(state.range(0))));
  const std::string host = "dist.ombrel.test";
  for (auto _ : state) {
    state.PauseTiming();
    auto root = std::make_unique<InstallRoot>(tmpfs, "bench-hand");
    InstallerConfig cfg = configIn(root->path());
    const std::string work = root->sub("work");
    test::makeDirs(work, 0700);
    const std::string archive = work + "/release.tar.gz";
    const std::string sig = archive + ".sig";
    const std::string signers = work + "/allowed_signers";
    const std::string script = work + "/safe_extract.py";
    RunOptions curlOpts;
    curlOpts.env = minimalEnv(cfg.homeDir, cfg.tmpDir);
    const std::vector<std::string> curlBase = {"-sS", "--fail", "--cacert", s.caCertPath(),
                                               "--connect-to", s.connectTo()};
    state.ResumeTiming();

    auto meta = curlBase;
    for (const char* a : {"-X", "POST", "-H", "Content-Type: application/json", "-H",
                          "User-Agent: OmbrelVMManager-Mailbox-InstallerApp/1.0.10", "--data",
                          R"({"product":"OmbrelVMManager-Mailbox"})"})
      meta.push_back(a);
    meta.push_back("https://" + host + "/api/download");
    auto reply = nlohmann::json::parse(mustRun("/usr/bin/curl", meta, curlOpts).out);

    auto get = curlBase;
    get.insert(get.end(), {"-o", archive, reply["download_url"].get<std::string>()});
    mustRun("/usr/bin/curl", get, curlOpts);
    get = curlBase;
    get.insert(get.end(), {"-o", sig, reply["signature_url"].get<std::string>()});
    mustRun("/usr/bin/curl", get, curlOpts);

    const std::string prefix = "ombrelvmmanager-release namespaces=\"ombrelvmmanager-mailbox-release-v1\" ";
    atomicWriteFile(signers, prefix + cfg.releasePubkeyActive + "\n" + prefix + cfg.releasePubkeyStandby + "\n",
                    0400);
    RunOptions verifyOpts;
    verifyOpts.inputFilePath = archive;
    verifyOpts.env = minimalEnv(work, work);
    mustRun("/usr/bin/ssh-keygen",
            {"-Y", "verify", "-f", signers, "-I", "ombrelvmmanager-release", "-n",
             "ombrelvmmanager-mailbox-release-v1", "-s", sig},
            verifyOpts);

    atomicWriteFile(script, EmbeddedSafeExtract::script);
    RunOptions local;
    local.env = minimalEnv(cfg.homeDir, work);
    auto extracted = nlohmann::json::parse(
        mustRun("/usr/bin/python3", {"-I", script, archive, work + "/extracted", "1.0.1"}, local).out);
    mustRun("/usr/bin/python3",
            {"-I", extracted["root_dir"].get<std::string>() + "/installer/entry.py", "install",
             "--protocol", "1", "--no-integrate", "--min-version", "1.0.1", "--json"},
            local);
    if (withStatus) {
      RunOptions statusOpts;
      statusOpts.env = minimalEnv(cfg.homeDir, cfg.tmpDir);
      mustRun("/usr/bin/python3",
              {"-I", cfg.homeDir + "/Library/Application Support/OmbrelVMManager-Mailbox/current/installer/entry.py",
               "status", "--protocol", "1", "--json"},
              statusOpts);
    }
    // installMailbox removes its working directory, extracted tree included.
    mustRun("/bin/rm", {"-rf", work}, RunOptions{});

    state.PauseTiming();
    root.reset();
    state.ResumeTiming();
  }
}

void BM_ByHandWithTools(benchmark::State& state) { byHand(state, false); }
void BM_ByHandWithToolsAndStatus(benchmark::State& state) { byHand(state, true); }
void BM_ByHandWithToolsAndStatusTmpfs(benchmark::State& state) { byHand(state, true, true); }

void sizes(benchmark::internal::Benchmark* b) {
  b->Arg(0);
  for (int n : kSizes) b->Arg(n);
  b->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
}

BENCHMARK(BM_InstallMailboxProcess)->Apply(sizes);
BENCHMARK(BM_InstallMailbox)->Apply(sizes);
BENCHMARK(BM_ByHandWithTools)->Apply(sizes);
BENCHMARK(BM_ByHandWithToolsAndStatus)->Apply(sizes);
BENCHMARK(BM_InstallMailboxProcessTmpfs)->Apply(sizes);
BENCHMARK(BM_ByHandWithToolsAndStatusTmpfs)->Apply(sizes);

// One install in this process, as the front end would run it.
int installOnce(char** argv) {
  try {
    const std::string root = argv[0];
    InstallerConfig c = test::rootedConfig(root);
    applyService(c, argv[1], argv[2], argv[3], argv[4]);
    InstallerCore core(c, root + "/cache");
    InstallOutcome o = core.installMailbox(false, [](const std::string&) {});
    benchmark::DoNotOptimize(o);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::strcmp(argv[1], "--install-once") == 0) return installOnce(argv + 2);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
