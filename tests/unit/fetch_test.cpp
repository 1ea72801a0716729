#include "core/fetch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "core/installer_error.h"
#include "tests/support/https_test_server.h"
#include "tests/support/test_env.h"

namespace ombrel {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using test::HttpsTestServer;
using test::RawTlsConnection;
using test::RawTlsServer;

constexpr std::int64_t kCap = 20971520;

std::string overflowMessage(std::int64_t cap) {
  return "响应体超出安全大小上限（" + std::to_string(cap) + " 字节）";
}

std::string headerOf(const HttpResponse& r, const std::string& name) {
  for (const auto& [k, v] : r.headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return "";
}

// Runs the call and answers the error message, or "" on success.
std::string failureOf(const InstallerConfig& cfg, const HttpRequest& req, bool noRedirect, std::int64_t cap,
                      std::pair<std::string, HttpResponse>* out = nullptr) {
  try {
    auto result = syncRequest(cfg, req, noRedirect, cap);
    if (out) *out = std::move(result);
  } catch (const InstallerError& e) {
    return e.message();
  }
  return "";
}

HttpRequest get(const std::string& url) {
  HttpRequest r;
  r.url = url;
  return r;
}

class FetchTest : public ::testing::Test {
 protected:
  FetchTest() : pki_(test::sharedTestPki()), server_(pki_) {
    cfg_ = test::httpsTestConfig(pki_);
    cfg_.dataTimeoutSeconds = 1;
    cfg_.transferTimeoutSeconds = 20;
  }
  void start() {
    server_.start();
    cfg_.connectTo = {server_.connectTo("dist.test"), server_.connectTo("other.test")};
  }
  // A config whose hosts reach `raw` instead.
  InstallerConfig rawConfig(const RawTlsServer& raw) const {
    InstallerConfig c = cfg_;
    c.connectTo = {raw.connectTo("dist.test")};
    return c;
  }
  httplib::Server& http() { return server_.http(); }

  pki::LocalPki pki_;
  HttpsTestServer server_;
  InstallerConfig cfg_;
};

TEST(CappedFetchDelegate, NeverAppendsPastTheCap) {
  CappedFetchDelegate d(10, false);
  EXPECT_TRUE(d.responseReceived(HttpResponse{200, {}, "u"}, -1));
  EXPECT_TRUE(d.dataReceived("123456", 6));
  EXPECT_FALSE(d.dataReceived("12345", 5));
  EXPECT_TRUE(d.overflowed);
  EXPECT_EQ(d.buffer, "123456");
  EXPECT_LE(d.buffer.capacity(), 10u + 15u);  // short-string storage aside, never sized past the cap

  CappedFetchDelegate announced(10, false);
  EXPECT_FALSE(announced.responseReceived(HttpResponse{200, {}, "u"}, 11));
  EXPECT_TRUE(announced.overflowed);
  ASSERT_TRUE(announced.httpResponse.has_value());
  EXPECT_TRUE(CappedFetchDelegate(10, false).responseReceived(HttpResponse{200, {}, "u"}, 10));
}

TEST_F(FetchTest, ReturnsStatusHeadersBodyAndUrlAndSendsTheRequestAsGiven) {
  std::string seenBody, seenType, seenAgent, seenMethod;
  http().Post("/api/download", [&](const httplib::Request& q, httplib::Response& r) {
    seenBody = q.body;
    seenType = q.get_header_value("Content-Type");
    seenAgent = q.get_header_value("User-Agent");
    seenMethod = q.method;
    r.status = 201;
    r.set_header("X-Reply", "yes");
    r.set_content("{\"ok\":true}", "application/json");
  });
  http().Get("/teapot", [](const httplib::Request&, httplib::Response& r) {
    r.status = 503;
    r.set_content("down", "text/plain");
  });
  start();

  HttpRequest req = get("https://dist.test/api/download");
  req.method = "POST";
  req.body = "{\"v\":1}";
  req.headers = {{"Content-Type", "application/json"}, {"User-Agent", "Agent/1"}};
  std::pair<std::string, HttpResponse> out;
  ASSERT_EQ(failureOf(cfg_, req, true, 65536, &out), "");
  EXPECT_EQ(out.first, "{\"ok\":true}");
  EXPECT_EQ(out.second.status, 201);
  EXPECT_EQ(headerOf(out.second, "x-reply"), "yes");
  EXPECT_EQ(out.second.url, "https://dist.test/api/download");
  EXPECT_EQ(seenMethod, "POST");
  EXPECT_EQ(seenBody, "{\"v\":1}");
  EXPECT_EQ(seenType, "application/json");
  EXPECT_EQ(seenAgent, "Agent/1");

  // Error statuses are answers, not failures.
  ASSERT_EQ(failureOf(cfg_, get("https://dist.test/teapot"), true, 100, &out), "");
  EXPECT_EQ(out.second.status, 503);
  EXPECT_EQ(out.first, "down");
}

TEST_F(FetchTest, AnnouncedLengthOverTheCapFailsBeforeAnyBodyByte) {
  // The server announces one byte too many and then sends nothing: only a
  // decision taken on the head can answer with the overflow message (waiting
  // for the body would end in the data timeout instead).
  std::atomic<bool> peerLeft{false};
  RawTlsServer raw(pki_, [&](RawTlsConnection& c) {
    c.readRequestHead();
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 20971521\r\n\r\n");
    char b;
    peerLeft = SSL_read(c.ssl(), &b, 1) <= 0;
  });
  EXPECT_EQ(failureOf(rawConfig(raw), get("https://dist.test/big"), true, kCap), overflowMessage(kCap));
  raw.stop();
  EXPECT_TRUE(peerLeft);
}

TEST_F(FetchTest, ByteCapAtTheBoundary) {
  auto body = [](std::int64_t n) { return std::string(static_cast<size_t>(n), 'x'); };
  // Streamed without a length (chunked), and with one.
  http().Get(R"(/chunked/(\d+))", [&](const httplib::Request& q, httplib::Response& r) {
    const size_t n = std::stoul(q.matches[1]);
    r.set_chunked_content_provider("application/octet-stream", [n](size_t offset, httplib::DataSink& sink) {
      if (offset >= n) {
        sink.done();
        return true;
      }
      static const std::string block(64 * 1024, 'x');
      return sink.write(block.data(), std::min(block.size(), n - offset));
    });
  });
  http().Get(R"(/sized/(\d+))", [&](const httplib::Request& q, httplib::Response& r) {
    r.set_content(body(std::stoll(q.matches[1])), "application/octet-stream");
  });
  start();

  struct Case {
    const char* kind;
    std::int64_t cap, size;
    bool ok;
  } cases[] = {
      {"chunked", kCap, kCap, true},       {"chunked", kCap, kCap + 1, false}, {"chunked", 1000, 0, true},
      {"sized", kCap, kCap, true},         {"sized", 65536, 65537, false},     {"sized", 0, 0, true},
      {"sized", 0, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " cap " + std::to_string(c.cap) + " size " + std::to_string(c.size));
    std::pair<std::string, HttpResponse> out;
    const std::string url = "https://dist.test/" + std::string(c.kind) + "/" + std::to_string(c.size);
    const std::string err = failureOf(cfg_, get(url), true, c.cap, &out);
    if (c.ok) {
      EXPECT_EQ(err, "");
      EXPECT_EQ(out.first.size(), static_cast<size_t>(c.size));
      EXPECT_EQ(out.second.status, 200);
    } else {
      EXPECT_EQ(err, overflowMessage(c.cap));
    }
  }
}

TEST_F(FetchTest, EndlessBodyWithoutLengthStopsAtTheCap) {
  std::atomic<std::int64_t> sent{0};
  RawTlsServer raw(pki_, [&](RawTlsConnection& c) {
    c.readRequestHead();
    c.write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
    const std::string block(16 * 1024, 'z');
    while (!c.stopping() && c.write(block)) sent += static_cast<std::int64_t>(block.size());
  });
  EXPECT_EQ(failureOf(rawConfig(raw), get("https://dist.test/endless"), true, 100000), overflowMessage(100000));
  raw.stop();
  EXPECT_GT(sent.load(), 0);
}

TEST_F(FetchTest, RedirectPolicy) {
  http().Get("/found", [](const httplib::Request&, httplib::Response& r) {
    r.status = 302;
    r.set_header("Location", "https://other.test/final");
    r.set_content("moved along", "text/plain");
  });
  http().Get("/final", [](const httplib::Request& q, httplib::Response& r) {
    r.set_header("X-Final", "1");
    r.set_content("final from " + q.get_header_value("Host"), "text/plain");
  });
  http().Get("/relative", [](const httplib::Request&, httplib::Response& r) {
    r.status = 301;
    r.set_header("Location", "final?x=1");
  });
  http().Get(R"(/to/(.*))", [](const httplib::Request& q, httplib::Response& r) {
    r.status = 302;
    r.set_header("Location", q.matches[1].str());
    r.set_content("redirect body", "text/plain");
  });
  http().Get("/bigredirect", [](const httplib::Request&, httplib::Response& r) {
    r.status = 302;
    r.set_header("Location", "https://other.test/final");
    r.set_content(std::string(2000, 'r'), "text/plain");
  });
  start();

  // With noRedirect the 302 itself is the answer, body included.
  std::pair<std::string, HttpResponse> out;
  ASSERT_EQ(failureOf(cfg_, get("https://dist.test/found"), true, 1000, &out), "");
  EXPECT_EQ(out.second.status, 302);
  EXPECT_EQ(out.first, "moved along");
  EXPECT_EQ(headerOf(out.second, "Location"), "https://other.test/final");
  EXPECT_EQ(out.second.url, "https://dist.test/found");
  // ... and its body is capped like any other.
  EXPECT_EQ(failureOf(cfg_, get("https://dist.test/bigredirect"), true, 1000), overflowMessage(1000));

  // Followed to another https URL; the final response is the answer.
  ASSERT_EQ(failureOf(cfg_, get("https://dist.test/found"), false, 1000, &out), "");
  EXPECT_EQ(out.second.status, 200);
  EXPECT_EQ(out.first, "final from other.test");
  EXPECT_EQ(headerOf(out.second, "X-Final"), "1");
  EXPECT_EQ(headerOf(out.second, "Location"), "");
  EXPECT_EQ(out.second.url, "https://other.test/final");

  ASSERT_EQ(failureOf(cfg_, get("https://dist.test/relative"), false, 1000, &out), "");
  EXPECT_EQ(out.second.status, 200);
  EXPECT_EQ(out.second.url, "https://dist.test/final?x=1");

  // Anything but an https target is returned as the 3xx itself.
  for (const char* target : {"http://other.test/final", "HTTPS://other.test/final", "ftp://other.test/final",
                             "file:///etc/passwd", "http:final", "javascript:x"}) {
    SCOPED_TRACE(target);
    ASSERT_EQ(failureOf(cfg_, get(std::string("https://dist.test/to/") + target), false, 1000, &out), "");
    EXPECT_EQ(out.second.status, 302);
    EXPECT_EQ(out.first, "redirect body");
  }
}

TEST_F(FetchTest, RedirectLoopEndsAfterTheHopLimitWithTheLastRedirect) {
  std::atomic<int> hits{0};
  http().Get("/loop", [&](const httplib::Request&, httplib::Response& r) {
    ++hits;
    r.status = 307;
    r.set_header("Location", "/loop");
  });
  start();
  std::pair<std::string, HttpResponse> out;
  ASSERT_EQ(failureOf(cfg_, get("https://dist.test/loop"), false, 1000, &out), "");
  EXPECT_EQ(out.second.status, 307);
  EXPECT_EQ(hits.load(), kMaxRedirects + 1);
}

TEST_F(FetchTest, RedirectMethodRules) {
  std::mutex mu;
  std::vector<std::string> seen;
  http().Post(R"(/post/(\d+))", [](const httplib::Request& q, httplib::Response& r) {
    r.status = std::stoi(q.matches[1]);
    r.set_header("Location", "https://other.test/sink");
  });
  auto sink = [&](const httplib::Request& q, httplib::Response& r) {
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back(q.method + " " + q.body);
    r.set_content("ok", "text/plain");
  };
  http().Get("/sink", sink);
  http().Post("/sink", sink);
  start();
  for (int code : {301, 302, 303, 307, 308}) {
    HttpRequest req = get("https://dist.test/post/" + std::to_string(code));
    req.method = "POST";
    req.body = "payload";
    req.headers = {{"Content-Type", "text/plain"}};
    ASSERT_EQ(failureOf(cfg_, req, false, 100), "") << code;
  }
  EXPECT_THAT(seen, ::testing::ElementsAre("GET ", "GET ", "GET ", "POST payload", "POST payload"));
}

TEST_F(FetchTest, NoCookiesOrConnectionsCarryOverBetweenCalls) {
  std::mutex mu;
  std::vector<std::string> cookies;
  http().Get("/set", [](const httplib::Request&, httplib::Response& r) {
    r.set_header("Set-Cookie", "session=abc; Path=/; Secure");
    r.status = 302;
    r.set_header("Location", "/check");
  });
  http().Get("/check", [&](const httplib::Request& q, httplib::Response& r) {
    std::lock_guard<std::mutex> lock(mu);
    cookies.push_back(q.get_header_value("Cookie"));
    r.set_content("ok", "text/plain");
  });
  start();
  ASSERT_EQ(failureOf(cfg_, get("https://dist.test/set"), true, 100), "");
  ASSERT_EQ(failureOf(cfg_, get("https://dist.test/check"), true, 100), "");
  ASSERT_EQ(failureOf(cfg_, get("https://dist.test/set"), false, 100), "");  // within one chain too
  EXPECT_THAT(cookies, ::testing::ElementsAre("", ""));

  // A keep-alive server sees a new connection for every call.
  RawTlsServer raw(pki_, [](RawTlsConnection& c) {
    while (!c.readRequestHead().empty())
      if (!c.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\nok")) break;
  });
  const InstallerConfig rc = rawConfig(raw);
  ASSERT_EQ(failureOf(rc, get("https://dist.test/a"), true, 100), "");
  ASSERT_EQ(failureOf(rc, get("https://dist.test/b"), true, 100), "");
  EXPECT_EQ(raw.connections(), 2);
}

// Hostile or broken peers: each call ends within its limits with a network error.
TEST_F(FetchTest, MisbehavingServersFailAsNetworkErrors) {
  struct Case {
    const char* name;
    RawTlsServer::Handler handler;
    const char* mustContain;  // besides the prefix
  };
  const std::vector<Case> cases = {
      {"stall before the head",
       [](RawTlsConnection& c) {
         c.readRequestHead();
         c.waitForStop(std::chrono::seconds(30));
       },
       "Timeout"},
      {"stall mid-body",
       [](RawTlsConnection& c) {
         c.readRequestHead();
         c.write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(10, 'a'));
         c.waitForStop(std::chrono::seconds(30));
       },
       "Timeout"},
      {"reset mid-body",
       [](RawTlsConnection& c) {
         c.readRequestHead();
         c.write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(500, 'a'));
         c.reset();
       },
       ""},
      {"close mid-body",
       [](RawTlsConnection& c) {
         c.readRequestHead();
         c.write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(500, 'a'));
       },
       ""},
      {"garbage instead of HTTP",
       [](RawTlsConnection& c) {
         c.readRequestHead();
         c.write("SSH-2.0-OpenSSH_9.2\r\n\r\nthis is not http at all\r\n");
       },
       ""},
      {"no answer at all",
       [](RawTlsConnection& c) { c.readRequestHead(); },
       ""},
      {"huge header",
       [](RawTlsConnection& c) {
         c.readRequestHead();
         c.write("HTTP/1.1 200 OK\r\nX-Big: " + std::string(200 * 1024, 'h') + "\r\nContent-Length: 0\r\n\r\n");
       },
       ""},
      {"endless header lines",
       [](RawTlsConnection& c) {
         c.readRequestHead();
         c.write("HTTP/1.1 200 OK\r\n");
         for (int i = 0; !c.stopping() && c.write("X-Line-" + std::to_string(i) + ": v\r\n"); ++i) {
         }
       },
       ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    RawTlsServer raw(pki_, k.handler);
    const std::string err = failureOf(rawConfig(raw), get("https://dist.test/x"), true, 200000);
    EXPECT_THAT(err, StartsWith("网络请求失败："));
    EXPECT_THAT(err, HasSubstr(k.mustContain));
  }
}

TEST_F(FetchTest, SlowDripEndsAtTheTransferLimit) {
  RawTlsServer raw(pki_, [](RawTlsConnection& c) {
    c.readRequestHead();
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
    while (c.write("d") && !c.waitForStop(std::chrono::milliseconds(200))) {
    }
  });
  InstallerConfig c = rawConfig(raw);
  c.transferTimeoutSeconds = 1.5;
  const std::string err = failureOf(c, get("https://dist.test/drip"), true, 200000);
  EXPECT_THAT(err, StartsWith("网络请求失败："));
  EXPECT_THAT(err, HasSubstr("Timeout"));
}

TEST_F(FetchTest, RefusesPeersAndUrlsItMustNotTrust) {
  http().Get("/x", [](const httplib::Request&, httplib::Response& r) { r.set_content("x", "text/plain"); });
  start();

  // A certificate from another CA.
  test::TempDir dir("pki");
  pki::LocalPki other = pki::ensureLocalPki(dir.path(), {"dist.test"});
  HttpsTestServer stranger(other);
  stranger.http().Get("/x", [](const httplib::Request&, httplib::Response& r) { r.set_content("x", "text/plain"); });
  stranger.start();
  InstallerConfig c = cfg_;
  c.connectTo = {stranger.connectTo("dist.test")};
  std::string err = failureOf(c, get("https://dist.test/x"), true, 100);
  EXPECT_THAT(err, StartsWith("网络请求失败："));
  EXPECT_THAT(err, HasSubstr("certificate"));

  // A trusted certificate for another name.
  c = cfg_;
  c.connectTo = {server_.connectTo("wrong.invalid")};
  err = failureOf(c, get("https://wrong.invalid/x"), true, 100);
  EXPECT_THAT(err, StartsWith("网络请求失败："));

  // Plain HTTP and other schemes are never spoken.
  for (const char* url : {"http://dist.test/x", "ftp://dist.test/x", "file:///etc/hostname", "dist.test/x", ""}) {
    SCOPED_TRACE(url);
    EXPECT_THAT(failureOf(cfg_, get(url), true, 100), StartsWith("网络请求失败："));
  }
}

}  // namespace
}  // namespace ombrel
