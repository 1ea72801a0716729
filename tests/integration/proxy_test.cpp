// Installs through a real forward proxy (Debian's tinyproxy on loopback), as
// an office network has one: the tunnel's own head is not the answer, a
// refusing proxy names itself, the no-proxy list sends hosts straight, and
// the proxy's credentials work and appear in no output of the run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cli/cli.h"
#include "core/constants.h"
#include "core/fetch.h"
#include "core/fs_util.h"
#include "core/process_runner.h"
#include "pipeline/installer_core.h"
#include "pipeline/user_message.h"
#include "sample/service/distribution_service.h"
#include "support/forward_proxy.h"
#include "support/https_test_server.h"
#include "support/service_env.h"
#include "support/test_env.h"
#include "tests/integration/pipeline_support.h"

namespace ombrel {
namespace {

namespace fs = std::filesystem;
using sample::DistributionService;

constexpr const char* kUser = "proxyuser";
// The search for leaks uses this value, so it has to be a string that no log, file name or message
// would hold by chance.
constexpr const char* kSecret = "Pr0xySecretW0rd";

// One finished run: exit status and both streams, kept apart because the tests parse `out` whole
// as JSON and read the user's sentence from `err`.
struct CliRun {
  int status;
  std::string out, err;
};

// Closing newlines go first, so "a\nb\n\n" gives "b". Text with no inner newline comes back whole,
// and empty text stays empty.
std::string lastLine(const std::string& text) {
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  const auto p = t.rfind('\n');
  return p == std::string::npos ? t : t.substr(p + 1);
}

int portOf(const std::string& connectTo) { return std::stoi(connectTo.substr(connectTo.rfind(':') + 1)); }

// The service is started once and shared by the whole suite, while the machine directory and the
// configuration are renewed by fresh(). A test that runs several installs calls fresh() again
// before each.
class ProxyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::startSuiteService(suiteDir_, svc_, "proxy-svc"); }
  static void TearDownTestSuite() { test::stopSuiteService(suiteDir_, svc_); }

  void SetUp() override { fresh(); }

  // A machine of its own for each run: nothing one run leaves decides the next.
  void fresh() {
    // cfg_ is built from this directory's path, so both are replaced together. Whatever a test
    // changed in cfg_ is lost with the next call.
    machine_ = std::make_unique<test::TempDir>("proxy-machine");
    cfg_ = test::rootedConfig(machine_->path());
    test::useService(cfg_, *svc_);
    test::makeDirs(joinPath(cfg_.homeDir, ".claude"));
  }

  // The command line runs inside the test process, so proxy variables set by the test reach it
  // through the environment, and its output lands in strings that can be searched.
  CliRun run(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    const int st = runCli(args, cfg_, out, err, false);
    return {st, out.str(), err.str()};
  }

  // The secrets are in none of what the run showed or left: standard output
  // and error, every file under the machine's root (the log among them), and
  // the diagnostics bundle exported afterwards, unzipped.
  void expectNowhere(const CliRun& r, const std::vector<std::string>& secrets) {
    // These two streams exist only in `r`; they are not files, so the walk further down would not
    // see them.
    for (const std::string& secret : secrets) {
      EXPECT_EQ(r.out.find(secret), std::string::npos) << r.out;
      EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
    }
    // Both the bundle and its unzipped copy go under the machine's root, so that a single walk
    // covers the log, the other leftovers and the bundle's contents.
    const std::string zip = joinPath(machine_->path(), "bundle.zip");
    // The export is a run of its own under the caller's environment. Call this helper while the
    // proxy variables are still set, or the summary check at the end fails.
    const CliRun exported = run({"--export-diagnostics", zip});
    // A failed ASSERT leaves only this helper; the caller's loop goes on with its next case.
    ASSERT_EQ(exported.status, 0) << exported.err;
    for (const std::string& secret : secrets) EXPECT_EQ(exported.out.find(secret), std::string::npos);
    const std::string unzipped = joinPath(machine_->path(), "bundle");
    RunOptions o;
    o.env = minimalEnv("/", "/tmp");
    ASSERT_EQ(runProcess("/usr/bin/unzip", {"-q", zip, "-d", unzipped}, o).status, 0);
    int files = 0;
    for (const auto& e : fs::recursive_directory_iterator(machine_->path())) {
      // The zip is skipped because its contents are compressed and a plain search would prove
      // nothing. The unzipped files are searched in its place.
      if (!e.is_regular_file() || e.path() == zip) continue;
      ++files;
      const std::string text = test::readFile(e.path().string());
      for (const std::string& secret : secrets)
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << e.path();
    }
    // Without this the search would also pass on a walk that found no files.
    EXPECT_GT(files, 0);
    // The bundle says a proxy was set, and nothing more.
    const auto summary = nlohmann::json::parse(test::readFile(joinPath(unzipped, "summary.json")));
    // This holds for every set of variables the callers use, even the case with only http_proxy
    // and HTTP_PROXY, which the install itself does not follow.
    EXPECT_EQ(summary["proxy_env_present"], true);
  }

  static test::TempDir* suiteDir_;
  static DistributionService* svc_;
  test::TempDir dir_{"proxy"};
  std::unique_ptr<test::TempDir> machine_;
  InstallerConfig cfg_;
};

test::TempDir* ProxyTest::suiteDir_ = nullptr;
DistributionService* ProxyTest::svc_ = nullptr;

TEST_F(ProxyTest, EveryRequestOfAnInstallGoesThroughTheTunnel) {
  // One proxy serves all three runs, so its log adds up: three requests for each of three
  // variables make the nine tunnels counted at the end.
  test::ForwardProxy proxy(dir_.path());
  for (const char* variable : {"https_proxy", "HTTPS_PROXY", "ALL_PROXY"}) {
    SCOPED_TRACE(variable);
    fresh();
    test::ProxyVariables vars({{variable, proxy.url()}});
    const CliRun r = run({"--no-install-base", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(nlohmann::json::parse(r.out)["status"], "installed");
  }
  // Metadata, archive and signature, three runs: each its own tunnel to the service.
  const std::string target = "CONNECT 127.0.0.1:" + std::to_string(portOf(svc_->connectTo()));
  // The log is searched for the address and port that connectTo leads to, not for the service's
  // host name, because that address is what the client asks the proxy to open.
  std::size_t tunnels = 0;
  const std::string log = proxy.log();
  for (auto at = log.find(target); at != std::string::npos; at = log.find(target, at + 1)) ++tunnels;
  EXPECT_EQ(tunnels, 9u) << log;
}

TEST_F(ProxyTest, RefusalsAndTheNoProxyListEachHaveTheirOutcome) {
  test::ForwardProxy open(dir_.sub(""));
  test::TempDir authDir("proxy-auth"), portDir("proxy-port");
  // Each proxy gets a directory of its own, so their logs stay apart and the last check can read
  // the log of this one alone.
  test::ForwardProxy authed(authDir.path(), {.user = kUser, .password = kSecret, .connectPorts = {}});
  // The service listens on another port than 443, so this proxy turns down the tunnel although it
  // is reachable and asks for no credentials.
  test::ForwardProxy portOnly(portDir.path(), {.user = {}, .password = {}, .connectPorts = {443}});
  // The number is kept because it serves twice: in the URL of the dead proxy, and in the strings
  // that must not turn up in any output.
  const int deadPort = fault::deadPort();
  const std::string dead = "http://127.0.0.1:" + std::to_string(deadPort);
  const std::string right = authed.url(std::string(kUser) + ":" + kSecret);
  // The wrong password contains the right one, so a search for kSecret finds a leak of either.
  const std::string wrong = authed.url(std::string(kUser) + ":wrong-" + kSecret);

  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> vars;
    int status;
    std::string code;  // "" : installed
    std::string sentence;
  };
  // The dead proxy is what makes the bypass cases prove something: an install succeeds only if the
  // host was reached directly. The failing list, "ombrel.tes,rel.test", holds near misses.
  // "dist.ombrel.test" does end in "rel.test", but not at a dot, so it must not match. In the last
  // case the dead proxy sits in ALL_PROXY, so success shows that https_proxy was taken.
  const std::vector<Case> cases = {
      {"Basic credentials that are right", {{"https_proxy", right}}, 0, "", ""},
      {"Basic credentials that are wrong", {{"https_proxy", wrong}}, 1, "proxy_auth_required",
       "代理服务器拒绝了连接请求（HTTP 401，需要身份验证）"},
      {"no credentials for a proxy that wants them", {{"https_proxy", authed.url()}}, 1, "proxy_auth_required",
       "代理服务器拒绝了连接请求（HTTP 407，需要身份验证）"},
      {"a proxy that allows CONNECT to port 443 only", {{"https_proxy", portOnly.url()}}, 1, "proxy_forbidden",
       "代理服务器拒绝了连接请求（HTTP 403，禁止访问）"},
      {"no proxy listening", {{"https_proxy", dead}}, 1, "proxy_unreachable", "无法连接代理服务器，请检查代理设置"},
      {"a proxy URL of an unknown scheme", {{"https_proxy", "ftp://127.0.0.1:21"}}, 1, "proxy_setting_invalid",
       "代理设置无效（https_proxy），请检查代理设置"},
      {"no_proxy names the host", {{"https_proxy", dead}, {"no_proxy", "other.test,dist.ombrel.test"}}, 0, "", ""},
      {"NO_PROXY names a parent domain", {{"https_proxy", dead}, {"NO_PROXY", "ombrel.test"}}, 0, "", ""},
      {"no_proxy names a suffix with its dot", {{"https_proxy", dead}, {"no_proxy", ".ombrel.test"}}, 0, "", ""},
      {"no_proxy is a star", {{"HTTPS_PROXY", dead}, {"no_proxy", "*"}}, 0, "", ""},
      {"no_proxy names another host", {{"https_proxy", dead}, {"no_proxy", "ombrel.tes,rel.test"}}, 1,
       "proxy_unreachable", "无法连接代理服务器，请检查代理设置"},
      {"http_proxy is not read for https", {{"http_proxy", dead}, {"HTTP_PROXY", dead}}, 0, "", ""},
      {"https_proxy wins over ALL_PROXY", {{"https_proxy", open.url()}, {"ALL_PROXY", dead}}, 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    test::ProxyVariables vars(c.vars);
    const CliRun r = run({"--no-install-base", "--json"});
    EXPECT_EQ(r.status, c.status) << r.err;
    // Standard output must be one JSON document on failure as well as on success; any stray text
    // there makes the parse throw.
    const auto j = nlohmann::json::parse(r.out);
    if (c.code.empty()) {
      EXPECT_EQ(j["status"], "installed") << r.out;
    } else {
      EXPECT_EQ(j["code"], c.code) << r.out;
      // The proxy already fails the first request, so the stage is the same in every failing case.
      EXPECT_EQ(j["stage"], "mailbox_auth");
      EXPECT_EQ(j["message"], c.sentence);
      // Standard error may hold other lines before it, but the sentence has to come last and match
      // the JSON message word for word.
      EXPECT_EQ(lastLine(r.err), c.sentence);
    }
    // Nor the address of a proxy that could not be reached (libcurl's words name it).
    expectNowhere(r, {kSecret, "port " + std::to_string(deadPort), "127.0.0.1:" + std::to_string(deadPort)});
  }
  // The proxy's own words reach the log as the transfer's detail.
  EXPECT_NE(authed.log().find("CONNECT"), std::string::npos);
}

// A proxy that answers the tunnel request with a head of the test's choice
// (a plain TCP listener on loopback; one connection per case), so that each
// refusal a real proxy may send is met: only the server's answer is the answer.
TEST(ProxyTunnelHead, EachRefusalOfTheTunnelHasItsCode) {
  struct Case {
    const char* name;
    std::string head;  // what the proxy answers to CONNECT, then it closes
    std::string code;
    std::string sentence;
  } cases[] = {
      {"407", "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"x\"\r\n"
              "Content-Length: 0\r\n\r\n",
       "proxy_auth_required", "代理服务器拒绝了连接请求（HTTP 407，需要身份验证）"},
      {"403", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", "proxy_forbidden",
       "代理服务器拒绝了连接请求（HTTP 403，禁止访问）"},
      {"502", "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n", "proxy_bad_gateway",
       "代理服务器无法连接目标服务器（HTTP 502）"},
      {"503", "HTTP/1.0 503 Service Unavailable\r\n\r\n", "proxy_refused", "代理服务器拒绝了连接请求（HTTP 503）"},
      // The tunnel's own head and then nothing: never taken for the server's answer.
      {"tunnel head alone", "HTTP/1.1 200 Connection established\r\n\r\n", "network_failed", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so bind() lets the kernel pick a free one, and getsockname() then reads
    // back which it was.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Listening starts before the thread and the client do, so a connection that arrives ahead of
    // accept() waits in the queue and is not refused.
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
    // Written by the proxy thread and read here only after join(), so it needs no lock.
    std::string request;
    std::thread proxy([&] {
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) return;
      char buf[4096];
      // TCP may deliver the head in pieces, so reading goes on until the blank line that ends it.
      // An error or a closed connection ends the loop too.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      (void)!::write(fd, c.head.data(), c.head.size());
      ::close(fd);
    });
    test::ProxyVariables vars({{"https_proxy", "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port))}});
    InstallerConfig cfg = test::httpsTestConfig(test::sharedTestPki());
    // Nothing has to listen on port 9: this proxy never connects onward, and the number only shows
    // up in the CONNECT line checked below.
    cfg.connectTo = {test::connectToEntry("dist.test", 9)};
    cfg.dataTimeoutSeconds = 10;
    HttpRequest req;
    req.url = "https://dist.test/x";
    try {
      (void)syncRequest(cfg, req, true, 100);
      // This records the failure and goes on. Leaving the test here would destroy a thread not yet
      // joined, which ends the whole process.
      ADD_FAILURE() << "answered";
    } catch (const InstallerError& e) {
      EXPECT_EQ(std::string(errorCodeName(e.code())), c.code) << e.what() << " | " << e.detail();
      // The case with the tunnel head alone leaves its sentence empty: only its code and a
      // non-empty detail are required.
      if (!c.sentence.empty()) {
        EXPECT_EQ(e.message(), c.sentence);
      }
      EXPECT_FALSE(e.detail().empty());
    }
    proxy.join();
    ::close(listener);
    EXPECT_EQ(request.rfind("CONNECT 127.0.0.1:9 HTTP/1.1\r\n", 0), 0u) << request;
  }
}

// A proxy that dies while a body is flowing, at the fetch.
class ProxyFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.http().Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      // The declared length of 1 GiB is never reached. Sixteen chunks of 64 KiB bring the offset
      // to 1 MiB, and the next call stalls, so the client is left waiting in the middle of a body.
      res.set_content_provider(std::size_t{1} << 30, "application/octet-stream",
                               [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset >= (1u << 20)) {
                                   // Tells the killer thread that body bytes have been sent, so
                                   // the proxy dies during the transfer and not before it.
                                   stalled_ = true;
                                   // At most 200 waits of 50 ms, or 10 s; stop_ ends the wait
                                   // early. Returning false then breaks the response off.
                                   for (int i = 0; i < 200 && !stop_; ++i)
                                     std::this_thread::sleep_for(std::chrono::milliseconds(50));
                                   return false;
                                 }
                                 const std::string chunk(64 * 1024, 'z');
                                 sink.write(chunk.data(), chunk.size());
                                 return true;
                               });
    });
    server_.start();
    cfg_ = test::httpsTestConfig(pki_);
    cfg_.connectTo = {server_.connectTo("dist.test")};
    cfg_.dataTimeoutSeconds = 30;
  }
  void TearDown() override {
    // Set before the server is stopped, so a handler still in its wait loop returns within about
    // 50 ms and does not hold things up for the rest of its 10 s.
    stop_ = true;
    server_.stop();
  }

  test::TempDir dir_{"proxy-fetch"};
  pki::LocalPki pki_ = test::sharedTestPki();
  // Built from pki_, which therefore has to be declared before it.
  test::HttpsTestServer server_{pki_};
  InstallerConfig cfg_;
  // Atomic because the server's handler, the killer thread and the test itself share them.
  std::atomic<bool> stalled_{false}, stop_{false};
};

TEST_F(ProxyFetchTest, AProxyThatDiesMidTransferFailsTheRequestAtOnce) {
  test::ForwardProxy proxy(dir_.path());
  test::ProxyVariables vars({{"https_proxy", proxy.url(std::string(kUser) + ":" + kSecret)}});
  std::thread killer([&] {
    // Waits up to 400 times 25 ms, or 10 s, for the stall, then kills the proxy either way, so
    // this thread ends even if no body ever flowed. The check of stalled_ after the join tells the
    // two apart.
    for (int i = 0; i < 400 && !stalled_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    proxy.kill();
  });
  HttpRequest req;
  req.url = "https://dist.test/stall";
  // The clock starts before the request, so the 9 s allowed below also cover the time it takes to
  // reach the stall.
  const auto start = std::chrono::steady_clock::now();
  try {
    (void)syncRequest(cfg_, req, true, std::int64_t{2} << 30);
    ADD_FAILURE() << "the transfer ended without an error";
  } catch (const InstallerError& e) {
    EXPECT_EQ(e.code(), ErrorCode(ProductError::networkFailed)) << e.what();
    EXPECT_EQ(std::string(e.what()).find(kSecret), std::string::npos);
    EXPECT_EQ(e.detail().find(kSecret), std::string::npos);
  }
  killer.join();
  EXPECT_TRUE(stalled_);
  // Well before the stalled server would give up (10 s) or the idle bound (30 s).
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(9));
}

// The base application's image through the proxy: cut mid-body (the partial
// file kept), then resumed on the next run with a range that reaches the
// mirror through the tunnel, and installed.
TEST(ProxyBaseImage, ACutImageIsResumedThroughTheTunnelAndInstalled) {
  constexpr std::int64_t kMiB = 1 << 20;
  const std::int64_t n = 12 * kMiB, cut = 5 * kMiB;
  const std::string file = InstallerConstants::baseAppFilename();
  const std::string cdn = "/downloads/base/" + file;
  const std::string github = "/ombrel/vm-manager/releases/download/v1.7.20/" + file;
  const std::string fakeTools = std::string(OMBREL_FIXTURES_DIR) + "/fake_tools";
  test::TempDir root("proxy-image");
  const pki::LocalPki pki = test::sharedTestPki();
  test::GeneratedImage image(n);
  test::ImageMirror mirror(pki, image);
  InstallerConfig cfg = test::httpsTestConfig(pki, test::rootedConfig(root.path()));
  cfg.apiBase = "https://dist.test";
  // The prefix ends in "v" because the version follows directly: "v", "1.7.20/" and the file name
  // give the `github` path above.
  cfg.mirrorReleasePrefix = "https://mirror.test/ombrel/vm-manager/releases/download/v";
  // Both host names lead to the same mirror server. It tells the two sources apart by path and
  // records their requests in one list, in order.
  cfg.connectTo = {mirror.connectTo("dist.test"), mirror.connectTo("mirror.test")};
  cfg.machineOverride = "arm64";
  // Fixture programs take the place of the macOS tools, so the install step runs without a real
  // disk image or signature.
  cfg.hdiutil = fakeTools + "/hdiutil";
  cfg.ditto = fakeTools + "/ditto";
  cfg.codesign = fakeTools + "/codesign";
  cfg.dataTimeoutSeconds = 5;
  // Size and hash come from the generated 12 MiB image, so the resumed file passes only if its two
  // parts join to exactly these bytes.
  cfg.baseAppSize = n;
  cfg.baseAppSha256 = image.sha256Hex();
  const std::string state = root.sub("home/.fake-tools");
  fs::create_directories(state);
  fs::copy(fakeTools + "/volume", state + "/volume", fs::copy_options::recursive);

  test::TempDir proxyDir("proxy-image-proxy");
  test::ForwardProxy proxy(proxyDir.path());
  test::ProxyVariables vars({{"https_proxy", proxy.url()}});
  // Each call builds a new InstallerCore on the same cache directory, so only what is on disk
  // carries over, as between two real runs. It gives the error's message, or nothing when the
  // install succeeded.
  const auto attempt = [&]() -> std::optional<std::string> {
    InstallerCore core(cfg, root.sub("cache"));
    try {
      (void)core.ensureBaseApp(InstallObserver{});
    } catch (const InstallerError& e) {
      return e.message();
    }
    return std::nullopt;
  };
  // In the first run the first source breaks off at 5 MiB and the second answers 503, so no source
  // is left and the attempt has to fail.
  mirror.serve(cdn, {.dropAt = cut});
  mirror.serve(github, {.status = 503});
  // A value here means an error message: the first attempt is required to fail.
  ASSERT_TRUE(attempt());
  // The same path now serves the image without a fault, so the second run needs one request only.
  mirror.serve(cdn, {});
  const std::optional<std::string> second = attempt();
  ASSERT_FALSE(second) << *second;
  const auto reqs = mirror.requests();
  // The cut download, the 503 from the other source, and the resumed download.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].range, "");
  // With the cut at 5 MiB this is "bytes=5242880-": the second run asks for just the missing 7
  // MiB.
  EXPECT_EQ(reqs[2].range, "bytes=" + std::to_string(cut) + "-");
  const std::string mirrorPort = mirror.connectTo("x").substr(mirror.connectTo("x").rfind(':') + 1);
  std::size_t tunnels = 0;
  const std::string log = proxy.log(), target = "CONNECT 127.0.0.1:" + mirrorPort;
  for (auto at = log.find(target); at != std::string::npos; at = log.find(target, at + 1)) ++tunnels;
  EXPECT_EQ(tunnels, 3u) << log;
  EXPECT_TRUE(fs::exists(cfg.systemApplicationsDir + "/" + InstallerConstants::baseAppBundleName));
}

// nginx on loopback speaking HTTP/2 over TLS with the test certificate, one
// server block's `body` of its own; the access log names each request's
// protocol. Stopped (and waited for) when the object goes.
class Http2Server {
 public:
  Http2Server(const std::string& dir, const pki::LocalPki& pki, const std::string& body) : dir_(dir) {
    test::makeDirs(dir_ + "/temp");
    // deadPort() has closed the port by the time nginx binds it, so another process may take it in
    // between. Only that error leads to another try with a new port, up to five in all; any other
    // throws at once with nginx's own words.
    for (int attempt = 0; attempt < 5 && master_ < 0; ++attempt) {
      port_ = fault::deadPort();
      // The pid file, logs and temporary paths all lie under dir_, so nginx needs no system
      // directory to write to. `body` goes inside the server block, just before the closing
      // braces, and must bring its own complete directives.
      const std::string conf =
          "pid " + dir_ + "/nginx.pid;\nerror_log " + dir_ + "/error.log info;\nworker_processes 1;\n"
          "events { worker_connections 64; }\nhttp {\n"
          "  log_format proto '$server_protocol $request_uri $status';\n"
          "  access_log " + dir_ + "/access.log proto;\n"
          "  client_body_temp_path " + dir_ + "/temp/body;\n  proxy_temp_path " + dir_ + "/temp/proxy;\n"
          "  fastcgi_temp_path " + dir_ + "/temp/fastcgi;\n  uwsgi_temp_path " + dir_ + "/temp/uwsgi;\n"
          "  scgi_temp_path " + dir_ + "/temp/scgi;\n"
          "  server {\n    listen 127.0.0.1:" + std::to_string(port_) + " ssl http2;\n"
          "    ssl_certificate " + pki.certPath + ";\n    ssl_certificate_key " + pki.keyPath + ";\n" +
          body + "  }\n}\n";
      test::writeFile(dir_ + "/nginx.conf", conf);
      const ProcessResult r =
          runProcess("/usr/sbin/nginx", {"-p", dir_, "-c", dir_ + "/nginx.conf", "-e", dir_ + "/error.log"},
                     RunOptions{.env = EnvMap{{"PATH", "/usr/sbin:/usr/bin:/bin"}}, .timeoutSeconds = 30});
      // The process started here ends once nginx is in the background, so the pid to signal later
      // is read from the pid file.
      if (r.status == 0) master_ = std::stoi(test::readFile(dir_ + "/nginx.pid"));
      else if (r.err.find("Address already in use") == std::string::npos) throw std::runtime_error(r.err);
    }
    if (master_ < 0) throw std::runtime_error("nginx did not start");
  }
  ~Http2Server() { stop(); }
  // A copy would hold the same pid, and both objects would try to stop the same nginx.
  Http2Server(const Http2Server&) = delete;
  Http2Server& operator=(const Http2Server&) = delete;

  int port() const { return port_; }
  // Stops nginx (it daemonised: not our child) and answers its access log.
  std::string stopAndReadLog() {
    // Reading comes after the exit, so the log can gain no more lines. The destructor's later call
    // then does nothing.
    stop();
    return test::readFile(dir_ + "/access.log");
  }

 private:
  void stop() {
    // Makes a second call harmless, and keeps -1 away from kill(), where it would mean every
    // process the user may signal.
    if (master_ <= 0) return;
    ::kill(master_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Signal 0 sends nothing and only asks whether the process exists. waitpid() works for
    // children alone, so this polls every 20 ms, for 30 s at most.
    while (::kill(master_, 0) == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    master_ = -1;
  }
  std::string dir_;
  int port_ = 0;
  pid_t master_ = -1;
};

// A whole install over HTTP/2 through the proxy: nginx in front of the
// distribution service, every request of the install through the tunnel.
TEST_F(ProxyTest, AnInstallOverHttp2GoesThroughTheTunnel) {
  // The client still asks for dist.ombrel.test but now meets nginx, so nginx needs a certificate
  // for that name.
  const pki::LocalPki pki = test::sharedTestPki({"dist.ombrel.test"});
  // nginx ends the client's TLS and opens a connection of its own to the service. proxy_pass gives
  // only an address, so the Host header and the TLS server name are set by hand.
  Http2Server nginx(dir_.sub("nginx"), pki,
                    "    location / {\n      proxy_pass https://127.0.0.1:" + std::to_string(portOf(svc_->connectTo())) +
                        ";\n      proxy_set_header Host dist.ombrel.test;\n      proxy_ssl_server_name on;\n"
                        "      proxy_ssl_name dist.ombrel.test;\n    }\n");
  test::ForwardProxy proxy(dir_.path());
  test::ProxyVariables vars({{"https_proxy", proxy.url()}});
  // SetUp() pointed the configuration straight at the service. Both the CA and the address must
  // change together: the address leads to nginx, and the CA is the one behind its certificate.
  cfg_.caFile = pki.caCertPath;
  cfg_.connectTo = {test::connectToEntry("dist.ombrel.test", nginx.port())};
  const CliRun r = run({"--no-install-base", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out)["status"], "installed");
  std::size_t tunnels = 0;
  const std::string log = proxy.log(), target = "CONNECT 127.0.0.1:" + std::to_string(nginx.port());
  for (auto at = log.find(target); at != std::string::npos; at = log.find(target, at + 1)) ++tunnels;
  // One install makes three requests, for metadata, archive and signature, each through its own
  // tunnel.
  EXPECT_EQ(tunnels, 3u) << log;
  const std::string access = nginx.stopAndReadLog();
  std::size_t h2 = 0;
  // The log format puts the protocol first on each line, so every match is one request. Only the
  // client's side is logged; the protocol nginx speaks to the service does not appear.
  for (auto at = access.find("HTTP/2.0 "); at != std::string::npos; at = access.find("HTTP/2.0 ", at + 1)) ++h2;
  EXPECT_EQ(h2, 3u) << access;
  // No request may have fallen back to the older protocol, which the count of three alone would
  // not show.
  EXPECT_EQ(access.find("HTTP/1.1"), std::string::npos) << access;
}

}  // namespace
}  // namespace ombrel
