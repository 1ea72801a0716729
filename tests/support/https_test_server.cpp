#include "https_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <optional>
#include <cstdio>
#include <random>
#include <stdexcept>

#include "core/fs_util.h"
#include "core/sha256.h"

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
  // A PEM that did not parse left a null above, and the chain stops there with false. The last
  // check catches a key that does not belong to the certificate.
  bool ok = cert && key && SSL_CTX_use_certificate(&ctx, cert) == 1 &&
            SSL_CTX_use_PrivateKey(&ctx, key) == 1 && SSL_CTX_check_private_key(&ctx) == 1;
  // The context holds its own references by now, so these are released on success and failure
  // alike; the free functions accept null.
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
  // Keeps the list free of a repeated name when the API and the mirror share a host.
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
  // Entries inherited from base could send a host to another test's port, so the caller starts
  // from an empty list.
  base.connectTo.clear();
  return base;
}

std::string connectToEntry(const std::string& host, int port) {
  return host + ":443:127.0.0.1:" + std::to_string(port);
}

// --- HttpsTestServer ---------------------------------------------------------

HttpsTestServer::HttpsTestServer(const pki::LocalPki& pki) {
  ignoreSigpipe();
  // The callback runs inside the SSLServer constructor, so holding pki by reference is enough. A
  // false from loadPair shows up as is_valid() being false.
  server_ = std::make_unique<httplib::SSLServer>([&pki](SSL_CTX& ctx) { return loadPair(ctx, pki); });
  if (!server_->is_valid()) throw std::runtime_error("HttpsTestServer: cannot load " + pki.certPath);
}

HttpsTestServer::~HttpsTestServer() { stop(); }

httplib::Server& HttpsTestServer::http() { return *server_; }

void HttpsTestServer::start() {
  // Binding happens on the caller's thread, so port_ is set and a bind failure can be thrown
  // before the listening thread exists.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("HttpsTestServer: cannot bind 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only works once the loop runs.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void HttpsTestServer::stop() {
  // The thread is joinable only between start() and the first stop(), so a server that never
  // started, or a second call from the destructor, does nothing here.
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

// --- RawTlsConnection --------------------------------------------------------

std::string RawTlsConnection::readRequestHead() {
  std::string head;
  char buf[4096];
  // The size is tested before each read, so a head without a blank line ends at 1 MiB plus at most
  // 4095 bytes. Bytes that arrive in the same read as the blank line stay in the result.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < (1 << 20)) {
    int n = SSL_read(ssl_, buf, sizeof buf);
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  return head;
}

bool RawTlsConnection::write(const std::string& data) { return write(data.data(), data.size()); }

bool RawTlsConnection::write(const char* data, std::size_t size) {
  size_t off = 0;
  while (off < size) {
    // SSL_write takes an int length, so large buffers go out in pieces of at most 1 MiB. With size
    // 0 the loop is skipped and the answer is true.
    int n = SSL_write(ssl_, data + off, static_cast<int>(std::min<size_t>(size - off, 1 << 20)));
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

bool RawTlsConnection::waitForStop(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate is tested before sleeping, so a stop that was already requested returns true at
  // once, and a spurious wake-up does not end the wait early.
  return cv_.wait_for(lock, d, [this] { return stopping_.load(); });
}

void RawTlsConnection::reset() {
  if (fd_ < 0) return;
  // Lingering for zero seconds makes close() drop unsent data and send a RST.
  linger lg{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::close(fd_);
  // The worker closes only a descriptor that is not -1, so this prevents a second close. ssl_
  // still holds the old number, which the system may reuse, so a handler must not read or write
  // after this call.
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
  // Port 0 lets the kernel choose a free port; getsockname below writes the choice back into addr.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 64) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listenFd_);
    SSL_CTX_free(ctx_);
    throw std::runtime_error("RawTlsServer: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  // Started last, because the loop uses listenFd_, ctx_ and handler_ at once, and a client may
  // connect before the constructor returns.
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

RawTlsServer::~RawTlsServer() {
  stop();
  SSL_CTX_free(ctx_);
}

void RawTlsServer::stop() {
  {
    // The flag changes under the mutex that waitForStop holds while testing it. Without the lock,
    // a handler between its test and its sleep would miss the notification.
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // The accept thread is the one that adds to workers_, so it must end before the vector is
  // walked. That is also why workers_ has no lock, and why the listener is closed only afterwards.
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
    // Nothing wakes poll when the server stops, so the 50 ms timeout bounds how long the loop
    // takes to see stopping_.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Counted before the handshake, so a client that rejects the certificate still counts as a
    // connection.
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
        // After a reset the descriptor is closed, so no TLS close message may be sent on it.
        if (!conn.reset_) SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      // SSL_set_fd does not hand over the descriptor, so SSL_free leaves it open and it is closed
      // here.
      if (conn.fd_ >= 0) ::close(conn.fd_);
      ERR_clear_error();
    });
  }
}

// --- GeneratedImage ----------------------------------------------------------

namespace {
constexpr std::size_t kImageBlock = 1 << 20;

std::string headerValue(const std::string& head, const std::string& name) {
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // The line break in front keeps "host" from matching inside "x-host:". The name must be given in
  // lower case, as it is looked up in the lowered copy.
  const std::string key = "\r\n" + name + ":";
  const size_t at = lower.find(key);
  if (at == std::string::npos) return {};
  size_t b = at + key.size();
  // Lowering keeps the length, so positions found in the copy also hold in head, and the value
  // keeps its original case.
  const size_t e = head.find("\r\n", b);
  while (b < e && (head[b] == ' ' || head[b] == '\t')) ++b;
  return head.substr(b, e - b);
}
}  // namespace

GeneratedImage::GeneratedImage(std::int64_t size, std::uint32_t seed) : size_(size), block_(kImageBlock, '\0') {
  std::mt19937 rng(seed);
  for (auto& c : block_) c = static_cast<char>(rng() & 0xFF);
}

// Each 1 MiB block is the random block with its index mixed into every byte,
// so no two blocks are the same and a misplaced range shows in the digest.
void GeneratedImage::fill(std::int64_t offset, char* out, std::size_t n) const {
  for (std::size_t i = 0; i < n;) {
    const std::int64_t at = offset + static_cast<std::int64_t>(i);
    if (at >= size_) {
      std::fill(out + i, out + n, '\0');
      return;
    }
    const auto inBlock = static_cast<std::size_t>(at % static_cast<std::int64_t>(kImageBlock));
    // The cast keeps the low 8 bits: block 0 is mixed with 11, block 1 with 48, and block 7 with
    // 14 (270 - 256).
    const auto mix = static_cast<unsigned char>((at / static_cast<std::int64_t>(kImageBlock)) * 37 + 11);
    // A run ends at the request, the block or the image, whichever comes first. For offset 1048570
    // and n = 100 the first run is 6 bytes, and the next takes 94 from the start of block 1.
    const std::size_t run = std::min({n - i, kImageBlock - inBlock, static_cast<std::size_t>(size_ - at)});
    for (std::size_t k = 0; k < run; ++k) out[i + k] = static_cast<char>(block_[inBlock + k] ^ mix);
    i += run;
  }
}

std::string GeneratedImage::bytes(std::int64_t offset, std::size_t n) const {
  std::string s(n, '\0');
  fill(offset, s.data(), n);
  return s;
}

const std::string& GeneratedImage::sha256Hex() const {
  // The lock is held for the whole computation, so a second caller waits for the digest instead of
  // repeating the work. Once set, digest_ does not change, so the returned reference holds as long
  // as the image.
  std::lock_guard<std::mutex> lock(mu_);
  if (digest_.empty()) {
    Sha256Stream h;
    std::string buf(kImageBlock, '\0');
    for (std::int64_t off = 0; off < size_; off += static_cast<std::int64_t>(kImageBlock)) {
      const auto n = static_cast<std::size_t>(std::min<std::int64_t>(kImageBlock, size_ - off));
      fill(off, buf.data(), n);
      h.update(std::string_view(buf.data(), n));
    }
    digest_ = h.finishHex();
  }
  return digest_;
}

void GeneratedImage::writeTo(const std::string& path) const {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot write " + path);
  std::string buf(kImageBlock, '\0');
  for (std::int64_t off = 0; off < size_; off += static_cast<std::int64_t>(kImageBlock)) {
    const auto n = static_cast<std::size_t>(std::min<std::int64_t>(kImageBlock, size_ - off));
    fill(off, buf.data(), n);
    if (std::fwrite(buf.data(), 1, n, f) != n) {
      std::fclose(f);
      throw std::runtime_error("cannot write " + path);
    }
  }
  // Buffered data may reach the disk only now, so a full disk can first show up in fclose.
  if (std::fclose(f) != 0) throw std::runtime_error("cannot write " + path);
}

// --- ImageMirror ---------------------------------------------------------------

ImageMirror::ImageMirror(const pki::LocalPki& pki, const GeneratedImage& image) : image_(image) {
  // Connections may arrive as soon as this server exists, so it is made after the routes, the
  // request list and their mutex. The image is held by reference and must outlive the mirror.
  raw_ = std::make_unique<RawTlsServer>(pki, [this](RawTlsConnection& c) { handle(c); });
}

// Joins the workers while the members that handle() uses still exist.
ImageMirror::~ImageMirror() { raw_->stop(); }

void ImageMirror::serve(const std::string& path, Behaviour behaviour) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& r : routes_)
    if (r.first == path) {
      r.second = std::move(behaviour);
      return;
    }
  routes_.emplace_back(path, std::move(behaviour));
}

std::vector<ImageMirror::Request> ImageMirror::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void ImageMirror::handle(RawTlsConnection& c) {
  const std::string head = c.readRequestHead();
  const size_t sp1 = head.find(' ');
  const size_t sp2 = sp1 == std::string::npos ? std::string::npos : head.find(' ', sp1 + 1);
  // A request line without two spaces has no path to look up; the connection closes without an
  // answer or a record.
  if (sp2 == std::string::npos) return;
  Request req{headerValue(head, "host"), head.substr(sp1 + 1, sp2 - sp1 - 1), headerValue(head, "range"),
              headerValue(head, "user-agent")};
  std::optional<Behaviour> found;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Recorded before any answer is sent, so a test that has seen a response also finds its
    // request in requests().
    requests_.push_back(req);
    for (const auto& r : routes_)
      if (r.first == req.path) found = r.second;
  }
  // found is a copy, so serve() can replace the route while this body is still being sent.
  if (!found || found->status != 200) {
    const int status = found ? found->status : 404;
    c.write("HTTP/1.1 " + std::to_string(status) + " Not OK\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot here\n");
    return;
  }
  const Behaviour& b = *found;
  // Extra bytes count in the announced length; fill() yields zeros for them, as they lie past the
  // image's end.
  const std::int64_t total = image_.size() + b.extraBytes;
  std::int64_t from = 0;
  std::string status = "200 OK";
  std::string extra;
  if (!req.range.empty() && !b.ignoreRange && req.range.rfind("bytes=", 0) == 0) {
    // stoll stops at the dash, so "bytes=1048576-" starts at 1048576. The answer runs to the end
    // of the body.
    from = std::stoll(req.range.substr(6));
    if (from >= total) {
      c.write("HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" + std::to_string(total) +
              "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    status = "206 Partial Content";
    extra = "Content-Range: " + (b.contentRange.empty() ? "bytes " + std::to_string(from) + "-" +
                                                               std::to_string(total - 1) + "/" + std::to_string(total)
                                                         : b.contentRange) +
            "\r\n";
  }
  std::string out = "HTTP/1.1 " + status + "\r\n" + extra + "Connection: close\r\n";
  out += b.chunked ? "Transfer-Encoding: chunked\r\n" : "Content-Length: " + std::to_string(total - from) + "\r\n";
  out += "\r\n";
  if (!c.write(out)) return;

  std::string buf(256 * 1024, '\0');
  // A steady rate: small pieces, each sent when the rate says it is due.
  const std::int64_t piece =
      b.bytesPerSecond > 0 ? std::max<std::int64_t>(1, b.bytesPerSecond / 20) : static_cast<std::int64_t>(buf.size());
  const auto began = std::chrono::steady_clock::now();
  for (std::int64_t at = from; at < total && !c.stopping();) {
    if (b.bytesPerSecond > 0) {
      // Due times count from the start of the body, so one slow write does not lower the average
      // rate. At 1000000 bytes per second a piece is 50000 bytes, and the second one is due after
      // 50 ms.
      const auto due = began + std::chrono::microseconds((at - from) * 1000000 / b.bytesPerSecond);
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
      if (wait.count() > 0 && c.waitForStop(wait)) return;
    }
    std::int64_t end = std::min<std::int64_t>(total, at + std::min<std::int64_t>(piece, static_cast<std::int64_t>(buf.size())));
    // Cuts the piece so that it ends exactly on the fault. With at = 262144 and dropAt = 300000 it
    // is 37856 bytes long. A fault before the requested start never applies, so a resumed download
    // can get past it.
    if (b.dropAt >= 0 && b.dropAt >= at) end = std::min(end, b.dropAt);
    if (b.stallAt >= 0 && b.stallAt >= at) end = std::min(end, b.stallAt);
    const auto n = static_cast<std::size_t>(end - at);
    if (n > 0) {
      image_.fill(at, buf.data(), n);
      if (b.flipAt >= at && b.flipAt < end) buf[static_cast<std::size_t>(b.flipAt - at)] ^= 0x20;
      if (b.chunked) {
        char size[32];
        // The chunk length is in hexadecimal, so a full buffer of 262144 bytes is announced as
        // "40000".
        std::snprintf(size, sizeof size, "%zx\r\n", n);
        if (!c.write(size + std::string(buf.data(), n) + "\r\n")) return;
      } else if (!c.write(buf.data(), n)) {
        return;
      }
      at = end;
    }
    // A drop at the starting offset sends the head alone. A drop at the very end of a chunked body
    // leaves out the closing zero chunk, so the client sees it as unfinished.
    if (at == b.dropAt) return;  // closed without the rest
    if (at == b.stallAt) {
      c.waitForStop(std::chrono::seconds(120));
      return;
    }
  }
  if (b.chunked) c.write("0\r\n\r\n");
}

ClosedLoopbackPort::ClosedLoopbackPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("ClosedLoopbackPort: socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port belongs to this socket while fd_ stays open. As listen() is never called, the kernel
  // refuses each connection attempt.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd_);
    throw std::runtime_error("ClosedLoopbackPort: bind");
  }
  port_ = ntohs(addr.sin_port);
}

ClosedLoopbackPort::~ClosedLoopbackPort() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace ombrel::test
