#pragma once
// Capped, blocking HTTPS fetch on libcurl.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <semaphore>
#include <string>
#include <utility>
#include <vector>

#include "core/installer_config.h"
#include "core/installer_error.h"
#include "core/process_runner.h"

namespace ombrel {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string url;
  std::string method = "GET";
  HeaderList headers;
  std::string body;
  double timeoutSeconds = 60;  // the request's own interval, set by callers
  // Ends the call at once with CancelledError when requested, also in the
  // middle of a transfer. Absent: processCancelToken().
  const CancelToken* cancel = nullptr;
  // Above 0: this request's whole-transfer bound instead of the configured one.
  double transferTimeoutSeconds = 0;
};

struct HttpResponse {
  long status = 0;
  HeaderList headers;
  std::string url;  // final URL after followed redirects
};

// Receives the body of the answer as it arrives (on the calling thread).
// A redirect that is followed never reaches the sink.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // The answer's head. `announcedLength` is -1 when unknown (always under
  // chunked encoding) and otherwise within the cap. False: the body is not
  // wanted; the transfer stops and the call answers the head.
  virtual bool begin(const HttpResponse& response, std::int64_t announcedLength) = 0;
  // The next bytes; the running total is within the cap. False stops the
  // transfer and fails the call as a network error.
  virtual bool write(const char* data, std::size_t size) = 0;
};

// The overflow failure: the answer's body is over the cap (announced or
// counted). The message is the overflow message; callers that only show it
// catch InstallerError.
class ResponseTooLargeError : public InstallerError {
 public:
  using InstallerError::InstallerError;
};

// A time-out: the whole-transfer bound, the idle bound, or the connection's.
// The message is the network failure's.
class FetchTimeoutError : public InstallerError {
 public:
  using InstallerError::InstallerError;
};

// Body bytes of the answer so far and its announced length (-1 unknown):
// once at its head, then at most about ten times a second, and once at the end.
using FetchProgress = std::function<void(std::int64_t received, std::int64_t expected)>;

// The one fetch path: streams the answer's body into `sink`.
//
// Throws InstallerError: the overflow message, "网络请求失败：..." or
// "无效的 HTTP 响应"; CancelledError once the request's token is requested.
// Any HTTP status is returned for the caller to judge.
//
// Every call uses a fresh libcurl handle: no cookie engine, no HSTS or alt-svc
// cache, no connection reuse, no TLS key log whatever the environment says.
// Limits: the whole call (redirects included) ends after
// request.transferTimeoutSeconds, or cfg.transferTimeoutSeconds without one; a transfer that moves no data for the smaller of
// cfg.dataTimeoutSeconds and request.timeoutSeconds fails (every byte restarts
// that clock; checked about once a second), and so does a connection (TCP and
// TLS) that takes longer than that.
// Redirects are followed here, not by libcurl: only with noRedirect false, only
// to an https URL without user information, at most kMaxRedirects hops; any
// other 3xx is the answer. A followed redirect's body is not read.
// The cap applies to each answer's body: an announced length over it fails at
// the head, a running count over it fails at the chunk that passes it.
HttpResponse fetchInto(const InstallerConfig& cfg, const HttpRequest& request, bool noRedirect,
                       std::int64_t maxBytes, BodySink& sink, const FetchProgress& progress = {});

// fetchInto with the body collected in memory, for replies that fit there.
std::pair<std::string, HttpResponse> syncRequest(const InstallerConfig& cfg, const HttpRequest& request,
                                                 bool noRedirect, std::int64_t maxBytes,
                                                 const FetchProgress& progress = {});

inline constexpr int kMaxRedirects = 10;
// A response head larger than this fails the call as a network error.
inline constexpr std::size_t kMaxResponseHeadBytes = 256 * 1024;

// The bookkeeping of one transfer (one hop of a redirect chain). The callbacks
// run on the thread performing the transfer; the caller reads the fields after
// `done` has been released. Without a sink the body goes into `buffer`.
class CappedFetchDelegate {
 public:
  CappedFetchDelegate(std::int64_t maxBytes, bool allowHttpsRedirect, BodySink* sink = nullptr,
                      const FetchProgress* progress = nullptr)
      : maxBytes(maxBytes), allowHttpsRedirect(allowHttpsRedirect), sink_(sink), progress_(progress) {}
  CappedFetchDelegate() = delete;

  const std::int64_t maxBytes;
  const bool allowHttpsRedirect;
  std::string buffer;
  std::optional<HttpResponse> httpResponse;
  std::optional<std::string> fetchError;  // the transfer's error description
  bool overflowed = false;
  bool bodyDeclined = false;  // the sink did not want the body
  bool sinkFailed = false;    // the sink refused a chunk
  bool cancelled = false;     // the request's token ended the transfer
  bool timedOut = false;      // a time-out ended it
  long proxyStatus = 0;       // the proxy refused the tunnel with this status
  bool proxyUnreachable = false;  // the proxy itself could not be reached
  std::string proxyDetail;        // then: the cause for the log, without the proxy's address
  std::int64_t received = 0;  // body bytes accepted so far
  std::binary_semaphore done{0};

  // Redirect decision for a resolved target: true to follow.
  bool shouldFollow(const std::string& rawLocation, const std::string& resolvedUrl) const;
  // The head is complete. `announcedLength` is -1 when unknown. False cancels.
  bool responseReceived(HttpResponse response, std::int64_t announcedLength);
  // A chunk of body arrived. False cancels (nothing of the chunk is kept).
  bool dataReceived(const char* data, std::size_t size);
  // The transfer ended, with an error description or none.
  void completed(std::optional<std::string> error);

 private:
  void report(bool force);

  BodySink* sink_;
  const FetchProgress* progress_;
  std::int64_t announced_ = -1;
  std::chrono::steady_clock::time_point lastReport_{};
};

}  // namespace ombrel
