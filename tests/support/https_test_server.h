#pragma once
// HTTPS servers on loopback for tests: a cpp-httplib server for well-behaved
// endpoints and a raw TLS server for peers that misbehave on purpose.
#include <httplib.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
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

}  // namespace ombrel::test
