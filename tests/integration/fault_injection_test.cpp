// Network faults through whole installs: the metadata, archive or signature
// request of a real installMailbox meets a peer that stalls, resets, sends
// too much, redirects, answers 5xx or speaks no HTTP at all. Each ends with
// its exact message and event, no working directory and nothing installed.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/https_test_server.h"
#include "tests/integration/pipeline_support.h"

namespace ombrel {
namespace {

using fault::Ev;
using test::RawTlsConnection;
using test::RawTlsServer;

// The values index counts_ and NetCase::requests, so their order must stay metadata, archive,
// signature. The enum is unscoped because both uses rely on the implicit conversion to an integer.
enum Stage { kMeta = 0, kArchive = 1, kSignature = 2 };

// stageOf tells the two file requests apart by "/tarball" in this path, and the host must be the
// one that connectTo() maps to the local server.
constexpr const char* kArchiveUrl = "https://dist.test/api/files/1.2.0/tarball?lid=l1&exp=4102444800&sig=s1";
constexpr const char* kSignatureUrl = "https://dist.test/api/files/1.2.0/signature?lid=l1&exp=4102444800&sig=s1";

// The length is counted from the body in bytes, so an empty body announces 0. Each line in
// extraHeaders must bring its own CRLF, because the blank line that ends the head follows at once.
std::string answer(int status, const std::string& reason, const std::string& body,
                   const std::string& extraHeaders = "") {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n" + extraHeaders + "\r\n" + body;
}

std::string redirect(int status, const std::string& location) {
  return answer(status, "Moved", "moved", "Location: " + location + "\r\n");
}

// Reads the whole request (head and a Content-Length body) so that closing
// the connection never resets it under the client's feet.
std::string readRequest(RawTlsConnection& c) {
  std::string data = c.readRequestHead();
  const auto end = data.find("\r\n\r\n");
  // Without a complete head there is no length to look for. The result may be empty, which
  // FaultyService takes as a connection that carried no request.
  if (end == std::string::npos) return data;
  std::size_t length = 0;
  std::string lower = data.substr(0, end);
  // Header names may come in any case, so the search runs on a lower-case copy. The cast to
  // unsigned char keeps tolower defined for bytes above 127.
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // The leading CRLF makes the name match only at the start of a header line. The searched text is
  // 17 characters long, which is the offset to the value; stoul skips the space before the digits.
  const auto p = lower.find("\r\ncontent-length:");
  if (p != std::string::npos) length = std::stoul(lower.substr(p + 17));
  char buf[4096];
  // The 4 is the blank line after the head. With the head ending at 200 and a length of 50,
  // reading goes on until 254 bytes are held, counting body bytes that arrived together with the
  // head.
  while (data.size() < end + 4 + length) {
    int n = SSL_read(c.ssl(), buf, sizeof buf);
    // A close or an error ends the wait, so a client that leaves early yields a short request
    // instead of an endless loop.
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

// Only the request line is examined, so header values cannot mislead it. The spaces around
// /api/download demand that exact path without a query. Whatever matches neither test counts as a
// signature request, so a stray request would show up in that counter.
Stage stageOf(const std::string& request) {
  const std::string line = request.substr(0, request.find("\r\n"));
  if (line.find(" /api/download ") != std::string::npos) return kMeta;
  if (line.find("/tarball") != std::string::npos) return kArchive;
  return kSignature;
}

// What a well-behaved service answers at each stage.
std::string normalAnswer(Stage s) {
  switch (s) {
    case kMeta:
      // These two links lead the client back to this same service for the next stages.
      return answer(200, "OK",
                    fault::json{{"download_url", kArchiveUrl}, {"signature_url", kSignatureUrl}}.dump(),
                    "Content-Type: application/json\r\n");
    case kArchive:
      // Placeholder bytes are enough here: each case breaks at the signature request or earlier,
      // so none expects an install to get through with this content.
      return answer(200, "OK", "archive-bytes");
    case kSignature:
      return answer(200, "OK", "signature-bytes");
  }
  // Reached only by a value outside the enum; it keeps the function from ending without a result.
  return {};
}

using Fault = std::function<void(RawTlsConnection&)>;

// One row of the table: which request is hit, how, and what the install must report. An empty
// detailPrefix matches any detail, so rows with "" leave that text unchecked.
struct NetCase {
  const char* name;
  Stage stage;
  Fault fault;  // runs after the request of `stage` has been read
  std::string message;
  std::string code;          // the error's code name
  std::string detailPrefix;  // the raw text the log gets starts with this
  std::vector<Ev> events;
  // The request that meets the fault is counted too. {1, 1, 0} means the archive request failed,
  // was not repeated, and no signature was asked for.
  std::array<int, 3> requests;  // metadata, archive, signature
};

// Serves every stage normally except one, which gets the fault.
class FaultyService {
 public:
  // The handler keeps a reference to the case, so the case must outlive the service; in the table
  // test the vector of cases does.
  FaultyService(const pki::LocalPki& pki, const NetCase& c)
      : server_(pki, [this, &c](RawTlsConnection& conn) {
          const std::string req = readRequest(conn);
          if (req.empty()) return;
          const Stage s = stageOf(req);
          // Counted before the fault runs, since a stalling or endless fault may hold the handler
          // for a long time.
          ++counts_[s];
          if (s == c.stage) c.fault(conn);
          else conn.write(normalAnswer(s));
        }) {}
  std::string connectTo() const { return server_.connectTo("dist.test"); }
  std::array<int, 3> counts() const { return {counts_[0].load(), counts_[1].load(), counts_[2].load()}; }
  void stop() { server_.stop(); }

 private:
  // Declared before server_ so that the counters exist before the handler can run and are
  // destroyed after the server. They are atomic because the handler and the test may touch them
  // from different threads.
  std::atomic<int> counts_[3] = {0, 0, 0};
  RawTlsServer server_;
};

// The expected sentence is built from libcurl's own text, so the tests do not depend on how the
// installed library words its errors.
std::string netError(CURLcode code) {
  return fault::sentence(ProductError::networkFailed, {networkFailureText(curl_easy_strerror(code))});
}
std::string overflow(long cap) { return fault::sentence(ProductError::responseTooLarge, {std::to_string(cap)}); }
std::string http(DiagErrorCode code, long status) { return fault::sentence(code, {std::to_string(status)}); }
constexpr const char* kNet = "network_failed";
constexpr const char* kTooLarge = "response_too_large";

class NetworkFaultTest : public ::testing::Test {
 protected:
  NetworkFaultTest() : pki_(test::sharedTestPki()) {
    cfg_ = test::httpsTestConfig(pki_, test::rootedConfig(root_.path()));
    cfg_.apiBase = "https://dist.test";
    // One second without data ends a stalled case quickly. The 20 second limit for a whole
    // transfer is kept well above it, so stalls hit the data timeout first and an endless stream
    // has time to reach the size cap.
    cfg_.dataTimeoutSeconds = 1;
    cfg_.transferTimeoutSeconds = 20;
  }

  // One install against `connectTo`; checks what every failure must leave.
  fault::Attempt failedInstall(const std::string& connectTo, const std::vector<Ev>& events) {
    // A copy, so that each call can point at its own server while cfg_ keeps the shared paths.
    InstallerConfig c = cfg_;
    c.connectTo = {connectTo};
    InstallerCore core(c, root_.sub("cache"));
    fault::Attempt r = fault::attemptInstall(core);
    EXPECT_FALSE(r.outcome);
    EXPECT_TRUE(r.installerError) << r.error;
    // Both directories belong to the fixture and are shared by all cases of a test, so anything
    // one case left behind would also fail the cases after it.
    EXPECT_EQ(fault::qzkEntries(cfg_.tmpDir), std::vector<std::string>{});
    EXPECT_EQ(fault::treeSnapshot(joinPath(cfg_.homeDir, fault::kAddonHome)).size(), 0u);
    fault::expectEvents(core.diagnostics, events);
    return r;
  }

  test::TempDir root_{"netfault"};
  pki::LocalPki pki_;
  InstallerConfig cfg_;
};

Ev authError(const char* code) { return std::move(Ev("mailbox_auth", "error", "api").code(code).elapsed()); }
Ev authHttp(long s) { return std::move(authError("mailbox_auth_http_error").http(s)); }
Ev archiveError(const char* code) {
  return std::move(Ev("mailbox_download", "error", "api").code(code).elapsed());
}
Ev archiveHttp(long s) { return std::move(archiveError("mailbox_download_http_error").http(s)); }
// Signature failures are expected under the same mailbox_download name as archive failures but,
// unlike archiveError, without elapsed().
Ev sigNetError() { return std::move(Ev("mailbox_download", "error", "api").code("mailbox_download_network_error")); }
Ev sigHttp(long s) {
  return std::move(Ev("mailbox_download", "error", "api").code("mailbox_sig_http_error").http(s));
}

// Thirty seconds is longer than both client timeouts, so the client is the one that gives up.
void stall(RawTlsConnection& c) { c.waitForStop(std::chrono::seconds(30)); }
// With no Content-Length the client can find the excess only by counting what arrives. At 16 KiB a
// block, the 65536 byte cap is filled by 4 blocks and the 20971520 byte cap by 1280; the next
// block goes over. A failed write, once the client has gone, ends the loop.
void endless(RawTlsConnection& c) {
  c.write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
  const std::string block(16 * 1024, 'z');
  while (!c.stopping() && c.write(block)) {
  }
}
// Announces a length over the cap, then sends nothing until the client leaves.
Fault announce(std::int64_t length) {
  return [length](RawTlsConnection& c) {
    c.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n");
    char b;
    // Blocks to hold the connection open. Returning at once could let the client see an early
    // close instead of refusing the announced size.
    SSL_read(c.ssl(), &b, 1);
  };
}
// The handler simply returns after writing, which the client sees as an orderly close: a body cut
// short gives CURLE_PARTIAL_FILE. The bytes are captured by value because the fault runs long
// after this call.
Fault send(std::string bytes) {
  return [bytes](RawTlsConnection& c) { c.write(bytes); };
}
// Unlike send, this breaks the connection instead of closing it, so the same cut-off body is
// expected as CURLE_RECV_ERROR.
Fault resetAfter(std::string bytes) {
  return [bytes](RawTlsConnection& c) {
    c.write(bytes);
    c.reset();
  };
}

TEST_F(NetworkFaultTest, EachFaultEndsTheInstallWithItsMessageAndEvent) {
  const std::string timedOut = curl_easy_strerror(CURLE_OPERATION_TIMEDOUT);
  // There is no HTTP status line, and libcurl reports such a reply as an unsupported protocol.
  const std::string garbage = "SSH-2.0-OpenSSH_9.2\r\n\r\nthis is not http at all\r\n";
  // Only 500 of the 100000 promised bytes arrive, so the client is still waiting for body data
  // when the connection ends.
  const std::string partialHead = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(500, 'a');
  const Ev archiveNet = archiveError("mailbox_download_network_error");
  const Ev authNet = authError("mailbox_auth_network_error");
  using D = DiagErrorCode;
  const auto raw = [](CURLcode c) { return std::string(curl_easy_strerror(c)); };
  // Rows follow the field order of NetCase. From the archive stage on, the events start with
  // authOk, because the metadata request was answered normally. Size cases sit one byte past the
  // cap: 65537 against 65536, and 20971521 against 20 * 1024 * 1024 = 20971520. The stall detail
  // of 1000 ms is the fixture's one second data timeout.
  const std::vector<NetCase> cases = {
      // Stalls: the data timeout ends the wait.
      {"metadata stalls before its head", kMeta, stall, netError(CURLE_OPERATION_TIMEDOUT), kNet,
       timedOut + " (no data for 1000 ms)", {authNet}, {1, 0, 0}},
      {"archive stalls mid-body", kArchive,
       [](RawTlsConnection& c) {
         // Ten of 1000 bytes arrive before the silence, which shows that the data timeout also
         // covers a body already under way.
         c.write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(10, 'a'));
         stall(c);
       },
       netError(CURLE_OPERATION_TIMEDOUT), kNet, timedOut + " (no data for 1000 ms)",
       {fault::authOk(), archiveNet}, {1, 1, 0}},
      // Resets and early closes.
      {"archive reset mid-body", kArchive, resetAfter(partialHead), netError(CURLE_RECV_ERROR), kNet,
       raw(CURLE_RECV_ERROR), {fault::authOk(), archiveNet}, {1, 1, 0}},
      {"signature reset mid-body", kSignature, resetAfter(partialHead), netError(CURLE_RECV_ERROR), kNet,
       raw(CURLE_RECV_ERROR), {fault::authOk(), sigNetError()}, {1, 1, 1}},
      {"archive closed mid-body", kArchive, send(partialHead), netError(CURLE_PARTIAL_FILE), kNet,
       raw(CURLE_PARTIAL_FILE), {fault::authOk(), archiveNet}, {1, 1, 0}},
      {"metadata closed without an answer", kMeta, [](RawTlsConnection&) {}, netError(CURLE_GOT_NOTHING), kNet,
       raw(CURLE_GOT_NOTHING), {authNet}, {1, 0, 0}},
      // Oversize, announced and streamed.
      {"metadata announces 65537 bytes", kMeta, announce(65537), overflow(65536), kTooLarge, "", {authNet},
       {1, 0, 0}},
      {"archive announces one byte over 20 MiB", kArchive, announce(20971521), overflow(20971520), kTooLarge, "",
       {fault::authOk(), archiveNet}, {1, 1, 0}},
      {"archive streams without end", kArchive, endless, overflow(20971520), kTooLarge, "",
       {fault::authOk(), archiveNet}, {1, 1, 0}},
      {"signature streams without end", kSignature, endless, overflow(65536), kTooLarge, "",
       {fault::authOk(), sigNetError()}, {1, 1, 1}},
      // Redirects are never followed on these requests: the 3xx is the answer.
      {"metadata redirects to itself", kMeta, send(redirect(302, "https://dist.test/api/download")),
       http(D::mailboxAuthHttpError, 302), "mailbox_auth_http_error", "", {authHttp(302)}, {1, 0, 0}},
      {"archive redirects to itself", kArchive, send(redirect(307, kArchiveUrl)),
       http(D::mailboxDownloadHttpError, 307), "mailbox_download_http_error", "",
       {fault::authOk(), archiveHttp(307)}, {1, 1, 0}},
      {"archive redirects to http", kArchive, send(redirect(301, "http://dist.test/api/files/1.2.0/tarball")),
       http(D::mailboxDownloadHttpError, 301), "mailbox_download_http_error", "",
       {fault::authOk(), archiveHttp(301)}, {1, 1, 0}},
      {"signature redirects to http", kSignature,
       send(redirect(302, "http://dist.test/api/files/1.2.0/signature")), http(D::mailboxSigHttpError, 302),
       "mailbox_sig_http_error", "", {fault::authOk(), sigHttp(302)}, {1, 1, 1}},
      // Server errors.
      {"metadata 503 without a body", kMeta, send(answer(503, "Service Unavailable", "")),
       http(D::mailboxAuthHttpError, 503), "mailbox_auth_http_error", "", {authHttp(503)}, {1, 0, 0}},
      {"metadata 502 with the service's own words", kMeta,
       send(answer(502, "Bad Gateway", R"({"error":"网关维护中，请稍后再试"})")),
       fault::sentence(ProductError::serviceRefused, {"网关维护中，请稍后再试"}),
       "service_refused", "", {authHttp(502)}, {1, 0, 0}},
      {"archive 500", kArchive, send(answer(500, "Internal Server Error", "<html>oops</html>")),
       http(D::mailboxDownloadHttpError, 500), "mailbox_download_http_error", "",
       {fault::authOk(), archiveHttp(500)}, {1, 1, 0}},
      {"signature 503", kSignature, send(answer(503, "Service Unavailable", "later")),
       http(D::mailboxSigHttpError, 503), "mailbox_sig_http_error", "", {fault::authOk(), sigHttp(503)},
       {1, 1, 1}},
      // Not HTTP at all.
      {"metadata answered with garbage", kMeta, send(garbage), netError(CURLE_UNSUPPORTED_PROTOCOL), kNet,
       raw(CURLE_UNSUPPORTED_PROTOCOL), {authNet}, {1, 0, 0}},
      {"archive answered with garbage", kArchive, send(garbage), netError(CURLE_UNSUPPORTED_PROTOCOL), kNet,
       raw(CURLE_UNSUPPORTED_PROTOCOL), {fault::authOk(), archiveNet}, {1, 1, 0}},
      {"archive head of 300 KiB", kArchive,
       send("HTTP/1.1 200 OK\r\nX-Big: " + std::string(300 * 1024, 'h') + "\r\nContent-Length: 0\r\n\r\n"),
       netError(CURLE_RECV_ERROR), kNet, raw(CURLE_RECV_ERROR) + " (response head larger than allowed)",
       {fault::authOk(), archiveNet}, {1, 1, 0}},
  };
  for (const NetCase& c : cases) {
    SCOPED_TRACE(c.name);
    FaultyService svc(pki_, c);
    fault::Attempt r = failedInstall(svc.connectTo(), c.events);
    EXPECT_EQ(r.error, c.message);
    EXPECT_EQ(r.code, c.code);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the detail may go on after the libcurl text.
    EXPECT_EQ(r.detail.rfind(c.detailPrefix, 0), 0u) << r.detail;
    // A signature failure is reported at the first step of Download, just like an archive failure;
    // only metadata failures belong to Authorize.
    EXPECT_EQ(r.step, stageInfo(c.stage == kMeta ? InstallStage::Authorize : InstallStage::Download).steps()[0]);
    svc.stop();
    // Exact equality after the server has stopped also catches retries: a repeated archive request
    // would turn {1, 1, 0} into {1, 2, 0}.
    EXPECT_EQ(svc.counts(), c.requests);
  }
}

TEST_F(NetworkFaultTest, CertificateFromAnUntrustedAuthorityStopsTheFirstRequest) {
  test::TempDir otherDir("otherpki");
  // The second authority certifies the same host name, so the name check would pass and the
  // unknown issuer is the only reason to refuse.
  pki::LocalPki other = pki::ensureLocalPki(otherDir.path(), {"dist.test"});
  test::HttpsTestServer stranger(other);
  std::atomic<int> served{0};
  // The answer is a valid one, so a client that accepted the certificate would go on to the
  // archive and fail with a different error and events.
  stranger.http().Post("/api/download", [&](const httplib::Request&, httplib::Response& res) {
    ++served;
    res.set_content(fault::json{{"download_url", kArchiveUrl}, {"signature_url", kSignatureUrl}}.dump(),
                    "application/json");
  });
  stranger.start();
  fault::Attempt r = failedInstall(stranger.connectTo("dist.test"),
                                   {authError("mailbox_auth_network_error")});
  EXPECT_EQ(r.error, netError(CURLE_PEER_FAILED_VERIFICATION));
  EXPECT_EQ(r.detail.rfind(curl_easy_strerror(CURLE_PEER_FAILED_VERIFICATION), 0), 0u) << r.detail;
  stranger.stop();
  // Zero shows that the connection was dropped during the TLS handshake, before the request was
  // sent to the stranger.
  EXPECT_EQ(served.load(), 0);
}

}  // namespace
}  // namespace ombrel
