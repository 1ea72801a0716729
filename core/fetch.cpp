#include "core/fetch.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>

#include "core/installer_error.h"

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

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
  void operator()(char* p) const { curl_free(p); }
};

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Per-hop parsing state fed by libcurl's header and write callbacks.
struct Hop {
  CappedFetchDelegate& delegate;
  CURL* curl;
  HeaderList headers;
  std::int64_t announced = -1;
  std::size_t headBytes = 0;
  bool headTooLarge = false;
  std::string location;
  // Idle tracking: libcurl's low-speed check averages over a window of
  // seconds, so a stall right after a burst would run well past the limit.
  Clock::duration idleLimit{};
  Clock::time_point lastActivity = Clock::now();
  bool connected = false;
  curl_off_t lastDown = 0, lastUp = 0;
  bool idleTimedOut = false;

  void touch() { lastActivity = Clock::now(); }
};

std::int64_t parseLength(const std::string& v) {
  if (v.empty() || !std::all_of(v.begin(), v.end(), [](unsigned char c) { return std::isdigit(c); })) return -1;
  std::int64_t n = 0;
  for (char c : v) {
    if (n > (INT64_MAX - 9) / 10) return INT64_MAX;  // absurdly large still counts as too large
    n = n * 10 + (c - '0');
  }
  return n;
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
    return len;
  }
  if (line.empty()) {
    long code = 0;
    curl_easy_getinfo(hop.curl, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200) return len;  // interim answer; the real head follows
    HttpResponse response;
    response.status = code;
    response.headers = std::move(hop.headers);
    char* url = nullptr;
    if (curl_easy_getinfo(hop.curl, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) response.url = url;
    return hop.delegate.responseReceived(std::move(response), hop.announced) ? len : 0;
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
  if (!hop.connected) {
    // The connection phase has its own limit; idle time counts from its end.
    curl_off_t appConnect = 0;
    if (curl_easy_getinfo(hop.curl, CURLINFO_APPCONNECT_TIME_T, &appConnect) != CURLE_OK || appConnect <= 0)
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
  std::string text = curl_easy_strerror(rc);
  if (errbuf && *errbuf) {
    std::string detail = errbuf;
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
    if (!detail.empty() && detail != text) text += " (" + detail + ")";
  }
  return text;
}

bool isFollowable(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// `ref` resolved against `base` by libcurl's own parser; empty when it does not parse.
std::string resolve(const std::string& base, const std::string& ref) {
  std::unique_ptr<CURLU, CurlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return {};
  if (curl_url_set(u.get(), CURLUPART_URL, ref.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return {};
  char* out = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK || !out) return {};
  std::unique_ptr<char, CurlDeleter> hold(out);
  return out;
}

std::string originOf(const std::string& url) {
  std::unique_ptr<CURLU, CurlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return {};
  std::string origin;
  for (CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
    char* p = nullptr;
    if (curl_url_get(u.get(), part, &p, CURLU_DEFAULT_PORT) == CURLUE_OK && p) {
      origin += lower(p);
      curl_free(p);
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

// One request, no redirect following. Fills `delegate`; answers the raw
// Location of the head, when there was one.
std::string performHop(const InstallerConfig& cfg, const HttpRequest& req, CappedFetchDelegate& delegate,
                       double idleSeconds, long remainingMs) {
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) {
    delegate.completed(std::string(curl_easy_strerror(CURLE_FAILED_INIT)));
    return {};
  }
  CURL* c = curl.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  Hop hop{delegate, c, {}, -1, 0, false, {}};
  hop.idleLimit = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(idleSeconds));

  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Nothing carries over between calls: no reuse, no cookies, no HSTS/alt-svc.
  curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!cfg.caFile.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, cfg.caFile.c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
  std::unique_ptr<curl_slist, CurlDeleter> connectTo;
  for (const std::string& entry : cfg.connectTo) {
    curl_slist* next = curl_slist_append(connectTo.get(), entry.c_str());
    if (next) {
      (void)connectTo.release();
      connectTo.reset(next);
    }
  }
  if (connectTo) curl_easy_setopt(c, CURLOPT_CONNECT_TO, connectTo.get());

  const long idleMs = std::max(1L, static_cast<long>(std::llround(idleSeconds * 1000)));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, std::max(1L, remainingMs));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, idleMs);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(std::ceil(idleSeconds))));
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 128L * 1024);

  std::unique_ptr<curl_slist, CurlDeleter> headers;
  for (const auto& [name, value] : req.headers) {
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next) {
      (void)headers.release();
      headers.reset(next);
    }
  }
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  if (req.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    if (req.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (req.method == "POST" || !req.body.empty()) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
  }

  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &hop);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &hop);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

  const CURLcode rc = curl_easy_perform(c);
  if (hop.headTooLarge || (rc == CURLE_OUT_OF_MEMORY && !delegate.httpResponse)) {
    // libcurl reports a single header line over its own limit as out of memory.
    delegate.completed(std::string(curl_easy_strerror(CURLE_RECV_ERROR)) +
                       " (response head larger than allowed)");
  } else if (hop.idleTimedOut) {
    delegate.completed(std::string(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)) + " (no data for " +
                       std::to_string(std::lround(idleSeconds * 1000)) + " ms)");
  } else if (rc != CURLE_OK) {
    delegate.completed(describe(rc, errbuf));
  } else {
    delegate.completed(std::nullopt);
  }
  return hop.location;
}

}  // namespace

bool CappedFetchDelegate::shouldFollow(const std::string& rawLocation, const std::string& resolvedUrl) const {
  if (!allowHttpsRedirect || resolvedUrl.empty()) return false;
  // Scheme compared as written: a relative reference keeps the current https.
  const std::string written = rawScheme(rawLocation);
  if (!written.empty() && written != "https") return false;
  return resolvedUrl.rfind("https://", 0) == 0;
}

bool CappedFetchDelegate::responseReceived(HttpResponse response, std::int64_t announcedLength) {
  httpResponse = std::move(response);
  if (announcedLength > maxBytes) {
    overflowed = true;
    return false;
  }
  if (announcedLength > 0) buffer.reserve(static_cast<size_t>(announcedLength));
  return true;
}

bool CappedFetchDelegate::dataReceived(const char* data, std::size_t size) {
  if (static_cast<std::uint64_t>(buffer.size()) + size > static_cast<std::uint64_t>(std::max<std::int64_t>(maxBytes, 0))) {
    overflowed = true;
    return false;
  }
  const size_t need = buffer.size() + size;
  if (need > buffer.capacity()) {
    // Grow by half, never past the cap: the cap bounds memory, not only content.
    size_t grown = std::max(need, buffer.capacity() + buffer.capacity() / 2);
    buffer.reserve(std::min<size_t>(grown, static_cast<size_t>(maxBytes)));
  }
  buffer.append(data, size);
  return true;
}

void CappedFetchDelegate::completed(std::optional<std::string> error) {
  fetchError = std::move(error);
  done.release();
}

std::pair<std::string, HttpResponse> syncRequest(const InstallerConfig& cfg, const HttpRequest& request,
                                                 bool noRedirect, std::int64_t maxBytes) {
  globalInit();
  const auto start = Clock::now();
  const auto limit = std::chrono::duration<double>(cfg.transferTimeoutSeconds);
  double idle = cfg.dataTimeoutSeconds;
  if (request.timeoutSeconds > 0) idle = std::min(idle, request.timeoutSeconds);

  HttpRequest req = request;
  for (int hop = 0;; ++hop) {
    const auto left = limit - (Clock::now() - start);
    const long leftMs = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
    if (leftMs <= 0)
      throw InstallerError("网络请求失败：" + std::string(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)) +
                           " (redirects took longer than the transfer limit)");

    CappedFetchDelegate delegate(maxBytes, !noRedirect);
    const std::string location = performHop(cfg, req, delegate, idle, leftMs);
    delegate.done.acquire();

    if (delegate.overflowed)
      throw InstallerError("响应体超出安全大小上限（" + std::to_string(maxBytes) + " 字节）");
    if (delegate.fetchError) throw InstallerError("网络请求失败：" + *delegate.fetchError);
    if (!delegate.httpResponse) throw InstallerError("无效的 HTTP 响应");

    HttpResponse& response = *delegate.httpResponse;
    if (response.url.empty()) response.url = req.url;
    if (!isFollowable(response.status) || location.empty() || hop >= kMaxRedirects)
      return {std::move(delegate.buffer), std::move(response)};
    const std::string next = resolve(req.url, location);
    if (!delegate.shouldFollow(location, next)) return {std::move(delegate.buffer), std::move(response)};

    // Method and body across the redirect, as browsers do.
    const bool toGet = response.status == 303 ? req.method != "HEAD"
                                               : (response.status == 301 || response.status == 302) &&
                                                     req.method == "POST";
    if (toGet) {
      req.method = "GET";
      req.body.clear();
      dropHeaders(req.headers, {"content-type", "content-length"});
    }
    if (originOf(next) != originOf(req.url)) dropHeaders(req.headers, {"authorization", "cookie", "proxy-authorization"});
    req.url = next;
  }
}

}  // namespace ombrel
