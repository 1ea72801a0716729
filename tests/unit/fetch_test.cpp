#include "core/fetch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "core/curl_api.h"
#include "core/installer_error.h"
#include "core/platform_text.h"
#include "tests/support/https_test_server.h"
#include "tests/support/test_env.h"

extern char** environ;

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

// Runs the call and answers the error message and, on a line of its own, the
// raw detail the log gets; "" on success.
std::string failureOf(const InstallerConfig& cfg, const HttpRequest& req, bool noRedirect, std::int64_t cap,
                      std::pair<std::string, HttpResponse>* out = nullptr) {
  try {
    auto result = syncRequest(cfg, req, noRedirect, cap);
    if (out) *out = std::move(result);
  } catch (const InstallerError& e) {
    return e.detail().empty() ? e.message() : e.message() + "\n" + e.detail();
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

// Without headers of the caller's, a request still names the installer and
// asks for identity encoding; a successful answer encoded anyway is refused
// (its bytes are not what a digest or a signature covers).
TEST_F(FetchTest, NamesTheInstallerAsksForIdentityAndRefusesOtherEncodings) {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> seen;  // User-Agent, Accept-Encoding
  const auto note = [&](const httplib::Request& q) {
    std::lock_guard<std::mutex> lock(mu);
    seen.emplace_back(q.get_header_value("User-Agent"), q.get_header_value("Accept-Encoding"));
  };
  http().Get("/plain", [&](const httplib::Request& q, httplib::Response& r) {
    note(q);
    r.set_content("x", "application/octet-stream");
  });
  http().Get("/encoded", [&](const httplib::Request& q, httplib::Response& r) {
    note(q);
    r.set_header("Content-Encoding", "gzip");
    r.set_content("\x1f\x8b not really", "application/octet-stream");
  });
  http().Get("/encoded-error", [&](const httplib::Request& q, httplib::Response& r) {
    note(q);
    r.status = 503;
    r.set_header("Content-Encoding", "gzip");
    r.set_content("down", "text/plain");
  });
  start();
  const std::string ua = "OmbrelVMManager-Mailbox-InstallerApp/1.0.10";
  std::pair<std::string, HttpResponse> out;
  ASSERT_EQ(failureOf(cfg_, get("https://dist.test/plain"), true, 100, &out), "");
  EXPECT_EQ(out.first, "x");
  HttpRequest own = get("https://dist.test/plain");
  own.headers = {{"user-agent", "Own/2"}};
  ASSERT_EQ(failureOf(cfg_, own, true, 100), "");
  const std::string err = failureOf(cfg_, get("https://dist.test/encoded"), true, 100);
  // A sentence of its own; the transfer's words on the log's line.
  const std::string refused = curlApi().easy_strerror(CURLE_BAD_CONTENT_ENCODING);
  EXPECT_EQ(err, errorSentence(ProductError::networkFailed, std::vector<std::string>{networkFailureText(refused)}) +
                     "\n" + refused + " (Content-Encoding gzip was not asked for)");
  EXPECT_NE(networkFailureText(refused), networkFailureText("no such description"));
  ASSERT_EQ(failureOf(cfg_, get("https://dist.test/encoded-error"), true, 100, &out), "") << "judged by its status";
  EXPECT_EQ(out.second.status, 503);
  const std::vector<std::pair<std::string, std::string>> want = {
      {ua, "identity"}, {"Own/2", "identity"}, {ua, "identity"}, {ua, "identity"}};
  EXPECT_EQ(seen, want);
}

// A successful answer in an encoding that was not asked for is refused on
// its head: the sink never starts, no byte of the body is taken, and the call
// does not wait for a body that stalls.
TEST_F(FetchTest, AnEncodedSuccessIsRefusedAtItsHead) {
  RawTlsServer raw(pki_, [&](RawTlsConnection& c) {
    c.readRequestHead();
    c.write("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 200000\r\n\r\n");
    c.write(std::string(64 * 1024, 'g'));
    (void)c.waitForStop(std::chrono::seconds(10));
  });
  struct Sink : BodySink {
    int begun = 0;
    std::size_t bytes = 0;
    bool begin(const HttpResponse&, std::int64_t) override { return ++begun, true; }
    bool write(const char*, std::size_t n) override { return bytes += n, true; }
  } sink;
  HttpRequest req = get("https://dist.test/encoded");
  try {
    fetchInto(rawConfig(raw), req, true, kCap, sink);
    ADD_FAILURE() << "an encoded body was accepted";
  } catch (const FetchTimeoutError& e) {
    ADD_FAILURE() << "waited for the body: " << e.detail();
  } catch (const InstallerError& e) {
    EXPECT_THAT(e.detail(), HasSubstr("Content-Encoding gzip"));
  }
  raw.stop();
  EXPECT_EQ(sink.begun, 0);
  EXPECT_EQ(sink.bytes, 0u);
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
  // The configured bound, or a request's own in its place.
  for (bool own : {false, true}) {
    SCOPED_TRACE(own ? "the request's bound" : "the configured bound");
    InstallerConfig c = rawConfig(raw);
    HttpRequest req = get("https://dist.test/drip");
    (own ? req.transferTimeoutSeconds : c.transferTimeoutSeconds) = 1.5;
    try {
      syncRequest(c, req, true, 200000);
      ADD_FAILURE() << "answered";
    } catch (const FetchTimeoutError& e) {
      EXPECT_THAT(e.message(), StartsWith("网络请求失败："));
      EXPECT_THAT(e.message(), HasSubstr("超时"));
      EXPECT_THAT(e.detail(), HasSubstr("Timeout"));
    }
  }
}

// A cancellation ends a transfer that waits on the network at once: the
// limits here are far away, so only the token can end these calls.
TEST_F(FetchTest, CancellationEndsAStalledTransferAtOnce) {
  std::atomic<int> served{0};
  RawTlsServer raw(pki_, [&](RawTlsConnection& c) {
    c.readRequestHead();
    ++served;
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nfirst bytes");
    c.waitForStop(std::chrono::seconds(120));
  });
  InstallerConfig c = rawConfig(raw);
  c.dataTimeoutSeconds = 60;
  c.transferTimeoutSeconds = 120;

  struct Case {
    const char* name;
    bool beforeTheCall;
    bool processToken;  // the front end's token instead of the request's own
  };
  for (const Case& k : {Case{"mid-body, the request's token", false, false},
                        Case{"mid-body, the program's token", false, true},
                        Case{"requested before the call", true, false}}) {
    SCOPED_TRACE(k.name);
    CancelToken token;
    HttpRequest req = get("https://dist.test/stall");
    if (k.processToken) {
      setProcessCancelToken(&token);
    } else {
      req.cancel = &token;
    }
    if (k.beforeTheCall) token.request(SIGTERM);
    const int servedBefore = served.load();
    std::promise<void> bodyStarted;
    std::once_flag once;
    std::future<std::string> outcome = std::async(std::launch::async, [&] {
      try {
        // The first report comes with the answer's head.
        syncRequest(c, req, true, 200000, [&](std::int64_t, std::int64_t) {
          std::call_once(once, [&] { bodyStarted.set_value(); });
        });
        return std::string("answered");
      } catch (const CancelledError& e) {
        return "cancelled: " + e.message();
      } catch (const InstallerError& e) {
        return "failed: " + e.message();
      }
    });
    if (!k.beforeTheCall) {
      bodyStarted.get_future().wait();
      token.request(SIGINT);
    }
    EXPECT_EQ(outcome.get(), "cancelled: 操作已取消");
    EXPECT_EQ(served.load() - servedBefore, k.beforeTheCall ? 0 : 1);
    setProcessCancelToken(nullptr);
  }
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

// Every byte restarts the idle clock: a server that sends a byte well inside
// the data timeout, but at well under one byte a second, is not "too slow".
TEST_F(FetchTest, TrickleInsideTheDataTimeoutSucceeds) {
  RawTlsServer raw(pki_, [](RawTlsConnection& c) {
    c.readRequestHead();
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n");
    for (int i = 0; i < 4 && !c.waitForStop(std::chrono::milliseconds(1250)); ++i) c.write("t");
  });
  InstallerConfig c = rawConfig(raw);
  c.dataTimeoutSeconds = 2;
  std::pair<std::string, HttpResponse> out;
  ASSERT_EQ(failureOf(c, get("https://dist.test/trickle"), true, 100, &out), "");
  EXPECT_EQ(out.first, "tttt");
}

TEST_F(FetchTest, LengthHeadersAreReadAsTheTransferReadsThem) {
  struct Case {
    const char* name;
    std::string head;  // after the status line
    std::string body;
    std::string expect;  // "" for the overflow message, else the body answered
  };
  const std::vector<Case> cases = {
      // libcurl reads "+N" as N: the head decides, before any body byte.
      {"plus sign", "Content-Length: +20971521\r\n", "", ""},
      {"leading zeros", "Content-Length: 0020971521\r\n", "", ""},
      {"two lengths, one too large", "Content-Length: 5\r\nContent-Length: 20971521\r\n", "", ""},
      // Under chunked encoding the length is not the body's: the chunks are.
      {"chunked with a huge length", "Transfer-Encoding: chunked\r\nContent-Length: 99999999999\r\n",
       "5\r\nhello\r\n0\r\n\r\n", "hello"},
      {"chunked, length first", "Content-Length: 20971521\r\nTransfer-Encoding: Chunked\r\n",
       "2\r\nok\r\n0\r\n\r\n", "ok"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    RawTlsServer raw(pki_, [&](RawTlsConnection& c) {
      c.readRequestHead();
      c.write("HTTP/1.1 200 OK\r\n" + k.head + "\r\n" + k.body);
      c.waitForStop(std::chrono::seconds(10));
    });
    std::pair<std::string, HttpResponse> out;
    const std::string err = failureOf(rawConfig(raw), get("https://dist.test/x"), true, kCap, &out);
    if (k.expect.empty()) {
      EXPECT_EQ(err, overflowMessage(kCap));
    } else {
      EXPECT_EQ(err, "");
      EXPECT_EQ(out.first, k.expect);
    }
  }
}

TEST_F(FetchTest, RedirectCarryingUserInfoIsTheAnswer) {
  std::atomic<int> finalHits{0};
  http().Get(R"(/to/(.*))", [](const httplib::Request& q, httplib::Response& r) {
    r.status = 302;
    r.set_header("Location", q.matches[1].str());
    r.set_content("redirect body", "text/plain");
  });
  http().Get("/final", [&](const httplib::Request&, httplib::Response& r) {
    ++finalHits;
    r.set_content("final", "text/plain");
  });
  start();
  for (const char* target : {"https://alice:secret@other.test/final", "https://alice@other.test/final",
                             "https://:secret@other.test/final", "https://@other.test/final",
                             "//alice:secret@other.test/final"}) {
    SCOPED_TRACE(target);
    std::pair<std::string, HttpResponse> out;
    ASSERT_EQ(failureOf(cfg_, get(std::string("https://dist.test/to/") + target), false, 1000, &out), "");
    EXPECT_EQ(out.second.status, 302);
    EXPECT_EQ(out.first, "redirect body");
  }
  EXPECT_EQ(finalHits.load(), 0);
}

// A followed redirect's body is not the answer: it is not read, so its size
// is no reason to fail.
TEST_F(FetchTest, FollowedRedirectWithAHugeBodyIsNotReadAgainstTheCap) {
  RawTlsServer raw(pki_, [](RawTlsConnection& c) {
    const std::string head = c.readRequestHead();
    if (head.rfind("GET /final ", 0) == 0) {
      c.write("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfinal");
    } else if (head.rfind("GET /sized ", 0) == 0) {
      c.write("HTTP/1.1 302 Found\r\nLocation: /final\r\nContent-Length: 104857600\r\n\r\n");
      c.waitForStop(std::chrono::seconds(10));
    } else {
      c.write("HTTP/1.1 302 Found\r\nLocation: /final\r\nConnection: close\r\n\r\n");
      const std::string block(16 * 1024, 'r');
      while (!c.stopping() && c.write(block)) {
      }
    }
  });
  for (const char* path : {"/sized", "/endless"}) {
    SCOPED_TRACE(path);
    std::pair<std::string, HttpResponse> out;
    ASSERT_EQ(failureOf(rawConfig(raw), get(std::string("https://dist.test") + path), false, 1000, &out), "");
    EXPECT_EQ(out.second.status, 200);
    EXPECT_EQ(out.first, "final");
    // ... while with redirects off the same 3xx is the answer, capped as ever.
    EXPECT_EQ(failureOf(rawConfig(raw), get(std::string("https://dist.test") + path), true, 1000),
              overflowMessage(1000));
  }
}

// A sink that records what it is handed and can refuse at a chosen point.
struct RecordingSink : BodySink {
  bool wantBody = true;
  std::int64_t refuseAfter = -1;  // refuse the chunk that passes this many bytes
  std::vector<long> heads;
  std::int64_t announced = -2;
  std::string body;
  bool begin(const HttpResponse& r, std::int64_t length) override {
    heads.push_back(r.status);
    announced = length;
    return wantBody;
  }
  bool write(const char* data, std::size_t size) override {
    if (refuseAfter >= 0 && static_cast<std::int64_t>(body.size() + size) > refuseAfter) return false;
    body.append(data, size);
    return true;
  }
};

TEST_F(FetchTest, StreamsIntoASinkUnderTheSameLimits) {
  http().Get(R"(/chunked/(\d+))", [](const httplib::Request& q, httplib::Response& r) {
    const size_t n = std::stoul(q.matches[1]);
    r.set_chunked_content_provider("application/octet-stream", [n](size_t offset, httplib::DataSink& sink) {
      if (offset >= n) {
        sink.done();
        return true;
      }
      std::string block(std::min<size_t>(64 * 1024, n - offset), 'x');
      block[0] = static_cast<char>('a' + (offset / (64 * 1024)) % 26);
      return sink.write(block.data(), block.size());
    });
  });
  http().Get("/sized", [](const httplib::Request&, httplib::Response& r) {
    r.set_content(std::string(300000, 's'), "application/octet-stream");
  });
  http().Get("/moved", [](const httplib::Request&, httplib::Response& r) {
    r.set_redirect("/sized", 302);
  });
  http().Get("/missing", [](const httplib::Request&, httplib::Response& r) {
    r.status = 404;
    r.set_content(std::string(5000, 'n'), "text/plain");
  });
  start();

  // The body arrives whole and in order; a followed redirect never reaches the sink.
  {
    RecordingSink sink;
    const HttpResponse r = fetchInto(cfg_, get("https://dist.test/chunked/1000000"), true, 1000000, sink);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(sink.announced, -1);
    ASSERT_EQ(sink.body.size(), 1000000u);
    EXPECT_EQ(sink.body[0], 'a');
    EXPECT_EQ(sink.body[64 * 1024], 'b');
    EXPECT_EQ(sink.body[15 * 64 * 1024], 'p');
  }
  {
    RecordingSink sink;
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    const HttpResponse r = fetchInto(cfg_, get("https://dist.test/moved"), false, 300000, sink,
                                     [&](std::int64_t got, std::int64_t of) { progress.emplace_back(got, of); });
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.url, "https://dist.test/sized");
    EXPECT_EQ(sink.heads, std::vector<long>{200});
    EXPECT_EQ(sink.announced, 300000);
    EXPECT_EQ(sink.body.size(), 300000u);
    // Progress of the answer only: from its head to its last byte, never backwards.
    ASSERT_GE(progress.size(), 2u);
    EXPECT_EQ(progress.front(), std::make_pair(std::int64_t{0}, std::int64_t{300000}));
    EXPECT_EQ(progress.back(), std::make_pair(std::int64_t{300000}, std::int64_t{300000}));
    for (size_t i = 1; i < progress.size(); ++i) EXPECT_GE(progress[i].first, progress[i - 1].first);
  }
  {
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    const auto [body, r] = syncRequest(cfg_, get("https://dist.test/chunked/70000"), true, 100000,
                                       [&](std::int64_t got, std::int64_t of) { progress.emplace_back(got, of); });
    EXPECT_EQ(body.size(), 70000u);
    ASSERT_GE(progress.size(), 2u);
    EXPECT_EQ(progress.front(), std::make_pair(std::int64_t{0}, std::int64_t{-1}));
    EXPECT_EQ(progress.back(), std::make_pair(std::int64_t{70000}, std::int64_t{-1}));
  }
  // The cap holds for the sink as for memory: at the head, and at the chunk
  // that passes it (nothing of that chunk is handed over).
  {
    RecordingSink sink;
    EXPECT_THROW(fetchInto(cfg_, get("https://dist.test/sized"), true, 299999, sink), ResponseTooLargeError);
    EXPECT_EQ(sink.body, "");
    RecordingSink streamed;
    try {
      fetchInto(cfg_, get("https://dist.test/chunked/1000001"), true, 1000000, streamed);
      ADD_FAILURE() << "no overflow";
    } catch (const InstallerError& e) {
      EXPECT_EQ(e.message(), overflowMessage(1000000));
    }
    EXPECT_LE(streamed.body.size(), 1000000u);
    EXPECT_GE(streamed.body.size(), 1000000u - 128 * 1024);
  }
  // A body the sink does not want is not read: the head is the answer.
  {
    RecordingSink sink;
    sink.wantBody = false;
    const HttpResponse r = fetchInto(cfg_, get("https://dist.test/missing"), true, 10000, sink);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(sink.body, "");
  }
  // A sink that cannot take a chunk (a full disk) fails the call as a network error.
  {
    RecordingSink sink;
    sink.refuseAfter = 100000;
    try {
      fetchInto(cfg_, get("https://dist.test/chunked/1000000"), true, 1000000, sink);
      ADD_FAILURE() << "no failure";
    } catch (const InstallerError& e) {
      EXPECT_THAT(e.message(), StartsWith("网络请求失败："));
    }
    EXPECT_LE(sink.body.size(), 100000u);
  }
}

// libcurl reads SSLKEYLOGFILE when it initialises, so the check runs in a
// fresh process: this program again, running only the child case below.
constexpr const char* kChildTarget = "OMBREL_FETCH_TEST_CHILD_CONNECT_TO";
constexpr const char* kChildPreinit = "OMBREL_FETCH_TEST_CHILD_PREINIT";

TEST_F(FetchTest, TlsKeyLogVariableIsIgnored) {
  http().Get("/x", [](const httplib::Request&, httplib::Response& r) { r.set_content("x", "text/plain"); });
  start();
  for (bool preinit : {false, true}) {
    SCOPED_TRACE(preinit ? "libcurl set up before the first fetch" : "first use of libcurl");
    test::TempDir dir("keylog");
    const std::string keylog = dir.sub("keys.log");
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back("SSLKEYLOGFILE=" + keylog);
    env.push_back(std::string(kChildTarget) + "=" + server_.connectTo("dist.test"));
    if (preinit) env.push_back(std::string(kChildPreinit) + "=1");
    const std::vector<std::string> args = {OMBREL_FETCH_KEYLOG_CHILD};
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    struct stat st;
    if (preinit) {
      // libcurl opened the file before we could stop it; no secret reaches it.
      if (::stat(keylog.c_str(), &st) == 0) {
        EXPECT_EQ(st.st_size, 0);
      }
    } else {
      EXPECT_NE(::stat(keylog.c_str(), &st), 0) << "key log file created";
    }
  }
}

}  // namespace
}  // namespace ombrel
