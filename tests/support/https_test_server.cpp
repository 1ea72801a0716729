#include "https_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>

#include "core/fs_util.h"

namespace ombrel::test {
namespace {

std::string hostOf(const std::string& url) {
  std::string rest = url;
  if (auto p = rest.find("://"); p != std::string::npos) rest = rest.substr(p + 3);
  if (auto p = rest.find_first_of("/:?#"); p != std::string::npos) rest = rest.substr(0, p);
  return rest;
}

// A peer that goes away must end a write, not the test program.
void ignoreSigpipe() { std::signal(SIGPIPE, SIG_IGN); }

// Server context from the PEM pair read under the PKI's lock.
bool loadPair(SSL_CTX& ctx, const pki::LocalPki& pki) {
  BIO* cb = BIO_new_mem_buf(pki.certPem.data(), static_cast<int>(pki.certPem.size()));
  BIO* kb = BIO_new_mem_buf(pki.keyPem.data(), static_cast<int>(pki.keyPem.size()));
  X509* cert = cb ? PEM_read_bio_X509(cb, nullptr, nullptr, nullptr) : nullptr;
  EVP_PKEY* key = kb ? PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr) : nullptr;
  bool ok = cert && key && SSL_CTX_use_certificate(&ctx, cert) == 1 &&
            SSL_CTX_use_PrivateKey(&ctx, key) == 1 && SSL_CTX_check_private_key(&ctx) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(cb);
  BIO_free(kb);
  return ok;
}

}  // namespace

std::vector<std::string> defaultTestDnsNames() {
  const InstallerConfig c = InstallerConfig::forPlatform();
  std::vector<std::string> names{c.apiHost()};
  std::string mirror = hostOf(c.mirrorReleasePrefix);
  if (!mirror.empty() && mirror != names.front()) names.push_back(mirror);
  for (const char* n : {"localhost", "dist.test", "mirror.test", "other.test"}) names.emplace_back(n);
  return names;
}

pki::LocalPki sharedTestPki(const std::vector<std::string>& extraDnsNames) {
  std::vector<std::string> names = defaultTestDnsNames();
  names.insert(names.end(), extraDnsNames.begin(), extraDnsNames.end());
  return pki::ensureLocalPki(std::string(OMBREL_BINARY_DIR) + "/test-pki", names);
}

InstallerConfig httpsTestConfig(const pki::LocalPki& pki, InstallerConfig base) {
  base.caFile = pki.caCertPath;
  base.connectTo.clear();
  return base;
}

std::string connectToEntry(const std::string& host, int port) {
  return host + ":443:127.0.0.1:" + std::to_string(port);
}

// --- HttpsTestServer ---------------------------------------------------------

HttpsTestServer::HttpsTestServer(const pki::LocalPki& pki) {
  ignoreSigpipe();
  server_ = std::make_unique<httplib::SSLServer>([&pki](SSL_CTX& ctx) { return loadPair(ctx, pki); });
  if (!server_->is_valid()) throw std::runtime_error("HttpsTestServer: cannot load " + pki.certPath);
}

HttpsTestServer::~HttpsTestServer() { stop(); }

httplib::Server& HttpsTestServer::http() { return *server_; }

void HttpsTestServer::start() {
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("HttpsTestServer: cannot bind 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only works once the loop runs.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void HttpsTestServer::stop() {
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

// --- RawTlsConnection --------------------------------------------------------

std::string RawTlsConnection::readRequestHead() {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < (1 << 20)) {
    int n = SSL_read(ssl_, buf, sizeof buf);
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  return head;
}

bool RawTlsConnection::write(const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    int n = SSL_write(ssl_, data.data() + off, static_cast<int>(std::min<size_t>(data.size() - off, 1 << 20)));
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

bool RawTlsConnection::waitForStop(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, d, [this] { return stopping_.load(); });
}

void RawTlsConnection::reset() {
  if (fd_ < 0) return;
  linger lg{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::close(fd_);
  fd_ = -1;
  reset_ = true;
}

// --- RawTlsServer ------------------------------------------------------------

RawTlsServer::RawTlsServer(const pki::LocalPki& pki, Handler handler) : handler_(std::move(handler)) {
  ignoreSigpipe();
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (!ctx_ || !loadPair(*ctx_, pki)) throw std::runtime_error("RawTlsServer: cannot load " + pki.certPath);

  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 64) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listenFd_);
    SSL_CTX_free(ctx_);
    throw std::runtime_error("RawTlsServer: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

RawTlsServer::~RawTlsServer() {
  stop();
  SSL_CTX_free(ctx_);
}

void RawTlsServer::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (acceptThread_.joinable()) acceptThread_.join();
  for (std::thread& t : workers_)
    if (t.joinable()) t.join();
  workers_.clear();
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    listenFd_ = -1;
  }
}

void RawTlsServer::acceptLoop() {
  while (!stopping_) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    workers_.emplace_back([this, fd] {
      // No read may outlive a stopping server by much.
      timeval tv{2, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      RawTlsConnection conn(ssl, fd, stopping_, mu_, cv_);
      if (SSL_accept(ssl) == 1) {
        handler_(conn);
        if (!conn.reset_) SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      if (conn.fd_ >= 0) ::close(conn.fd_);
      ERR_clear_error();
    });
  }
}

}  // namespace ombrel::test
