#pragma once
// A real forward proxy (Debian's tinyproxy) on loopback, started by a test
// with its own configuration, and the proxy variables set for one scope.
#include <sys/types.h>

#include <string>
#include <vector>

namespace ombrel::test {

struct ForwardProxyOptions {
  std::string user;      // with password: Basic authentication required
  std::string password;
  std::vector<int> connectPorts;  // non-empty: CONNECT only to these ports
};

class ForwardProxy {
 public:
  // Starts tinyproxy on a free 127.0.0.1 port and waits until it accepts;
  // its configuration and log live in `dir`. Throws std::runtime_error.
  ForwardProxy(const std::string& dir, ForwardProxyOptions options = {});
  ~ForwardProxy();  // stops it
  ForwardProxy(const ForwardProxy&) = delete;
  ForwardProxy& operator=(const ForwardProxy&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>", with "user:password@" when given.
  std::string url(const std::string& credentials = {}) const;
  // Ends the proxy at once (SIGKILL), connections and all.
  void kill();
  // Its log so far (each tunnel's CONNECT line names its target).
  std::string log() const;

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// Clears every proxy variable for the scope, then sets the given ones.
class ProxyVariables {
 public:
  explicit ProxyVariables(const std::vector<std::pair<std::string, std::string>>& set = {});
  ~ProxyVariables();
  ProxyVariables(const ProxyVariables&) = delete;
  ProxyVariables& operator=(const ProxyVariables&) = delete;

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

}  // namespace ombrel::test
