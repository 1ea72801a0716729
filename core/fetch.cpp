#include "core/fetch.h"

#include "core/curl_api.h"
#include "core/mac_system.h"
#include "core/proxy_source.h"
#include <openssl/ssl.h>
#include <sys/mman.h>

#include <cstdlib>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>

#include "core/constants.h"
#include "core/installer_error.h"
#include "core/platform_text.h"

namespace ombrel {
namespace {

using Clock = std::chrono::steady_clock;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// The scheme a URL reference spells out, or empty for a relative one.
std::string rawScheme(const std::string& ref) {
  if (ref.empty() || !std::isalpha(static_cast<unsigned char>(ref[0]))) return {};
  for (size_t i = 1; i < ref.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(ref[i]);
    if (c == ':') return ref.substr(0, i);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return {};
  }
  return {};
}

struct MultiDeleter {
  void operator()(CURLM* m) const { curlApi().multi_cleanup(m); }
};

struct CurlDeleter {
  void operator()(CURL* c) const { curlApi().easy_cleanup(c); }
  void operator()(curl_slist* l) const { curlApi().slist_free_all(l); }
  void operator()(CURLU* u) const { curlApi().url_cleanup(u); }
  void operator()(char* p) const { curlApi().free(p); }
};

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    // libcurl opens the file named by SSLKEYLOGFILE while it initialises and
    // writes every TLS secret to it. No environment variable but the proxy
    // settings may change what a fetch does, so the name is dropped first; the
    // per-connection hook below covers a libcurl set up before this point.
    ::unsetenv("SSLKEYLOGFILE");
    curlApi().global_init(CURL_GLOBAL_DEFAULT);
  });
}

// Where the peer's chain is judged: a configured CA file (tests), else the
// system's trust (the system store on Linux; the Security framework on macOS,
// whose bundled OpenSSL has no store of its own).
struct TlsContext {
  std::string host;
  bool systemTrust = false;
};

CURLcode onSslContext(CURL*, void* sslctx, void* user) {
  // Safe only because the library loaded is built on this program's OpenSSL
  // (checked when it is loaded).
  SSL_CTX_set_keylog_callback(static_cast<SSL_CTX*>(sslctx), nullptr);
#if defined(__APPLE__)
  const auto* tls = static_cast<const TlsContext*>(user);
  if (tls && tls->systemTrust) mac::useSystemTrust(sslctx, &tls->host);
#else
  (void)user;
#endif
  return CURLE_OK;
}

// Every option's answer is checked: a library that refuses one never runs the
// request without it. The only option allowed to be refused is the receive
// buffer's size, a speed hint.
template <typename T>
void setOption(CURL* c, CURLoption option, const char* name, T value) {
  const CURLcode rc = curlApi().easy_setopt(c, option, value);
  if (rc == CURLE_OK || option == CURLOPT_BUFFERSIZE) return;
  throw InstallerError(ProductError::transferOptionRefused, {name},
                       std::string("curl_easy_setopt(") + name + ") answered " + std::to_string(rc) + ": " +
                           curlApi().easy_strerror(rc));
}
#define OMBREL_SET(curl, option, value) setOption(curl, option, #option, value)

// Per-hop parsing state fed by libcurl's header and write callbacks.
struct Hop {
  Hop(CappedFetchDelegate& d, CURL* c) : delegate(d), curl(c) {}
  CappedFetchDelegate& delegate;
  CURL* curl;
  HeaderList headers;
  std::int64_t announced = -1;
  std::size_t headBytes = 0;
  bool headTooLarge = false;
  std::string location;
  bool chunked = false;
  std::string encoding;  // Content-Encoding of a successful answer we did not ask for
  // Redirect following is decided on the head, so a followed 3xx's body is
  // never read: `followTo` is set and the transfer stopped there.
  bool mayFollow = false;
  std::string requestUrl;
  std::string followTo;
  std::optional<HttpResponse> redirect;
  // Idle tracking: libcurl's low-speed check averages over a window of
  // seconds, so a stall right after a burst would run well past the limit.
  Clock::duration idleLimit{};
  Clock::time_point lastActivity = Clock::now();
  bool connected = false;
  curl_off_t lastDown = 0, lastUp = 0;
  bool idleTimedOut = false;
  const CancelToken* cancel = nullptr;
  TlsContext tls;
  ProxyRoute route;

  bool cancelRequested() const { return cancel && cancel->requested(); }

  void touch() { lastActivity = Clock::now(); }
};

// The length libcurl will read for a Content-Length value: it parses with
// strtoll, so an optional '+' and the leading digits count, whatever follows.
std::int64_t parseLength(const std::string& v) {
  size_t i = 0;
  if (i < v.size() && v[i] == '+') ++i;
  if (i >= v.size() || !std::isdigit(static_cast<unsigned char>(v[i]))) return -1;
  std::int64_t n = 0;
  for (; i < v.size() && std::isdigit(static_cast<unsigned char>(v[i])); ++i) {
    if (n > (INT64_MAX - 9) / 10) return INT64_MAX;  // absurdly large still counts as too large
    n = n * 10 + (v[i] - '0');
  }
  return n;
}

bool isFollowable(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// `ref` resolved against `base` by libcurl's own parser; empty when it does not parse.
std::string resolve(const std::string& base, const std::string& ref) {
  std::unique_ptr<CURLU, CurlDeleter> u(curlApi().url());
  if (!u || curlApi().url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return {};
  if (curlApi().url_set(u.get(), CURLUPART_URL, ref.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return {};
  char* out = nullptr;
  if (curlApi().url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK || !out) return {};
  std::unique_ptr<char, CurlDeleter> hold(out);
  return out;
}

// True when the URL names a user or a password, even an empty one.
bool hasUserInfo(const std::string& url) {
  std::unique_ptr<CURLU, CurlDeleter> u(curlApi().url());
  if (!u || curlApi().url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return true;
  for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD}) {
    char* p = nullptr;
    const CURLUcode rc = curlApi().url_get(u.get(), part, &p, 0);
    if (p) curlApi().free(p);
    if (rc == CURLUE_OK) return true;
  }
  return false;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  Hop& hop = *static_cast<Hop*>(user);
  const size_t len = size * count;
  hop.touch();
  hop.headBytes += len;
  if (hop.headBytes > kMaxResponseHeadBytes) {
    hop.headTooLarge = true;
    return 0;
  }
  if (hop.delegate.httpResponse) return len;  // trailers of a chunked body

  std::string line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {  // a new head (after 1xx, or the first)
    hop.headers.clear();
    hop.announced = -1;
    hop.location.clear();
    hop.chunked = false;
    return len;
  }
  if (line.empty()) {
    long code = 0;
    curlApi().easy_getinfo(hop.curl, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200) return len;  // interim answer; the real head follows
    HttpResponse response;
    response.status = code;
    response.headers = std::move(hop.headers);
    char* url = nullptr;
    if (curlApi().easy_getinfo(hop.curl, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) response.url = url;
    // Identity was asked for: a digest or a signature is over the stored
    // bytes, so an encoded body would only fail later with a wrong cause.
    if (code >= 200 && code < 300) {
      for (const auto& [name, value] : response.headers) {
        const std::string v = lower(trim(value));
        if (lower(name) == "content-encoding" && !v.empty() && v != "identity") hop.encoding = value;
      }
      if (!hop.encoding.empty()) return 0;
    }
    if (hop.mayFollow && isFollowable(code) && !hop.location.empty()) {
      const std::string next = resolve(hop.requestUrl, hop.location);
      if (hop.delegate.shouldFollow(hop.location, next)) {
        hop.followTo = next;
        hop.redirect = std::move(response);
        return 0;
      }
    }
    // A length next to chunked encoding says nothing about the body.
    return hop.delegate.responseReceived(std::move(response), hop.chunked ? -1 : hop.announced) ? len : 0;
  }
  if ((line[0] == ' ' || line[0] == '\t') && !hop.headers.empty()) {  // folded continuation
    std::string& value = hop.headers.back().second;
    value.push_back(' ');
    value.append(trim(line));
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string::npos) return len;
  std::string name = trim(line.substr(0, colon));
  std::string value = trim(line.substr(colon + 1));
  const std::string key = lower(name);
  if (key == "content-length") hop.announced = std::max(hop.announced, parseLength(value));
  if (key == "location") hop.location = value;
  if (key == "transfer-encoding" && lower(value).find("chunked") != std::string::npos) hop.chunked = true;
  hop.headers.emplace_back(std::move(name), std::move(value));
  return len;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  Hop& hop = *static_cast<Hop*>(user);
  const size_t len = size * count;
  hop.touch();
  return hop.delegate.dataReceived(data, len) ? len : 0;
}

int onProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  Hop& hop = *static_cast<Hop*>(user);
  if (hop.cancelRequested()) return 1;
  if (!hop.connected) {
    // The connection phase has its own limit; idle time counts from its end.
    curl_off_t appConnect = 0;
    if (curlApi().easy_getinfo(hop.curl, CURLINFO_APPCONNECT_TIME_T, &appConnect) != CURLE_OK || appConnect <= 0)
      return 0;
    hop.connected = true;
    hop.touch();
  }
  if (dlnow != hop.lastDown || ulnow != hop.lastUp) {
    hop.lastDown = dlnow;
    hop.lastUp = ulnow;
    hop.touch();
  }
  if (Clock::now() - hop.lastActivity > hop.idleLimit) {
    hop.idleTimedOut = true;
    return 1;
  }
  return 0;
}

std::string describe(CURLcode rc, const char* errbuf) {
  std::string text = curlApi().easy_strerror(rc);
  if (errbuf && *errbuf) {
    std::string detail = errbuf;
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
    if (!detail.empty() && detail != text) text += " (" + detail + ")";
  }
  return text;
}

std::string originOf(const std::string& url) {
  std::unique_ptr<CURLU, CurlDeleter> u(curlApi().url());
  if (!u || curlApi().url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return {};
  std::string origin;
  for (CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
    char* p = nullptr;
    if (curlApi().url_get(u.get(), part, &p, CURLU_DEFAULT_PORT) == CURLUE_OK && p) {
      origin += lower(p);
      curlApi().free(p);
    }
    origin += "|";
  }
  return origin;
}

void dropHeaders(HeaderList& headers, std::initializer_list<const char*> names) {
  headers.erase(std::remove_if(headers.begin(), headers.end(),
                               [&](const auto& h) {
                                 const std::string k = lower(h.first);
                                 return std::any_of(names.begin(), names.end(),
                                                    [&](const char* n) { return k == n; });
                               }),
                headers.end());
}

// One request. Fills `delegate`, or answers the head and the resolved target
// of a redirect that is to be followed (its body unread).
struct HopOutcome {
  std::string followTo;
  std::optional<HttpResponse> redirect;
};

// curl_easy_perform on a multi handle of its own, so that a request of the
// cancel token (its descriptor turns readable) ends a transfer at once,
// however long libcurl would wait for the network before its next callback.
CURLcode performCancellable(CURL* c, Hop& hop) {
  std::unique_ptr<CURLM, MultiDeleter> multi(curlApi().multi_init());
  if (!multi) return CURLE_OUT_OF_MEMORY;
  if (curlApi().multi_add_handle(multi.get(), c) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode rc = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curlApi().multi_perform(multi.get(), &running) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      int queued = 0;
      const CURLMsg* m = curlApi().multi_info_read(multi.get(), &queued);
      rc = m && m->msg == CURLMSG_DONE ? m->data.result : CURLE_RECV_ERROR;
      break;
    }
    curl_waitfd token{hop.cancel ? hop.cancel->waitFd() : -1, CURL_WAIT_POLLIN, 0};
    // The bound only paces the idle check in onProgress.
    (void)curlApi().multi_poll(multi.get(), hop.cancel ? &token : nullptr, hop.cancel ? 1 : 0, 250, nullptr);
    if (hop.cancelRequested()) {
      rc = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
  }
  curlApi().multi_remove_handle(multi.get(), c);
  return rc;
}

// A list libcurl reads during the transfer; kept by the caller until then.
using Slist = std::unique_ptr<curl_slist, CurlDeleter>;

Slist toSlist(const std::vector<std::string>& lines) {
  Slist list;
  for (const std::string& line : lines) {
    curl_slist* next = curlApi().slist_append(list.get(), line.c_str());
    if (next) {
      (void)list.release();
      list.reset(next);
    }
  }
  return list;
}

// TLS, protocols, proxy, limits and the test seams; the same for every request.
Slist setTransport(CURL* c, const InstallerConfig& cfg, Hop& hop, double idleSeconds, long remainingMs) {
  OMBREL_SET(c, CURLOPT_NOSIGNAL, 1L);
  OMBREL_SET(c, CURLOPT_PROTOCOLS_STR, "https");
  OMBREL_SET(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  OMBREL_SET(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Nothing carries over between calls: no reuse, no cookies, no HSTS/alt-svc.
  OMBREL_SET(c, CURLOPT_FRESH_CONNECT, 1L);
  OMBREL_SET(c, CURLOPT_FORBID_REUSE, 1L);
  OMBREL_SET(c, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  OMBREL_SET(c, CURLOPT_SSL_VERIFYPEER, 1L);
  OMBREL_SET(c, CURLOPT_SSL_VERIFYHOST, 2L);
  hop.tls.host = urlHost(hop.requestUrl);
#if defined(__APPLE__)
  hop.tls.systemTrust = cfg.caFile.empty();
#endif
  OMBREL_SET(c, CURLOPT_SSL_CTX_FUNCTION, onSslContext);
  OMBREL_SET(c, CURLOPT_SSL_CTX_DATA, static_cast<void*>(&hop.tls));
  if (!cfg.caFile.empty()) {
    OMBREL_SET(c, CURLOPT_CAINFO, cfg.caFile.c_str());
    OMBREL_SET(c, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
#if defined(__APPLE__)
  if (hop.tls.systemTrust) {
    // No file of roots: a path compiled into the library would not exist on a
    // user's Mac, and the Security framework judges the chain instead.
    OMBREL_SET(c, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    OMBREL_SET(c, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
#endif
  Slist connectTo = toSlist(cfg.connectTo);
  if (connectTo) OMBREL_SET(c, CURLOPT_CONNECT_TO, connectTo.get());

  // The proxy source decides; libcurl reads no variable of its own (an empty
  // no-proxy list stops it from reading NO_PROXY, an empty proxy means none).
  hop.route = proxyFor(hop.requestUrl);
  if (!hop.route.invalid.empty())
    throw InstallerError(ProductError::proxySettingInvalid, {hop.route.invalid},
                         "the proxy setting " + hop.route.invalid + " names no usable proxy");
  OMBREL_SET(c, CURLOPT_NOPROXY, "");
  OMBREL_SET(c, CURLOPT_PROXY, hop.route.proxy.c_str());
  if (!hop.route.direct()) {
    OMBREL_SET(c, CURLOPT_HTTPPROXYTUNNEL, 1L);
    // The tunnel's own head is not the answer: libcurl keeps it from the
    // header callback, and its status is read apart (CURLINFO_HTTP_CONNECTCODE).
    OMBREL_SET(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (!hop.route.user.empty() || !hop.route.password.empty()) {
      OMBREL_SET(c, CURLOPT_PROXYUSERNAME, hop.route.user.c_str());
      OMBREL_SET(c, CURLOPT_PROXYPASSWORD, hop.route.password.c_str());
      OMBREL_SET(c, CURLOPT_PROXYAUTH, static_cast<unsigned long>(CURLAUTH_BASIC));
    }
  }

  const long idleMs = std::max(1L, static_cast<long>(std::llround(idleSeconds * 1000)));
  OMBREL_SET(c, CURLOPT_TIMEOUT_MS, std::max(1L, remainingMs));
  OMBREL_SET(c, CURLOPT_CONNECTTIMEOUT_MS, idleMs);
  // No low-speed limit: it would act as a minimum rate. The idle tracker in
  // onProgress is the only idle rule.
  OMBREL_SET(c, CURLOPT_BUFFERSIZE, 128L * 1024);
  return connectTo;
}

// URL, method, headers and body of this request.
Slist setRequest(CURL* c, const HttpRequest& req) {
  OMBREL_SET(c, CURLOPT_URL, req.url.c_str());
  // Every request names the installer (some servers refuse an anonymous
  // one) and asks for the body as stored.
  HeaderList sent = req.headers;
  const auto has = [&](const char* key) {
    return std::any_of(sent.begin(), sent.end(), [&](const auto& h) { return lower(h.first) == key; });
  };
  if (!has("user-agent"))
    sent.emplace_back("User-Agent", InstallerConstants::userAgent());
  if (!has("accept-encoding")) sent.emplace_back("Accept-Encoding", "identity");
  std::vector<std::string> lines;
  for (const auto& [name, value] : sent) lines.push_back(value.empty() ? name + ";" : name + ": " + value);
  Slist headers = toSlist(lines);
  if (headers) OMBREL_SET(c, CURLOPT_HTTPHEADER, headers.get());

  if (req.method == "GET") {
    OMBREL_SET(c, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    OMBREL_SET(c, CURLOPT_NOBODY, 1L);
  } else {
    if (req.method != "POST") OMBREL_SET(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (req.method == "POST" || !req.body.empty()) {
      OMBREL_SET(c, CURLOPT_POSTFIELDS, req.body.data());
      OMBREL_SET(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
  }
  return headers;
}

// What the transfer came to, into the delegate.
void completeHop(CappedFetchDelegate& delegate, const Hop& hop, CURLcode rc, const char* errbuf,
                 double idleSeconds) {
  if (!hop.encoding.empty()) {
    delegate.completed(std::string(curlApi().easy_strerror(CURLE_BAD_CONTENT_ENCODING)) + " (Content-Encoding " +
                       hop.encoding + " was not asked for)");
  } else if (hop.headTooLarge || (rc == CURLE_OUT_OF_MEMORY && !delegate.httpResponse)) {
    // libcurl reports a single header line over its own limit as out of memory.
    delegate.completed(std::string(curlApi().easy_strerror(CURLE_RECV_ERROR)) +
                       " (response head larger than allowed)");
  } else if (delegate.bodyDeclined && rc == CURLE_WRITE_ERROR) {
    delegate.completed(std::nullopt);
  } else if (hop.idleTimedOut) {
    delegate.timedOut = true;
    delegate.completed(std::string(curlApi().easy_strerror(CURLE_OPERATION_TIMEDOUT)) + " (no data for " +
                       std::to_string(std::lround(idleSeconds * 1000)) + " ms)");
  } else if (rc != CURLE_OK) {
    delegate.timedOut = rc == CURLE_OPERATION_TIMEDOUT;
    delegate.completed(describe(rc, errbuf));
  } else {
    delegate.completed(std::nullopt);
  }
}

HopOutcome performHop(const InstallerConfig& cfg, const HttpRequest& req, CappedFetchDelegate& delegate,
                      double idleSeconds, long remainingMs, bool mayFollow, const CancelToken* cancel) {
  std::unique_ptr<CURL, CurlDeleter> curl(curlApi().easy_init());
  if (!curl) {
    delegate.completed(std::string(curlApi().easy_strerror(CURLE_FAILED_INIT)));
    return {};
  }
  CURL* c = curl.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  Hop hop(delegate, c);
  hop.mayFollow = mayFollow;
  hop.requestUrl = req.url;
  hop.idleLimit = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(idleSeconds));
  hop.cancel = cancel;

  OMBREL_SET(c, CURLOPT_ERRORBUFFER, errbuf);
  const Slist connectTo = setTransport(c, cfg, hop, idleSeconds, remainingMs);
  const Slist headers = setRequest(c, req);
  OMBREL_SET(c, CURLOPT_HEADERFUNCTION, onHeader);
  OMBREL_SET(c, CURLOPT_HEADERDATA, &hop);
  OMBREL_SET(c, CURLOPT_WRITEFUNCTION, onBody);
  OMBREL_SET(c, CURLOPT_WRITEDATA, &hop);
  OMBREL_SET(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  OMBREL_SET(c, CURLOPT_XFERINFODATA, &hop);
  OMBREL_SET(c, CURLOPT_NOPROGRESS, 0L);

  const CURLcode rc = performCancellable(c, hop);
  if (hop.cancelRequested()) {
    delegate.cancelled = true;
    delegate.completed(std::string(curlApi().easy_strerror(CURLE_ABORTED_BY_CALLBACK)));
    return {};
  }
  if (!hop.followTo.empty()) {
    delegate.completed(std::nullopt);
    return {hop.followTo, std::move(hop.redirect)};
  }
  if (rc != CURLE_OK && !hop.route.direct()) {
    // The proxy's own answer to the tunnel request, when it refused one.
    long connectCode = 0;
    (void)curlApi().easy_getinfo(c, CURLINFO_HTTP_CONNECTCODE, &connectCode);
    if (connectCode >= 300 || (connectCode > 0 && connectCode < 200)) delegate.proxyStatus = connectCode;
    else if (connectCode == 0 && (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_PROXY || rc == CURLE_PROXY))
      delegate.proxyUnreachable = true;
    // libcurl's words name the proxy's address; the log gets the cause and
    // which setting named the proxy.
    if (delegate.proxyUnreachable)
      delegate.proxyDetail = std::string(curlApi().easy_strerror(rc)) + " (the proxy named by " +
                             hop.route.origin + ")";
  }
  completeHop(delegate, hop, rc, errbuf, idleSeconds);
  return {};
}

}  // namespace

bool CappedFetchDelegate::shouldFollow(const std::string& rawLocation, const std::string& resolvedUrl) const {
  if (!allowHttpsRedirect || resolvedUrl.empty()) return false;
  // Scheme compared as written: a relative reference keeps the current https.
  const std::string written = rawScheme(rawLocation);
  if (!written.empty() && written != "https") return false;
  if (resolvedUrl.rfind("https://", 0) != 0) return false;
  // libcurl would send credentials named in the target.
  return !hasUserInfo(resolvedUrl);
}

namespace {

// A body of megabytes written into fresh memory costs a page fault for every
// 4 KiB; where the system offers large pages on request, ask for them.
void preferLargePages(char* data, std::size_t size) {
#if defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kLarge = 2u << 20;
  if (size < 2 * kLarge) return;
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kLarge - 1) & ~(kLarge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kLarge - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

}  // namespace

void CappedFetchDelegate::report(bool force) {
  if (!progress_ || !*progress_) return;
  const auto now = Clock::now();
  if (!force && now - lastReport_ < std::chrono::milliseconds(100)) return;
  lastReport_ = now;
  (*progress_)(received, announced_);
}

bool CappedFetchDelegate::responseReceived(HttpResponse response, std::int64_t announcedLength) {
  httpResponse = std::move(response);
  if (announcedLength > maxBytes) {
    overflowed = true;
    return false;
  }
  announced_ = announcedLength;
  if (sink_) {
    if (!sink_->begin(*httpResponse, announcedLength)) {
      bodyDeclined = true;
      return false;
    }
    report(true);
    return true;
  }
  report(true);
  // Room for the whole body at once, so it is never copied while it grows.
  // Without a length the cap is reserved: pages are only committed as they
  // are written, so the reservation costs address space, not memory.
  constexpr std::int64_t kReserveUpFront = std::int64_t{64} << 20;
  const std::int64_t room = announcedLength >= 0 ? announcedLength : std::min(maxBytes, kReserveUpFront);
  if (room > 0) {
    buffer.reserve(static_cast<size_t>(room));
    preferLargePages(buffer.data(), buffer.capacity());
  }
  return true;
}

bool CappedFetchDelegate::dataReceived(const char* data, std::size_t size) {
  if (static_cast<std::uint64_t>(received) + size > static_cast<std::uint64_t>(std::max<std::int64_t>(maxBytes, 0))) {
    overflowed = true;
    return false;
  }
  if (sink_) {
    if (!sink_->write(data, size)) {
      sinkFailed = true;
      return false;
    }
    received += static_cast<std::int64_t>(size);
    report(false);
    return true;
  }
  const size_t need = buffer.size() + size;
  if (need > buffer.capacity()) {
    // Past the reservation: grow by doubling, never past the cap.
    size_t grown = std::max(need, buffer.capacity() * 2);
    buffer.reserve(std::min<size_t>(grown, static_cast<size_t>(maxBytes)));
  }
  buffer.append(data, size);
  received += static_cast<std::int64_t>(size);
  report(false);
  return true;
}

void CappedFetchDelegate::completed(std::optional<std::string> error) {
  fetchError = std::move(error);
  if (!fetchError && !overflowed && !sinkFailed && !bodyDeclined && httpResponse) report(true);
  done.release();
}

namespace {

// The redirect loop shared by both entry points; `sink` null collects into `body`.
HttpResponse runRequest(const InstallerConfig& cfg, const HttpRequest& request, bool noRedirect,
                        std::int64_t maxBytes, BodySink* sink, std::string* body, const FetchProgress& progress) {
  globalInit();
  const auto start = Clock::now();
  const auto limit = std::chrono::duration<double>(
      request.transferTimeoutSeconds > 0 ? request.transferTimeoutSeconds : cfg.transferTimeoutSeconds);
  double idle = cfg.dataTimeoutSeconds;
  if (request.timeoutSeconds > 0) idle = std::min(idle, request.timeoutSeconds);

  HttpRequest req = request;
  const CancelToken* cancel = request.cancel ? request.cancel : processCancelToken();
  for (int hop = 0;; ++hop) {
    if (cancel && cancel->requested()) throw CancelledError();
    const auto left = limit - (Clock::now() - start);
    const long leftMs = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
    if (leftMs <= 0)
      throw FetchTimeoutError(ProductError::networkFailed,
                              {networkFailureText(curlApi().easy_strerror(CURLE_OPERATION_TIMEDOUT))},
                              std::string(curlApi().easy_strerror(CURLE_OPERATION_TIMEDOUT)) +
                                  " (redirects took longer than the transfer limit)");

    CappedFetchDelegate delegate(maxBytes, !noRedirect, sink, &progress);
    HopOutcome outcome = performHop(cfg, req, delegate, idle, leftMs, !noRedirect && hop < kMaxRedirects, cancel);
    delegate.done.acquire();
    if (delegate.cancelled) throw CancelledError();
    if (delegate.proxyStatus) {
      const long st = delegate.proxyStatus;
      const std::string raw = delegate.fetchError.value_or("proxy refused the tunnel");
      // Squid answers wrong credentials with 407, tinyproxy with 401.
      if (st == 407 || st == 401) throw InstallerError(ProductError::proxyAuthRequired, {std::to_string(st)}, raw);
      if (st == 403) throw InstallerError(ProductError::proxyForbidden, {}, raw);
      if (st == 502) throw InstallerError(ProductError::proxyBadGateway, {}, raw);
      throw InstallerError(ProductError::proxyRefused, {std::to_string(st)}, raw);
    }
    if (delegate.proxyUnreachable)
      throw InstallerError(ProductError::proxyUnreachable, {}, delegate.proxyDetail);

    if (!outcome.followTo.empty() && outcome.redirect) {
      const long status = outcome.redirect->status;
      // Method and body across the redirect, as browsers do.
      const bool toGet = status == 303 ? req.method != "HEAD"
                                       : (status == 301 || status == 302) && req.method == "POST";
      if (toGet) {
        req.method = "GET";
        req.body.clear();
        dropHeaders(req.headers, {"content-type", "content-length"});
      }
      if (originOf(outcome.followTo) != originOf(req.url))
        dropHeaders(req.headers, {"authorization", "cookie", "proxy-authorization"});
      req.url = outcome.followTo;
      continue;
    }

    if (delegate.overflowed)
      throw ResponseTooLargeError(ProductError::responseTooLarge, {std::to_string(maxBytes)});
    if (delegate.sinkFailed)
      throw InstallerError(ProductError::networkFailed, {networkFailureText(curlApi().easy_strerror(CURLE_WRITE_ERROR))},
                           curlApi().easy_strerror(CURLE_WRITE_ERROR));
    if (delegate.fetchError && delegate.timedOut)
      throw FetchTimeoutError(ProductError::networkFailed, {networkFailureText(*delegate.fetchError)}, *delegate.fetchError);
    if (delegate.fetchError)
      throw InstallerError(ProductError::networkFailed, {networkFailureText(*delegate.fetchError)}, *delegate.fetchError);
    if (!delegate.httpResponse) throw InstallerError(ProductError::invalidHttpResponse);

    HttpResponse& response = *delegate.httpResponse;
    if (response.url.empty()) response.url = req.url;
    if (body) *body = std::move(delegate.buffer);
    return std::move(response);
  }
}

}  // namespace

HttpResponse fetchInto(const InstallerConfig& cfg, const HttpRequest& request, bool noRedirect,
                       std::int64_t maxBytes, BodySink& sink, const FetchProgress& progress) {
  return runRequest(cfg, request, noRedirect, maxBytes, &sink, nullptr, progress);
}

std::pair<std::string, HttpResponse> syncRequest(const InstallerConfig& cfg, const HttpRequest& request,
                                                 bool noRedirect, std::int64_t maxBytes,
                                                 const FetchProgress& progress) {
  std::string body;
  HttpResponse response = runRequest(cfg, request, noRedirect, maxBytes, nullptr, &body, progress);
  return {std::move(body), std::move(response)};
}

}  // namespace ombrel
