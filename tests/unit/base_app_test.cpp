// ensureBaseApp end to end on this machine: a loopback HTTPS mirror pair, the
// fake hdiutil / ditto / codesign from tests/fixtures/fake_tools (steered and
// observed through $HOME/.fake-tools), real files in a temporary root.
#include <gtest/gtest.h>
#include "pipeline/user_message.h"
#include <nlohmann/json.hpp>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "pipeline/base_app.h"
#include "core/constants.h"
#include "diagnostics/installer_diagnostics.h"
#include "pipeline/installer_core.h"
#include "core/installer_error.h"
#include "core/process_runner.h"
#include "core/sha256.h"
#include "support/https_test_server.h"
#include "support/deep_plist.h"
#include "support/test_env.h"

namespace ombrel {
namespace {

namespace fs = std::filesystem;
using test::listDir;
using test::readFile;
using test::writeFile;

const std::string kBundle = InstallerConstants::baseAppBundleName;
const std::string kFile = InstallerConstants::baseAppFilename();
const std::string kCdnPath = "/downloads/base/" + kFile;
// Equals the path of cfg_.mirrorReleasePrefix, which ends in "/v", followed by "1.7.20/" and the
// file name. A new version has to be changed here and in kDownloadLine together.
const std::string kGithubPath = "/ombrel/vm-manager/releases/download/v1.7.20/" + kFile;
const std::string kDownloadLine = "正在下载开源底座 Ombrel VM Manager v1.7.20...";
const std::string kVerifiedLine = "开源底座 DMG SHA-256 校验通过。";
const std::string kUnreachableLine = "当前镜像不可达，切换备用镜像...";
const std::string kExhausted = "无法从任何官方镜像下载通过 SHA-256 校验的开源底座 DMG";
const std::string kTooLongLine =
    "镜像返回内容过长（超过 " + std::to_string(InstallerConstants::maxTarBytes) + " 字节），自动切换备用镜像...";
const std::string kFakeTools = std::string(OMBREL_FIXTURES_DIR) + "/fake_tools";

// One expected event; duration_ms is only checked for presence (and >= 0).
struct Ev {
  // The helpers and case tables fill Ev by position, so a field inserted in the middle would shift
  // them. An empty optional does not mean "don't care": expectEvents then requires the JSON value
  // to be null.
  std::string step, status, source;
  std::optional<std::int64_t> http;
  std::string error = "none";
  std::optional<std::int64_t> bytes, expected;
  // True asks for a non-negative integer in duration_ms, false asks for null.
  bool timed = false;
  std::optional<bool> sha;
};

// An accepted image has exactly the expected length, so len fills both bytes and expected. The
// last two values are timed and sha.
Ev verifyOk(const std::string& src, std::int64_t len) {
  return {"base_verify", "ok", src, 200, "none", len, len, true, true};
}
// The answer's own body length is not reported for a bad status: bytes is null while the expected
// size is still given.
Ev httpFallback(const std::string& src, std::int64_t status, std::int64_t size) {
  return {"base_download", "fallback", src, status, "base_http_error", std::nullopt, size, true, std::nullopt};
}
// Used for a refused connection and also for a body that grows past the limit. In both cases
// http_status is null, even though the server answered 200 in the second.
Ev netFallback(const std::string& src, std::int64_t size) {
  return {"base_download", "fallback", src, std::nullopt, "base_network_error", std::nullopt, size, true,
          std::nullopt};
}
// Install events come from this machine, so they carry the source "local", no sizes, no duration
// and no digest result.
Ev installEv(const std::string& status, const std::string& code = "none") {
  return {"base_install", status, "local", std::nullopt, code, std::nullopt, std::nullopt, false, std::nullopt};
}
// An event without numbers.
Ev plain(const std::string& step, const std::string& status, const std::string& code = "none") {
  return {step, status, "local", std::nullopt, code, std::nullopt, std::nullopt, false, std::nullopt};
}
// The closing event after both mirrors have failed; it follows their two fallback events.
const Ev kAllFailed = plain("base_download", "error", "base_all_mirrors_failed");

std::string describe(const nlohmann::json& e) { return e.dump(); }

// A failed ASSERT leaves this function and not the calling test, which goes on to its next check.
// The lambda that prints the received events runs only when the counts differ.
void expectEvents(const std::vector<nlohmann::json>& got, const std::vector<Ev>& want) {
  ASSERT_EQ(got.size(), want.size()) << [&] {
    std::string s;
    for (const auto& e : got) s += describe(e) + "\n";
    return s;
  }();
  // The type is checked before get(), which would throw on a string. No expected value means the
  // field must be null.
  const auto optInt = [](const nlohmann::json& v, const std::optional<std::int64_t>& w) {
    return w ? (v.is_number_integer() && v.get<std::int64_t>() == *w) : v.is_null();
  };
  for (size_t i = 0; i < want.size(); ++i) {
    const auto& e = got[i];
    const auto& w = want[i];
    SCOPED_TRACE("event " + std::to_string(i) + ": " + describe(e));
    // at() throws when a key is absent, which gtest reports as a failure; operator[] on a const
    // object would be undefined behaviour there.
    EXPECT_EQ(e.at("step"), w.step);
    EXPECT_EQ(e.at("status"), w.status);
    EXPECT_EQ(e.at("source"), w.source);
    EXPECT_EQ(e.at("error_code"), w.error);
    EXPECT_TRUE(optInt(e.at("http_status"), w.http));
    EXPECT_TRUE(optInt(e.at("bytes_downloaded"), w.bytes));
    EXPECT_TRUE(optInt(e.at("expected_bytes"), w.expected));
    if (w.timed) {
      EXPECT_TRUE(e.at("duration_ms").is_number_integer() && e.at("duration_ms").get<std::int64_t>() >= 0);
    } else {
      EXPECT_TRUE(e.at("duration_ms").is_null());
    }
    // Tests whether an expectation is present, not its value: an expected false enters this branch
    // and is compared, while nullopt requires null.
    if (w.sha) {
      EXPECT_EQ(e.at("sha256_matched"), *w.sha);
    } else {
      EXPECT_TRUE(e.at("sha256_matched").is_null());
    }
  }
}

// The fixed seed gives the same bytes on each call, so an image built before a repeated SetUp()
// still matches the one built after it. The bytes are noise and not a disk image; the bundle comes
// from the volume tree that SetUp() copies.
std::string makeImage(size_t n) {
  std::mt19937 rng(20240517);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

// lstat does not follow links, so a dangling symlink counts as present. A check that followed
// links would miss it.
bool lexists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// One request as the server received it. The test hosts share a single loopback server, so the
// Host header is what tells the mirrors apart.
struct Seen {
  std::string host, path, userAgent;
};

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

// Holds one server, one configuration and one temporary root per case. Tests with a case table
// call TearDown() and then SetUp() in their loop, because gtest has already run SetUp() once. Both
// therefore have to work repeatedly on the same object. The members are public because the case
// lambdas receive the fixture by reference.
class BaseAppTest : public ::testing::Test {
 public:
  void SetUp() override {
    root_ = std::make_unique<test::TempDir>("baseapp");
    // Needed for repeated calls, where routes and requests of the previous case would otherwise
    // remain. No lock is taken: no server is running at this point, since TearDown() has stopped
    // the earlier one.
    routes_.clear();
    seen_.clear();
    expectDetached_ = true;
    pki_ = test::sharedTestPki();
    server_ = std::make_unique<test::HttpsTestServer>(pki_);
    // One catch-all route, so requests for paths that nobody serves are recorded as well and then
    // get 404. Tests can rely on seen() showing a stray GET.
    server_->http().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      // The handler is copied out under the lock and called after it is released. A slow handler
      // then does not block serve() or seen(), and one that calls either of them does not
      // deadlock.
      Handler h;
      {
        std::lock_guard<std::mutex> lock(mu_);
        seen_.push_back({req.get_header_value("Host"), req.path, req.get_header_value("User-Agent")});
        if (auto it = routes_.find(req.path); it != routes_.end()) h = it->second;
      }
      if (h)
        h(req, res);
      else
        res.status = 404;
    });
    server_->start();

    cfg_ = test::httpsTestConfig(pki_, test::rootedConfig(root().path()));
    cfg_.apiBase = "https://dist.test";
    cfg_.mirrorReleasePrefix = "https://mirror.test/ombrel/vm-manager/releases/download/v";
    // Entry 0 must stay dist.test: the unreachable-host cases overwrite connectTo[0] to send that
    // host to a refusing port.
    cfg_.connectTo = {server_->connectTo("dist.test"), server_->connectTo("mirror.test"),
                      server_->connectTo("other.test")};
    // Lets the install path run on whatever machine builds the tests; NotAppleSilicon overrides it
    // again.
    cfg_.machineOverride = "arm64";
    useTools(kFakeTools);
    // 96 * 1024 + 7 is 98311 bytes. Size and digest in cfg_ are derived from this image, so a test
    // that replaces image_ has to set both again, as the small-tmpfs test does.
    image_ = makeImage(96 * 1024 + 7);
    cfg_.baseAppSize = static_cast<std::int64_t>(image_.size());
    cfg_.baseAppSha256 = sha256Hex(image_);

    state_ = root().sub("home/.fake-tools");
    fs::create_directories(state_);
    // A private copy, so that a case can damage, rename or delete parts of the volume without
    // touching the shared fixtures.
    fs::copy(kFakeTools + "/volume", state_ + "/volume", fs::copy_options::recursive);
    sysApps_ = cfg_.systemApplicationsDir;
    // Not created here; several tests check that an install into the system directory does not
    // create it either.
    homeApps_ = root().sub("home/Applications");
  }

  void TearDown() override {
    // Whatever happened: no staging directory, no work directory, no image
    // left attached (as the fake hdiutil records it).
    for (const auto& dir : {sysApps_, homeApps_})
      for (const auto& name : listDir(dir))
        EXPECT_EQ(name.rfind(".qzk-base-stage-", 0), std::string::npos) << dir << "/" << name;
    // rfind with position 0 can match at the start of the name only, so npos means "does not begin
    // with this prefix".
    for (const auto& name : listDir(cfg_.tmpDir))
      EXPECT_EQ(name.rfind("qzk-base-", 0), std::string::npos) << name;
    // Cleared by the tests in which the fake has to stay attached; SetUp() sets it back to true.
    if (expectDetached_) {
      EXPECT_EQ(attached(), "");
    }
    // Must happen before the fixture is destroyed or set up again, because the server's handler
    // uses this object's mutex, routes and request list.
    server_->stop();
  }

  // The fake hdiutil, ditto and codesign from `dir`.
  void useTools(const std::string& dir) {
    cfg_.hdiutil = dir + "/hdiutil";
    cfg_.ditto = dir + "/ditto";
    cfg_.codesign = dir + "/codesign";
  }
  // Replaces an earlier handler for the same path. The lock is needed because the server is
  // already running when tests call this.
  void serve(const std::string& path, Handler h) {
    std::lock_guard<std::mutex> lock(mu_);
    routes_[path] = std::move(h);
  }
  // The body moves into the closure, so the caller's string need not outlive the call. set_content
  // announces a Content-Length, unlike the chunked case further down.
  void serveBody(const std::string& path, std::string body, int status = 200) {
    serve(path, [body = std::move(body), status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/octet-stream");
    });
  }
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

  // Takes effect through a file under state_, so it has to come after SetUp(), and the next
  // SetUp() discards it along with the old root.
  void setMode(const std::string& tool, const std::string& mode) { writeFile(state_ + "/" + tool + ".mode", mode); }
  // An empty string means nothing is attached, whether the record is missing or empty.
  std::string attached() const {
    return lexists(state_ + "/attached") ? readFile(state_ + "/attached") : std::string();
  }
  // A log line is the tool name followed by its arguments in brackets, such as "hdiutil [detach]
  // [-force] [/path]". The prefix is matched at the line's start, so "hdiutil [detach]" counts
  // forced detaches as well as plain ones. A missing log means no tool ran.
  std::vector<std::string> calls(const std::string& prefix = "") const {
    std::vector<std::string> out;
    if (!lexists(state_ + "/calls.log")) return out;
    std::string all = readFile(state_ + "/calls.log");
    size_t pos = 0;
    while (pos < all.size()) {
      size_t nl = all.find('\n', pos);
      // With no newline left, nl - pos is a huge count that substr cuts to the end of the text, so
      // an unterminated last line is still returned.
      std::string line = all.substr(pos, nl - pos);
      if (line.rfind(prefix, 0) == 0) out.push_back(line);
      pos = nl == std::string::npos ? all.size() : nl + 1;
    }
    return out;
  }

  // The outcome of one call. An empty answer alone does not mean failure, as the x86_64 case
  // shows; error is what separates the two.
  struct Run {
    std::optional<std::string> answer;
    std::optional<std::string> error;  // localised description of a failure
    bool installerError = false;
    std::optional<DiagStep> step;  // the step an InstallerError names
    std::vector<std::string> log;
    std::vector<nlohmann::json> events;
  };

  // Builds a fresh InstallerCore from cfg_ as it stands, so changes to the configuration must be
  // made before the call.
  Run run(const std::string& cacheDir = "") {
    Run r;
    InstallerCore core(cfg_, cacheDir.empty() ? root().sub("cache") : cacheDir);
    try {
      r.answer = core.ensureBaseApp([&](const std::string& line) { r.log.push_back(line); });
    } catch (const InstallerError& e) {
      r.error = e.message();
      // Keeps the installer's own failures apart from platform errors such as a tool that cannot
      // be started; the tests expect different messages and events for the two.
      r.installerError = true;
      r.step = e.stage();
    } catch (const std::exception& e) {
      r.error = userFacingMessage(e);
    }
    // Reached after a failure too, since both handlers swallow the exception. A failed run
    // therefore returns its events and log along with its error.
    core.diagnostics.flush();
    r.events = core.diagnostics.memoryEventsSnapshot();
    return r;
  }

  // run() on a thread that has given up root. Everything the call touches
  // must belong to that user: the trees under `tops` are handed to it.
  Run runAsNobody(const std::vector<std::string>& tops) {
    const uid_t nobody = 65534;
    ::chmod(root().path().c_str(), 0755);
    // The shared certificate lies in the build tree, which may be closed to the unprivileged user,
    // so that user reads a copy in the temporary root.
    fs::copy_file(pki_.caCertPath, root().sub("ca.pem"), fs::copy_options::overwrite_existing);
    ::chmod(root().sub("ca.pem").c_str(), 0644);
    cfg_.caFile = root().sub("ca.pem");
    // The checkout may sit where that user cannot reach (a 0700 temporary
    // clone, say), so the tools it runs come from a copy it can.
    const std::string tools = root().sub("tools");
    fs::copy(kFakeTools, tools, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    ::chmod(tools.c_str(), 0755);
    useTools(tools);
    for (const auto& top : tops) {
      // The recursive iterator does not yield its starting directory, so that one is handed over
      // separately. Below it lchown changes a symlink itself and leaves its target's owner alone.
      EXPECT_EQ(::chown(top.c_str(), nobody, nobody), 0) << top;
      for (const auto& e : fs::recursive_directory_iterator(top))
        EXPECT_EQ(::lchown(e.path().c_str(), nobody, nobody), 0) << e.path();
    }
    // Comes after the copying and the ownership changes, which need root. The destructor restores
    // the credentials once the result has been built, so the caller carries on as root.
    test::ThreadCredentials asNobody(nobody, nobody);
    EXPECT_TRUE(asNobody.ok());
    // Going on as root would let the permission tests pass without testing anything. The empty Run
    // has neither answer nor error, which fails the caller's checks.
    if (!asNobody.ok()) return Run{};
    // The default cache would be a new directory directly in the root, where this user may not
    // create one. The home tree has been handed over, provided the caller listed it in tops.
    return run(root().sub("home/cache"));
  }

  std::string sysTarget() const { return sysApps_ + "/" + kBundle; }
  std::string homeTarget() const { return homeApps_ + "/" + kBundle; }
  std::int64_t size() const { return static_cast<std::int64_t>(image_.size()); }

  test::TempDir& root() { return *root_; }
  std::unique_ptr<test::TempDir> root_;
  pki::LocalPki pki_;
  // Declared before mu_, routes_ and seen_, so it is destroyed after them; this is why TearDown()
  // stops the server explicitly.
  std::unique_ptr<test::HttpsTestServer> server_;
  InstallerConfig cfg_;
  std::string image_, state_, sysApps_, homeApps_;
  bool expectDetached_ = true;
  // Guards routes_ and seen_, which the server's threads use while the test is running.
  std::mutex mu_;
  std::map<std::string, Handler> routes_;
  std::vector<Seen> seen_;
};

// Version 1.7.19 is one step below the 1.7.20 on offer. In the first test the older copy still
// counts as installed, since the identifier matches.
void placeBundle(const std::string& at, const std::string& id) {
  writeFile(at + "/Contents/Info.plist",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
            "<key>CFBundleIdentifier</key><string>" + id + "</string>"
            "<key>CFBundleShortVersionString</key><string>1.7.19</string></dict></plist>\n");
}

// ---------------------------------------------------------------------------

TEST_F(BaseAppTest, AlreadyInstalledAnswersItWithoutAnyRequest) {
  placeBundle(sysTarget(), InstallerConstants::baseAppBundleId);
  // A good image is on offer, so a needless download would succeed and show up in seen() instead
  // of failing for some other reason.
  serveBody(kCdnPath, image_);
  const Run r = run();
  ASSERT_FALSE(r.error) << *r.error;
  EXPECT_EQ(r.answer, sysTarget());
  EXPECT_EQ(r.log, std::vector<std::string>{"已检测到开源底座：" + sysTarget() + " (v1.7.19)，跳过重复安装。"});
  expectEvents(r.events, {plain("base_detect", "skip")});
  EXPECT_TRUE(seen().empty());
  EXPECT_TRUE(calls().empty());
}

TEST_F(BaseAppTest, NotAppleSiliconAnswersNothingWithoutFailing) {
  cfg_.machineOverride = "x86_64";
  serveBody(kCdnPath, image_);
  const Run r = run();
  ASSERT_FALSE(r.error) << *r.error;
  EXPECT_FALSE(r.answer);
  EXPECT_EQ(r.log, std::vector<std::string>{"当前 Mac 非 Apple Silicon (arm64)，跳过开源底座安装。"});
  // The event has status "error" although the call does not throw: the caller just gets an empty
  // answer and can continue without the base application.
  expectEvents(r.events, {plain("base_detect", "error", "arch_unsupported")});
  EXPECT_TRUE(seen().empty());
  EXPECT_TRUE(calls().empty());
}

TEST_F(BaseAppTest, InstallsFromFirstMirrorIntoWritableApplications) {
  serveBody(kCdnPath, image_);
  const Run r = run();
  ASSERT_FALSE(r.error) << *r.error;
  EXPECT_EQ(r.answer, sysTarget());
  EXPECT_EQ(r.log, (std::vector<std::string>{kDownloadLine, kVerifiedLine, "已安装开源底座至 " + sysTarget()}));
  // A good download is reported once, as base_verify ok; there is no separate base_download event
  // for it.
  expectEvents(r.events, {verifyOk("cdn", size()), installEv("ok")});

  // The installed copy is the image's bundle, with nothing else beside it.
  EXPECT_EQ(readFile(sysTarget() + "/Contents/Info.plist"),
            readFile(kFakeTools + "/volume/" + kBundle + "/Contents/Info.plist"));
  EXPECT_EQ(listDir(sysApps_), std::vector<std::string>{kBundle});
  EXPECT_FALSE(lexists(homeApps_));

  const auto s = seen();
  // One request in total, so the second mirror is not contacted once the first has delivered a
  // good image.
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].host, "dist.test");
  EXPECT_EQ(s[0].path, kCdnPath);
  EXPECT_EQ(s[0].userAgent, "OmbrelVMManager-Mailbox-InstallerApp/1.0.10");

  // Exact command lines: attach, copy into the hidden staging dir, signature
  // check of the staged copy, one plain detach.
  const auto c = calls();
  ASSERT_EQ(c.size(), 4u) << testing::PrintToString(c);
  const std::string work = cfg_.tmpDir + "/qzk-base-";
  // The work directory has a random suffix, so each line is compared in pieces around it. The
  // expected shape is [-mountrandom] [tmp/qzk-base-X/mnt] [tmp/qzk-base-X/file]: mount point and
  // image both lie under the work directory that TearDown() looks for.
  EXPECT_EQ(c[0].rfind("hdiutil [attach] [-nobrowse] [-readonly] [-noautoopen] [-owners] [off] [-plist] "
                       "[-mountrandom] [" + work, 0), 0u) << c[0];
  EXPECT_NE(c[0].find("/mnt] [" + work), std::string::npos) << c[0];
  EXPECT_NE(c[0].find("/" + kFile + "]"), std::string::npos) << c[0];
  EXPECT_EQ(c[1].rfind("ditto [" + work, 0), 0u) << c[1];
  // The staging directory is inside the target's own directory, so the final move stays within one
  // directory and needs no second copy.
  EXPECT_NE(c[1].find("/" + kBundle + "] [" + sysApps_ + "/.qzk-base-stage-"), std::string::npos) << c[1];
  // The signature is checked on the staged copy, before the bundle gets its final name. A bundle
  // that fails the check does not appear at the target.
  EXPECT_EQ(c[2].rfind("codesign [--verify] [--deep] [--strict] [" + sysApps_ + "/.qzk-base-stage-", 0), 0u)
      << c[2];
  EXPECT_EQ(c[3].rfind("hdiutil [detach] [" + work, 0), 0u) << c[3];
}

// One mirror attempt going wrong in each possible way, then the second mirror.
TEST_F(BaseAppTest, FirstMirrorFailuresFallBackToSecond) {
  // The setUp functions take the fixture as an argument because they run after SetUp() has rebuilt
  // it in the loop. An empty firstLog means the failed attempt adds no line of its own, which is
  // so for HTTP statuses.
  struct Case {
    const char* name;
    std::function<void(BaseAppTest&)> setUp;  // arranges the first mirror
    std::function<std::vector<Ev>(std::int64_t size)> firstEvents;
    std::vector<std::string> firstLog;  // after the first download line
  };
  // image_ is already filled, because gtest ran SetUp() before this body. Later SetUp() calls make
  // an image of the same size, so 98310 holds for the whole table.
  const std::string shortLine = "镜像返回字节数不符（" + std::to_string(image_.size() - 1) + "），自动切换备用镜像...";
  const std::vector<Case> cases = {
      {"404",
       [](BaseAppTest& t) { t.serveBody(kCdnPath, "not here", 404); },
       [](std::int64_t n) { return std::vector<Ev>{httpFallback("cdn", 404, n)}; },
       {}},
      {"one byte short",
       [](BaseAppTest& t) { t.serveBody(kCdnPath, t.image_.substr(1)); },
       [](std::int64_t n) {
         // sha256_matched is false here and not null, although the length alone already rules the
         // image out.
         return std::vector<Ev>{{"base_verify", "fallback", "cdn", 200, "base_size_mismatch", n - 1, n, true, false}};
       },
       {shortLine}},
      {"right size, wrong digest",
       [](BaseAppTest& t) {
         std::string bad = t.image_;
         // One flipped bit keeps the length at 98311, so the digest is the sole check that can
         // catch it.
         bad[bad.size() / 2] ^= 0x01;
         t.serveBody(kCdnPath, bad);
       },
       [](std::int64_t n) {
         return std::vector<Ev>{{"base_verify", "fallback", "cdn", 200, "base_sha256_mismatch", n, n, true, false}};
       },
       {"镜像返回 SHA-256 不匹配，自动切换备用镜像..."}},
      {"more than 20 MiB",
       [](BaseAppTest& t) { t.serveBody(kCdnPath, std::string(InstallerConstants::maxTarBytes + 1, 'x')); },
       [](std::int64_t n) { return std::vector<Ev>{netFallback("cdn", n)}; },
       {kTooLongLine}},
      {"more than 20 MiB without a length",
       [](BaseAppTest& t) {
         // No length is announced, so the excess shows only while the body is being received. The
         // outcome must match the case above.
         t.serve(kCdnPath, [](const httplib::Request&, httplib::Response& res) {
           res.set_chunked_content_provider("application/octet-stream", [](size_t, httplib::DataSink& sink) {
             static const std::string chunk(1 << 20, 'y');
             // 21 chunks of 1 MiB are 22020096 bytes against a limit of 20971520. The
             // is_writable() check ends the loop once the client has hung up.
             for (int i = 0; i < 21 && sink.is_writable(); ++i) sink.write(chunk.data(), chunk.size());
             sink.done();
             return true;
           });
         });
       },
       [](std::int64_t n) { return std::vector<Ev>{netFallback("cdn", n)}; },
       {kTooLongLine}},
      {"unreachable host",
       [](BaseAppTest& t) {
         // Static because the port has to go on refusing during run(), which starts after this
         // lambda has returned; a local object would release it too early.
         static const test::ClosedLoopbackPort refusing;  // bound by us, never listening
         t.cfg_.connectTo[0] = test::connectToEntry("dist.test", refusing.port());
       },
       [](std::int64_t n) { return std::vector<Ev>{netFallback("cdn", n)}; },
       {kUnreachableLine}},
      {"redirect to plain http is not followed",
       [](BaseAppTest& t) {
         t.serve(kCdnPath, [](const httplib::Request&, httplib::Response& res) {
           // The 302 itself becomes the result of this attempt, with the same fallback event as a
           // 404.
           res.set_redirect("http://other.test/elsewhere.dmg", 302);
         });
       },
       [](std::int64_t n) { return std::vector<Ev>{httpFallback("cdn", 302, n)}; },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the SetUp() that gtest or the previous round ran, and so applies the leftover checks
    // to each case separately.
    TearDown();
    SetUp();
    c.setUp(*this);
    serveBody(kGithubPath, image_);
    const Run r = run();
    ASSERT_FALSE(r.error) << *r.error;
    EXPECT_EQ(r.answer, sysTarget());
    std::vector<std::string> wantLog{kDownloadLine};
    // The download line appears twice, once per mirror, with the line explaining the first failure
    // in between when there is one.
    wantLog.insert(wantLog.end(), c.firstLog.begin(), c.firstLog.end());
    wantLog.insert(wantLog.end(), {kDownloadLine, kVerifiedLine, "已安装开源底座至 " + sysTarget()});
    EXPECT_EQ(r.log, wantLog);
    auto want = c.firstEvents(size());
    want.push_back(verifyOk("github", size()));
    want.push_back(installEv("ok"));
    expectEvents(r.events, want);
    const auto s = seen();
    // The number of requests differs by case, since a refused connection leaves none at the
    // server. The last request is the mirror's in each of them.
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(s.back().host, "mirror.test");
    EXPECT_EQ(s.back().path, kGithubPath);
    EXPECT_EQ(s.back().userAgent, "OmbrelVMManager-Mailbox-InstallerApp/1.0.10");
  }
}

// The source stays "cdn" although the bytes come from other.test: it names the mirror that was
// asked, not the host that finally answered.
TEST_F(BaseAppTest, HttpsRedirectOnFirstMirrorIsAcceptedAsCdn) {
  serve(kCdnPath, [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("https://other.test/cache/images/image.dmg", 302);
  });
  serveBody("/cache/images/image.dmg", image_);
  serveBody(kGithubPath, "must not be asked", 500);
  const Run r = run();
  ASSERT_FALSE(r.error) << *r.error;
  EXPECT_EQ(r.answer, sysTarget());
  expectEvents(r.events, {verifyOk("cdn", size()), installEv("ok")});
  const auto s = seen();
  // The redirect and its target. Together with the host check below this shows that the second
  // mirror was not used.
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[1].host, "other.test");
  EXPECT_EQ(s[1].path, "/cache/images/image.dmg");
}

TEST_F(BaseAppTest, BothMirrorsFailingEndsWithExhaustion) {
  serveBody(kCdnPath, "gone", 404);
  serveBody(kGithubPath, "broken", 503);
  const Run r = run();
  // Asserted before r.error is dereferenced below, as run() sets both in the same handler.
  ASSERT_TRUE(r.installerError);
  EXPECT_EQ(*r.error, "无法从任何官方镜像下载开源底座 DMG（主镜像：HTTP 404；备用镜像：HTTP 503）");
  EXPECT_FALSE(r.answer);
  EXPECT_EQ(r.log, (std::vector<std::string>{kDownloadLine, kDownloadLine}));
  // One fallback event per mirror in the order tried, then the closing error. The statuses 404 and
  // 503 also appear in the final message.
  expectEvents(r.events, {httpFallback("cdn", 404, size()), httpFallback("github", 503, size()), kAllFailed});
  EXPECT_EQ(r.step, DiagStep::baseDownload);  // the step its events name
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(listDir(sysApps_).empty());
}

TEST_F(BaseAppTest, BadImageFromBothMirrorsIsNeverInstalled) {
  std::string bad = image_;
  bad[0] ^= 0x55;
  serveBody(kCdnPath, bad);
  // The good image plus one byte, 98312 in all. Its first 98311 bytes would pass the digest, so
  // this fails only if the whole length is judged.
  serveBody(kGithubPath, image_ + "!");
  const Run r = run();
  ASSERT_TRUE(r.installerError);
  EXPECT_EQ(*r.error, "无法从任何官方镜像下载开源底座 DMG（主镜像：SHA-256 不匹配；备用镜像：字节数不符（" +
                          std::to_string(size() + 1) + "））");
  expectEvents(r.events,
               {{"base_verify", "fallback", "cdn", 200, "base_sha256_mismatch", size(), size(), true, false},
                {"base_verify", "fallback", "github", 200, "base_size_mismatch", size() + 1, size(), true, false},
                kAllFailed});
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(listDir(sysApps_).empty());
}

// The final message names each mirror's cause; the digest sentence only when
// the digest was the cause everywhere.
TEST_F(BaseAppTest, ExhaustionNamesTheRealCause) {
  // Taken from the image of the first SetUp(). Because makeImage() repeats itself, bad still
  // differs by one bit from the image that later rounds expect.
  std::string bad = image_;
  bad[7] ^= 0x01;
  struct Case {
    const char* name;
    std::function<void(BaseAppTest&)> setUp;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"digest at both",
       [&](BaseAppTest& t) {
         t.serveBody(kCdnPath, bad);
         t.serveBody(kGithubPath, bad);
       },
       kExhausted},
      {"network, then digest",
       [&](BaseAppTest& t) {
         static const test::ClosedLoopbackPort refusing;
         t.cfg_.connectTo[0] = test::connectToEntry("dist.test", refusing.port());
         t.serveBody(kGithubPath, bad);
       },
       "无法从任何官方镜像下载开源底座 DMG（主镜像：网络错误；备用镜像：SHA-256 不匹配）"},
      {"too long at both",
       [&](BaseAppTest& t) {
         // The expected message spells the limit out as 20971520, which is 20 * 1024 * 1024. A
         // changed maxTarBytes needs that text changed too.
         const std::string longer(InstallerConstants::maxTarBytes + 1, 'x');
         t.serveBody(kCdnPath, longer);
         t.serveBody(kGithubPath, longer);
       },
       "无法从任何官方镜像下载开源底座 DMG（主镜像：内容过长（超过 20971520 字节）；备用镜像：内容过长（超过 20971520 字节））"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.setUp(*this);
    const Run r = run();
    ASSERT_TRUE(r.installerError);
    EXPECT_EQ(*r.error, c.message);
  }
}

// Where the bundle goes when /Applications is not a real directory.
TEST_F(BaseAppTest, TargetDirectoryChoice) {
  // In each of these cases the bundle must go to the home Applications directory, without an error
  // and with the same events as a normal install.
  struct Case {
    const char* name;
    std::function<void(BaseAppTest&)> arrange;
  };
  const std::vector<Case> cases = {
      {"symlink to a writable directory",
       [](BaseAppTest& t) {
         // remove() deletes a directory only when it is empty, which the freshly created one is.
         fs::remove(t.sysApps_);
         fs::create_directories(t.root().sub("elsewhere"));
         // The link leads to a directory that could be written to. The home directory is expected
         // all the same, so the link itself is the reason for turning it down.
         fs::create_directory_symlink(t.root().sub("elsewhere"), t.sysApps_);
       }},
      {"missing", [](BaseAppTest& t) { fs::remove(t.sysApps_); }},
      {"a regular file", [](BaseAppTest& t) {
         fs::remove(t.sysApps_);
         writeFile(t.sysApps_, "not a directory");
       }},
      {"home Applications already present", [](BaseAppTest& t) {
         fs::remove(t.sysApps_);
         fs::create_directories(t.homeApps_);
         writeFile(t.homeApps_ + "/Other.app/Contents/Info.plist", "x");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.arrange(*this);
    serveBody(kCdnPath, image_);
    const Run r = run();
    ASSERT_FALSE(r.error) << *r.error;
    EXPECT_EQ(r.answer, homeTarget());
    EXPECT_EQ(r.log.back(), "已安装开源底座至 " + homeTarget());
    expectEvents(r.events, {verifyOk("cdn", size()), installEv("ok")});
    EXPECT_TRUE(lexists(homeTarget() + "/Contents/Info.plist"));
    // listDir also answers empty for a missing directory, so this holds in the cases that do not
    // create "elsewhere". In the symlink case it shows that nothing was written through the link.
    EXPECT_TRUE(listDir(root().sub("elsewhere")).empty());
  }
}

// An /Applications the process may not write to. Root may write anywhere, so
// then the call runs on a thread that has given up root.
TEST_F(BaseAppTest, UnwritableApplicationsUsesHomeApplications) {
  serveBody(kCdnPath, image_);
  ::chmod(sysApps_.c_str(), 0555);
  if (::geteuid() != 0) {
    const Run r = run();
    ASSERT_FALSE(r.error) << *r.error;
    EXPECT_EQ(r.answer, homeTarget());
    expectEvents(r.events, {verifyOk("cdn", size()), installEv("ok")});
  } else {
    // The system directory is deliberately not among the trees handed over. It stays with root at
    // mode 0555, so the unprivileged thread cannot write there.
    const Run r = runAsNobody({root().sub("home"), root().sub("tmp")});
    ASSERT_FALSE(r.error) << *r.error;
    EXPECT_EQ(r.answer, homeTarget());
    expectEvents(r.events, {verifyOk("cdn", size()), installEv("ok")});
  }
  EXPECT_TRUE(lexists(homeTarget() + "/Contents/Info.plist"));
  EXPECT_TRUE(listDir(sysApps_).empty());
}

// A read-only directory in the copied bundle does not keep the staging folder
// when the install then fails: removal makes each directory writable for its
// owner on the way down. Root removes anything, so the call runs as a user.
TEST_F(BaseAppTest, ReadOnlyDirectoryInAFailedCopyLeavesNoStaging) {
  serveBody(kCdnPath, image_);
  // Two nested read-only directories: deleting an entry needs write permission on the directory
  // that holds it, so the cleanup has to change the mode at both levels.
  const std::string ro = state_ + "/volume/" + kBundle + "/Contents/Resources/locked";
  writeFile(ro + "/deeper/file", "x");
  ::chmod((ro + "/deeper").c_str(), 0555);
  ::chmod(ro.c_str(), 0555);
  // Fails after the copy has been made, which is the moment when a staged bundle with the
  // read-only directories exists and has to be removed.
  setMode("codesign", "fail");
  // Here sysApps_ is handed over as well, so that the staging happens there and its removal is
  // what gets tested.
  const Run r = ::geteuid() == 0 ? runAsNobody({root().sub("home"), root().sub("tmp"), sysApps_}) : run();
  ASSERT_TRUE(r.error);
  EXPECT_EQ(*r.error, "开源底座代码签名完整性校验失败");
  EXPECT_TRUE(listDir(sysApps_).empty());  // no .qzk-base-stage-* (TearDown checks it too)
  ::chmod((ro + "/deeper").c_str(), 0755);
  ::chmod(ro.c_str(), 0755);
}

// Anything already at the target is refused and left exactly as it was.
TEST_F(BaseAppTest, OccupiedTargetIsNeverOverwritten) {
  struct Case {
    const char* name;
    std::function<void(const std::string& target)> place;
    std::function<void(const std::string& target)> check;
  };
  // A bundle that would be fine as a real directory, so the first case shows that the link at the
  // target is what gets refused.
  const std::string fixtureBundle = kFakeTools + "/volume/" + kBundle;
  const std::vector<Case> cases = {
      {"symlink to a valid bundle",
       [&](const std::string& t) { fs::create_directory_symlink(fixtureBundle, t); },
       [&](const std::string& t) {
         ASSERT_TRUE(fs::is_symlink(t));
         EXPECT_EQ(fs::read_symlink(t), fixtureBundle);
       }},
      {"regular file",
       [](const std::string& t) { writeFile(t, "mine"); },
       [](const std::string& t) {
         // symlink_status looks at the item itself, so a link to a file would not pass as the
         // file.
         ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(t)));
         EXPECT_EQ(readFile(t), "mine");
       }},
      {"foreign bundle",
       [](const std::string& t) { placeBundle(t, "com.example.other"); },
       [](const std::string& t) {
         // The listing shows that nothing was merged into the foreign bundle, and the identifier
         // that its Info.plist was not replaced.
         EXPECT_EQ(listDir(t), std::vector<std::string>{"Contents"});
         EXPECT_NE(readFile(t + "/Contents/Info.plist").find("com.example.other"), std::string::npos);
       }},
      {"empty directory",
       [](const std::string& t) { fs::create_directory(t); },
       [](const std::string& t) {
         // An empty directory is a special case, since a plain rename() of a directory onto it
         // would succeed and replace it.
         ASSERT_TRUE(fs::is_directory(fs::symlink_status(t)));
         EXPECT_TRUE(listDir(t).empty());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.place(sysTarget());
    serveBody(kCdnPath, image_);
    const Run r = run();
    ASSERT_TRUE(r.installerError);
    EXPECT_EQ(*r.error, "目标位置已存在无法识别的 " + sysTarget() + "，已拒绝覆盖或复用。");
    // The conflict shows up after a complete, verified download, hence the base_verify event
    // before the install error.
    expectEvents(r.events, {verifyOk("cdn", size()), installEv("error", "base_target_conflict")});
    EXPECT_EQ(r.log, (std::vector<std::string>{kDownloadLine, kVerifiedLine}));
    c.check(sysTarget());
    EXPECT_EQ(listDir(sysApps_), std::vector<std::string>{kBundle});
    // The refusal comes before the copy, yet after the image was attached, which is why one detach
    // is still expected.
    EXPECT_TRUE(calls("ditto").empty());
    EXPECT_EQ(calls("hdiutil [detach]").size(), 1u);
  }
}

// An item that turns up at the target while the staged copy is being checked:
// the call fails with the conflict, the item stays, the staged copy goes.
TEST_F(BaseAppTest, ItemAppearingBeforeTheMoveIsNeverOverwritten) {
  for (const std::string kind : {"file", "dir", "empty-dir", "symlink"}) {
    SCOPED_TRACE(kind);
    TearDown();
    SetUp();
    // The fake codesign puts the item in place while it checks the staged copy. The target was
    // free when the install looked at it first, so the final move is what has to refuse.
    writeFile(state_ + "/codesign.plant", kind);
    serveBody(kCdnPath, image_);
    const Run r = run();
    ASSERT_TRUE(r.installerError);
    EXPECT_EQ(*r.error, "目标位置已存在无法识别的 " + sysTarget() + "，已拒绝覆盖或复用。");
    EXPECT_FALSE(r.answer);
    expectEvents(r.events, {verifyOk("cdn", size()), installEv("error", "base_target_conflict")});
    const auto st = fs::symlink_status(sysTarget());
    if (kind == "file") {
      EXPECT_EQ(readFile(sysTarget()), "foreign\n");
    } else if (kind == "dir") {
      EXPECT_EQ(listDir(sysTarget()), std::vector<std::string>{"keep"});
    } else if (kind == "empty-dir") {
      EXPECT_TRUE(fs::is_directory(st) && listDir(sysTarget()).empty());
    } else {
      // The planted link points nowhere. A check that followed links would take the target for
      // free.
      EXPECT_EQ(fs::read_symlink(sysTarget()), "/nonexistent");
    }
    // The planted item is alone in the directory, so the staged copy has been cleaned up after the
    // refused move.
    EXPECT_EQ(listDir(sysApps_), std::vector<std::string>{kBundle});
  }
}

TEST(RenameNoReplace, RefusesEveryOccupiedTarget) {
  test::TempDir d("rename");
  for (const std::string kind : {"file", "empty-dir", "dir", "dangling-symlink"}) {
    SCOPED_TRACE(kind);
    const std::string from = d.sub(kind + "-from"), to = d.sub(kind + "-to");
    writeFile(from + "/Contents/Info.plist", "new");
    if (kind == "file") writeFile(to, "old");
    if (kind == "empty-dir") fs::create_directory(to);
    if (kind == "dir") writeFile(to + "/x", "old");
    if (kind == "dangling-symlink") fs::create_symlink("/nonexistent", to);
    // The same EEXIST for each kind. A plain rename() of a directory would give ENOTDIR for the
    // file and the link, and would succeed on the empty directory.
    EXPECT_EQ(renameNoReplace(from, to), EEXIST);
    // A refusal must leave the source whole, and the next check shows that nothing was moved
    // inside the occupied target.
    EXPECT_TRUE(lexists(from + "/Contents/Info.plist"));
    EXPECT_FALSE(lexists(to + "/Contents"));
  }
  const std::string from = d.sub("free-from"), to = d.sub("free-to");
  writeFile(from + "/Contents/Info.plist", "new");
  EXPECT_EQ(renameNoReplace(from, to), 0);
  EXPECT_EQ(readFile(to + "/Contents/Info.plist"), "new");
  EXPECT_FALSE(lexists(from));
}

// Tools and image contents that go wrong after the download was accepted.
TEST_F(BaseAppTest, InstallFailuresLeaveNothingAtTheTarget) {
  // One failure after an accepted download. An exact message and an error code go together; both
  // are empty when the failure is a platform error.
  struct Case {
    const char* name;
    std::function<void(BaseAppTest&)> arrange;
    std::string error;  // exact message; empty: a platform error (not an InstallerError)
    std::string code;   // base_install error code; empty: no base_install event
    size_t detaches;    // plain detach calls expected
  };
  // Relative to state_, so the cases change the copied volume and not the fixture.
  const std::string volBundle = "/volume/" + kBundle;
  const std::vector<Case> cases = {
      {"codesign fails", [](BaseAppTest& t) { t.setMode("codesign", "fail"); },
       "开源底座代码签名完整性校验失败", "base_codesign_failed", 1},
      {"other bundle identifier",
       [volBundle](BaseAppTest& t) { placeBundle(t.state_ + volBundle, "com.example.impostor"); },
       "开源底座 CFBundleIdentifier 不匹配", "base_bundle_mismatch", 1},
      {"unreadable Info.plist",
       [volBundle](BaseAppTest& t) { writeFile(t.state_ + volBundle + "/Contents/Info.plist", "\x01garbage"); },
       "开源底座 CFBundleIdentifier 不匹配", "base_bundle_mismatch", 1},
      {"copy fails", [](BaseAppTest& t) {
         t.setMode("ditto", "fail");
         // The tool's stderr becomes part of the message unchanged, trailing newline included.
         writeFile(t.state_ + "/ditto.stderr", "ditto: No space left on device\n");
       },
       "复制开源底座失败：ditto: No space left on device\n", "base_copy_failed", 1},
      {"copy fails with non-UTF-8 stderr", [](BaseAppTest& t) {
         t.setMode("ditto", "fail");
         // Bytes that are not UTF-8 are left out, so the message ends after its colon.
         writeFile(t.state_ + "/ditto.stderr", "\xff\xfe bad");
       },
       "复制开源底座失败：", "base_copy_failed", 1},
      {"attach fails", [](BaseAppTest& t) {
         t.setMode("hdiutil", "attach-fail");
         writeFile(t.state_ + "/hdiutil.stderr", "hdiutil: attach failed - 无法识别映像\n");
       },
       "挂载底座 DMG 失败：hdiutil: attach failed - 无法识别映像\n", "base_dmg_attach_failed", 0},
      {"attach fails with non-UTF-8 stderr", [](BaseAppTest& t) {
         t.setMode("hdiutil", "attach-fail");
         // Unlike for ditto, undecodable stderr is replaced by the fixed words "attach failed".
         // The next case has a truly empty stderr and gets nothing after the colon.
         writeFile(t.state_ + "/hdiutil.stderr", "hdiutil: \xc3\x28 \xff");
       },
       "挂载底座 DMG 失败：attach failed", "base_dmg_attach_failed", 0},
      {"attach fails silently", [](BaseAppTest& t) {
         t.setMode("hdiutil", "attach-fail");
         writeFile(t.state_ + "/hdiutil.stderr", "");
       },
       "挂载底座 DMG 失败：", "base_dmg_attach_failed", 0},
      {"bundle missing from the image",
       [volBundle](BaseAppTest& t) { fs::remove_all(t.state_ + volBundle); },
       "DMG 内缺少合法的 Ombrel VM 管理器.app", "base_dmg_invalid", 1},
      {"bundle in the image is a symlink",
       [volBundle](BaseAppTest& t) {
         // The real bundle stays in the volume under another name, so the link resolves to a valid
         // one and is refused because it is a link.
         fs::rename(t.state_ + volBundle, t.state_ + "/volume/real.app");
         fs::create_directory_symlink("real.app", t.state_ + volBundle);
       },
       "DMG 内缺少合法的 Ombrel VM 管理器.app", "base_dmg_invalid", 1},
      {"codesign cannot be started",
       [](BaseAppTest& t) { t.cfg_.codesign = t.root().sub("no-such-tool/codesign"); }, "", "", 1},
      {"ditto cannot be started",
       [](BaseAppTest& t) { t.cfg_.ditto = t.root().sub("no-such-tool/ditto"); }, "", "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.arrange(*this);
    serveBody(kCdnPath, image_);
    const Run r = run();
    ASSERT_TRUE(r.error);
    EXPECT_FALSE(r.answer);
    if (c.error.empty()) {
      EXPECT_FALSE(r.installerError) << *r.error;
    } else {
      EXPECT_TRUE(r.installerError);
      EXPECT_EQ(*r.error, c.error);
    }
    std::vector<Ev> want{verifyOk("cdn", size())};
    if (!c.code.empty()) {
      want.push_back(installEv("error", c.code));
      // The step is checked only where an InstallerError is expected, since run() fills it in for
      // that type alone.
      EXPECT_EQ(r.step, DiagStep::baseInstall);
    }
    expectEvents(r.events, want);
    EXPECT_EQ(r.log, (std::vector<std::string>{kDownloadLine, kVerifiedLine}));
    EXPECT_TRUE(listDir(sysApps_).empty());
    EXPECT_FALSE(lexists(homeApps_));
    // Zero for the failed attaches, which leave nothing to detach, and one for the other cases.
    // The prefix would count forced detaches too, and the next check rules those out.
    EXPECT_EQ(calls("hdiutil [detach]").size(), c.detaches);
    EXPECT_TRUE(calls("hdiutil [detach] [-force]").empty());
  }
}

// Without a mount point in the attach output nothing can be detached.
TEST_F(BaseAppTest, AttachOutputWithoutMountPoint) {
  for (const std::string mode : {"no-plist", "no-mount-point"}) {
    SCOPED_TRACE(mode);
    TearDown();
    SetUp();
    // Has to follow SetUp(), which sets it to true. The fake stays attached in these modes because
    // there is no mount point to detach by.
    expectDetached_ = false;
    setMode("hdiutil", mode);
    serveBody(kCdnPath, image_);
    const Run r = run();
    ASSERT_TRUE(r.installerError);
    EXPECT_EQ(*r.error, "未找到底座 DMG 挂载点");
    // Shares its code with a failed attach; the message is what distinguishes a missing mount
    // point.
    expectEvents(r.events, {verifyOk("cdn", size()), installEv("error", "base_dmg_attach_failed")});
    EXPECT_TRUE(calls("hdiutil [detach]").empty());
    EXPECT_TRUE(calls("ditto").empty());
    EXPECT_TRUE(listDir(sysApps_).empty());
  }
}

TEST_F(BaseAppTest, FailedDetachIsForcedOnceAndThePathStillAnswered) {
  // The plain detach fails and the forced one works. expectDetached_ stays true, so TearDown()
  // confirms that the image is really gone.
  setMode("hdiutil", "detach-fail");
  serveBody(kCdnPath, image_);
  const Run r = run();
  ASSERT_FALSE(r.error) << *r.error;
  EXPECT_EQ(r.answer, sysTarget());
  expectEvents(r.events, {verifyOk("cdn", size()), installEv("ok")});
  const auto detaches = calls("hdiutil [detach]");
  ASSERT_EQ(detaches.size(), 2u);
  EXPECT_EQ(detaches[0].rfind("hdiutil [detach] [" + cfg_.tmpDir, 0), 0u);
  EXPECT_EQ(detaches[1].rfind("hdiutil [detach] [-force] [" + cfg_.tmpDir, 0), 0u);
  // Same mount point both times.
  EXPECT_EQ(detaches[0].substr(std::string("hdiutil [detach] ").size()),
            detaches[1].substr(std::string("hdiutil [detach] [-force] ").size()));
}

TEST_F(BaseAppTest, DetachFailingEvenWhenForcedStillAnswersAfterOneForcedTry) {
  expectDetached_ = false;  // the fake keeps it attached by design
  setMode("hdiutil", "detach-fail-all");
  serveBody(kCdnPath, image_);
  const Run r = run();
  ASSERT_FALSE(r.error) << *r.error;
  EXPECT_EQ(r.answer, sysTarget());
  EXPECT_EQ(calls("hdiutil [detach] [-force]").size(), 1u);
  // One plain and one forced call, as the shorter prefix matches both.
  EXPECT_EQ(calls("hdiutil [detach]").size(), 2u);
}

TEST(ParseHdiutilMountPoint, Shapes) {
  const auto doc = [](const std::string& inner) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\">" + inner + "</plist>";
  };
  struct Case {
    const char* name;
    std::string input;
    std::optional<std::string> want;
  };
  // A mount point counts if it is a non-empty string in a system-entities array made up of
  // dictionaries. The first case passes over an entity without one, an empty string and an integer
  // before it answers /tmp/m/dmg.1. The truncated case keeps 60 characters: 59 of XML declaration
  // and plist tag, then the "<" of the first dict.
  const std::vector<Case> cases = {
      {"first non-empty mount point wins",
       doc("<dict><key>system-entities</key><array>"
           "<dict><key>dev-entry</key><string>/dev/disk4</string></dict>"
           "<dict><key>mount-point</key><string></string></dict>"
           "<dict><key>mount-point</key><integer>3</integer></dict>"
           "<dict><key>mount-point</key><string>/tmp/m/dmg.1</string></dict>"
           "<dict><key>mount-point</key><string>/tmp/m/dmg.2</string></dict>"
           "</array></dict>"),
       "/tmp/m/dmg.1"},
      {"no entity with a mount point",
       doc("<dict><key>system-entities</key><array><dict><key>a</key><string>b</string></dict></array></dict>"),
       std::nullopt},
      {"entities not all dictionaries",
       doc("<dict><key>system-entities</key><array><string>x</string>"
           "<dict><key>mount-point</key><string>/m</string></dict></array></dict>"),
       std::nullopt},
      {"system-entities not a list",
       doc("<dict><key>system-entities</key><dict><key>mount-point</key><string>/m</string></dict></dict>"),
       std::nullopt},
      {"root not a dictionary", doc("<array><dict><key>mount-point</key><string>/m</string></dict></array>"),
       std::nullopt},
      {"not a property list", "attach: resource busy", std::nullopt},
      {"empty", "", std::nullopt},
      {"truncated", doc("<dict><key>system-entities</key><array><dict>").substr(0, 60), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseHdiutilMountPoint(c.input), c.want) << c.name;
}

// Binary property lists whose mount point holds a NUL (found by fuzzing: the
// platform's string accessor aborted on them). Such a mount point is unusable.
TEST(HdiutilPlist, MountPointWithANulIsRefusedNotFatal) {
  for (const char* name : {"binary_utf16_nul_in_mount_point", "found_by_fuzzer_binary_nul"}) {
    const std::string input = test::readFile(std::string(OMBREL_SOURCE_DIR "/fuzz/regressions/hdiutil_plist/") + name);
    EXPECT_EQ(parseHdiutilMountPoint(input), std::nullopt) << name;
  }
}

// `hdiutil` output nested deeper than any real one is unusable, not fatal, on
// the main thread and on the 512 KiB stack the install runs on.
TEST(HdiutilPlist, DeeplyNestedOutputIsRefusedNotFatal) {
  const auto xml = [](std::size_t depth) {
    // The deep value sits beside a valid mount point in the same dictionary. The expected nullopt
    // therefore means that the document is refused as a whole and not just its deep part.
    return test::xmlPlist("<dict><key>system-entities</key><array><dict><key>mount-point</key>"
                          "<string>/m</string><key>deep</key>" +
                          test::nestedXmlArrays(depth) + "</dict></array></dict>");
  };
  const auto binary = [](std::size_t depth) {
    // The numbers are indices into this list: 0 maps key 1 to array 2, which holds dictionary 3;
    // that maps 4 to 5 and 6 to 7. Index 7 is the first object appendArrayChain() adds, so the
    // list must keep exactly these seven entries before that call.
    std::vector<test::BinaryObject> objects = {
        test::binaryDict({{1, 2}}),       test::binaryAscii("system-entities"), test::binaryArray({3}),
        test::binaryDict({{4, 5}, {6, 7}}), test::binaryAscii("mount-point"),     test::binaryAscii("/m"),
        test::binaryAscii("deep")};
    test::appendArrayChain(objects, depth);
    return test::binaryPlist(objects);
  };
  // Shallow, the same shapes answer their mount point.
  EXPECT_EQ(parseHdiutilMountPoint(xml(3)), "/m");
  EXPECT_EQ(parseHdiutilMountPoint(binary(3)), "/m");

  EXPECT_EQ(parseHdiutilMountPoint(xml(200000)), std::nullopt);
  EXPECT_EQ(parseHdiutilMountPoint(binary(200000)), std::nullopt);
  // Built on the normal stack, so that only the parser runs on the small one.
  const std::string x = xml(20000);
  const std::string b = binary(20000);
  const std::string kept =
      test::readFile(OMBREL_SOURCE_DIR "/fuzz/regressions/hdiutil_plist/deeply_nested_binary");
  // Starts as a value, so that a callback that did not run would fail the nullopt checks below.
  std::optional<std::string> fromXml = "unset", fromBinary = "unset", fromKept = "unset";
  // 512 KiB over 20000 levels leaves about 26 bytes a level, too little for a parser that recurses
  // once per level.
  test::runOnStack(512 * 1024, [&] {
    fromXml = parseHdiutilMountPoint(x);
    fromBinary = parseHdiutilMountPoint(b);
    fromKept = parseHdiutilMountPoint(kept);
  });
  EXPECT_EQ(fromXml, std::nullopt);
  EXPECT_EQ(fromBinary, std::nullopt);
  EXPECT_EQ(fromKept, std::nullopt);
}

// The cache directory on a small file system that the partial image fills:
// the failure the user saw still reaches the disk (over the log's reserve),
// and a bundle exported once the file system has grown holds it.
TEST_F(BaseAppTest, ACacheThatFillsDuringTheDownloadKeepsItsFailureForTheBundle) {
  const std::string small = root().sub("small");
  fs::create_directories(small);
  if (::mount("tmpfs", small.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k,mode=0700") != 0)
    GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(errno) << "): needs root";
  // Unmounts however the test ends, failed ASSERTs included, and before the fixture removes the
  // temporary root. It is created after the mount succeeded, so the skip above does not reach it.
  // MNT_DETACH works even while files there are still open.
  struct Unmount {
    std::string dir;
    ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } unmount{small};
  // 1 MiB against a file system of 256 KiB, so the download cannot fit. Both mirrors serve it,
  // which leaves the full disk as the cause of failure.
  image_ = makeImage(1 << 20);
  cfg_.baseAppSize = static_cast<std::int64_t>(image_.size());
  cfg_.baseAppSha256 = sha256Hex(image_);
  serveBody(kCdnPath, image_);
  serveBody(kGithubPath, image_);
  const std::string cache = small + "/cache";

  const Run r = run(cache);
  ASSERT_TRUE(r.error);
  // The download failures as the run held them in memory, kept for comparison with what the
  // exported bundle contains.
  std::vector<nlohmann::json> failures;
  for (const auto& e : r.events)
    if (e["step"] == "base_download" && e["status"] != "ok") failures.push_back(e);
  ASSERT_FALSE(failures.empty()) << "the run saw no download failure";

  // A remount changes the size and keeps the files, so the log is still what the first run managed
  // to write while space was short.
  ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", MS_REMOUNT | MS_NOSUID | MS_NODEV, "size=8m"), 0);
  // A second object on the same directory: it did not see the run, so the failure can reach the
  // bundle only through the disk.
  InstallerDiagnostics later(cfg_, cache);
  const std::string zip = root().sub("bundle.zip");
  later.exportBundle(zip, false);
  // -p sends the named member to standard output, so nothing has to be unpacked.
  const ProcessResult u = runProcess(cfg_.unzipTool, {"-p", zip, "installer-diagnostics.jsonl"});
  ASSERT_EQ(u.status, 0) << u.err;
  std::vector<nlohmann::json> exported;
  std::istringstream in(u.out);
  // One JSON object per line. parse() throws on a torn line, so a record cut short by the full
  // disk would fail the test.
  for (std::string l; std::getline(in, l);) exported.push_back(nlohmann::json::parse(l));
  // Compares whole events apart from their ts field. It works on copies, because erase() would
  // otherwise change the lists.
  const auto has = [&](const nlohmann::json& want) {
    for (auto e : exported) {
      e.erase("ts");
      auto w = want;
      w.erase("ts");
      if (e == w) return true;
    }
    return false;
  };
  EXPECT_TRUE(has(failures.back())) << u.out;
}

// A verified image kept in the cache is used without a download only while
// it has no other name: through a second one it could be changed after the
// check.
TEST_F(BaseAppTest, AKeptImageIsUsedOnlyWhileItHasASingleName) {
  for (const bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "a second name" : "one name");
    TearDown();
    SetUp();
    // The mirror has the same image, so the install succeeds in both rounds and the difference is
    // whether a request was made.
    serveBody(kCdnPath, image_);
    const std::string cache = root().sub("cache");
    fs::create_directories(cache);
    ::chmod(cache.c_str(), 0700);
    const std::string kept = cache + "/" + kFile;
    // Directory and file are private to the user in both rounds, which leaves the number of names
    // as the only difference.
    writeFile(kept, image_, 0600);
    const std::string other = root().sub("elsewhere");
    if (linked) {
      // A hard link: the same file under a second name, with content and mode unchanged and a link
      // count of 2.
      ASSERT_EQ(::link(kept.c_str(), other.c_str()), 0);
    }
    const Run r = run();
    ASSERT_FALSE(r.error) << *r.error;
    EXPECT_EQ(r.answer, sysTarget());
    const bool downloaded = !seen().empty();
    EXPECT_EQ(downloaded, linked);
    if (linked) {
      EXPECT_EQ(readFile(other), image_) << "the other name is left alone";
    }
  }
}

}  // namespace
}  // namespace ombrel
