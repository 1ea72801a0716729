#pragma once
// HTTPS servers on loopback for tests: a cpp-httplib server for well-behaved
// endpoints and a raw TLS server for peers that misbehave on purpose.
#include <httplib.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/installer_config.h"
#include "sample/pki/local_pki.h"

namespace ombrel::test {

// Host names the shared test certificate carries (besides 127.0.0.1 and ::1):
// the compiled-in distribution and mirror hosts, "localhost" and a few spare
// test names ("dist.test", "mirror.test", "other.test").
std::vector<std::string> defaultTestDnsNames();

// The PKI in <build dir>/test-pki, made on first use (shared by all test
// programs; safe under parallel ctest). Extra names are added to the server
// certificate when missing.
pki::LocalPki sharedTestPki(const std::vector<std::string>& extraDnsNames = {});

// `base` with caFile = pki.caCertPath; connect-to entries are the caller's.
InstallerConfig httpsTestConfig(const pki::LocalPki& pki,
                                InstallerConfig base = InstallerConfig::forPlatform());

// libcurl CONNECT_TO entry sending host:443 to 127.0.0.1:port.
std::string connectToEntry(const std::string& host, int port);

// cpp-httplib SSLServer on 127.0.0.1, random port, own thread.
class HttpsTestServer {
 public:
  explicit HttpsTestServer(const pki::LocalPki& pki);
  ~HttpsTestServer();  // stops and joins
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  httplib::Server& http();  // register handlers before start()
  void start();             // returns once listening
  void stop();              // idempotent
  int port() const { return port_; }
  // "host:443:127.0.0.1:<port>"
  std::string connectTo(const std::string& host) const { return connectToEntry(host, port_); }

 private:
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
};

// One accepted connection of a RawTlsServer, TLS handshake done.
class RawTlsConnection {
 public:
  RawTlsConnection(SSL* ssl, int fd, const std::atomic<bool>& stopping, std::mutex& mu,
                   std::condition_variable& cv)
      : ssl_(ssl), fd_(fd), stopping_(stopping), mu_(mu), cv_(cv) {}
  SSL* ssl() const { return ssl_; }
  int fd() const { return fd_; }
  // Reads up to the blank line ending a request head (or until the peer
  // stops); answers what was read.
  std::string readRequestHead();
  // Writes everything; false once the peer is gone.
  bool write(const std::string& data);
  bool write(const char* data, std::size_t size);
  // Sleeps up to `d`; true when the server is stopping (handlers that stall
  // should return then).
  bool waitForStop(std::chrono::milliseconds d);
  bool stopping() const { return stopping_.load(); }
  // Ends the TCP connection with a reset (RST) instead of a close.
  void reset();

 private:
  SSL* ssl_;
  int fd_;
  const std::atomic<bool>& stopping_;
  std::mutex& mu_;
  std::condition_variable& cv_;
  bool reset_ = false;
  friend class RawTlsServer;
};

// A TLS listener on 127.0.0.1 that hands each connection to a callback on its
// own thread, for behaviour an HTTP library will not produce: garbage instead
// of HTTP, resets mid-body, stalls, huge heads, endless bodies.
class RawTlsServer {
 public:
  using Handler = std::function<void(RawTlsConnection&)>;
  RawTlsServer(const pki::LocalPki& pki, Handler handler);
  ~RawTlsServer();  // wakes stalled handlers, stops and joins
  RawTlsServer(const RawTlsServer&) = delete;
  RawTlsServer& operator=(const RawTlsServer&) = delete;

  int port() const { return port_; }
  std::string connectTo(const std::string& host) const { return connectToEntry(host, port_); }
  int connections() const { return connections_.load(); }
  void stop();

 private:
  void acceptLoop();

  Handler handler_;
  SSL_CTX* ctx_ = nullptr;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::thread acceptThread_;
  std::vector<std::thread> workers_;
};

// A deterministic image of any size, produced by offset: never held whole in
// memory, so tests and benchmarks can serve hundreds of megabytes.
class GeneratedImage {
 public:
  explicit GeneratedImage(std::int64_t size, std::uint32_t seed = 20240517);
  std::int64_t size() const { return size_; }
  // Bytes [offset, offset + n) of the image (n may run past its end: those are 0).
  void fill(std::int64_t offset, char* out, std::size_t n) const;
  std::string bytes(std::int64_t offset, std::size_t n) const;
  // SHA-256 of the whole image, computed once by streaming it.
  const std::string& sha256Hex() const;
  // Writes the image to `path` (for peers that need a file).
  void writeTo(const std::string& path) const;

 private:
  std::int64_t size_;
  std::string block_;
  mutable std::string digest_;
  mutable std::mutex mu_;
};

// A loopback HTTPS mirror for a GeneratedImage over raw TLS, so a case can
// drop, stall or misanswer at an exact byte. One request per connection.
// Range requests ("bytes=N-") are answered 206 unless told otherwise; paths
// not served answer 404.
class ImageMirror {
 public:
  struct Behaviour {
    int status = 200;                // for a status other than 200, a short text body
    bool chunked = false;            // no Content-Length, chunked encoding
    std::int64_t extraBytes = 0;     // bytes sent after the image's end
    std::int64_t dropAt = -1;        // absolute image offset: close the connection there
    std::int64_t stallAt = -1;       // absolute image offset: send nothing more from there
    bool ignoreRange = false;        // answer a Range request with 200 and the whole image
    std::string contentRange = {};   // a Content-Range of a 206 to send instead of the right one
    std::int64_t flipAt = -1;        // absolute image offset of one corrupted byte
    std::int64_t bytesPerSecond = 0; // above 0: the body sent steadily at this rate
  };
  struct Request {
    std::string host, path, range, userAgent;
  };

  ImageMirror(const pki::LocalPki& pki, const GeneratedImage& image);
  ~ImageMirror();
  ImageMirror(const ImageMirror&) = delete;
  ImageMirror& operator=(const ImageMirror&) = delete;

  void serve(const std::string& path, Behaviour behaviour);
  std::vector<Request> requests() const;
  std::string connectTo(const std::string& host) const { return connectToEntry(host, raw_->port()); }
  void stop() { raw_->stop(); }

 private:
  void handle(RawTlsConnection& c);

  const GeneratedImage& image_;
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, Behaviour>> routes_;
  std::vector<Request> requests_;
  std::unique_ptr<RawTlsServer> raw_;
};

// A loopback TCP port that refuses connections for as long as the object
// lives: bound by it (so nothing else can listen there) but never listening.
class ClosedLoopbackPort {
 public:
  ClosedLoopbackPort();
  ~ClosedLoopbackPort();
  ClosedLoopbackPort(const ClosedLoopbackPort&) = delete;
  ClosedLoopbackPort& operator=(const ClosedLoopbackPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace ombrel::test
