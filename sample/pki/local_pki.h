#pragma once
// A small local certificate authority for loopback HTTPS: tests and the demo
// service present a server certificate that a client trusts through caFile.
#include <string>
#include <vector>

namespace ombrel::pki {

struct LocalPki {
  std::string dir;
  std::string caCertPath;  // dir/ca.pem
  std::string certPath;    // dir/server.pem
  std::string keyPath;     // dir/server-key.pem (0600)
  std::string caKeyPath;   // dir/ca-key.pem (0600)
  // The server pair as read under the directory lock: a consistent pair even
  // while another process renews the files.
  std::string certPem;
  std::string keyPem;
};

// Creates (or reuses when already present and valid) a CA and a server
// certificate signed by it for `dnsNames` plus 127.0.0.1 and ::1 (a renewed
// certificate keeps the names the previous one had, so callers asking for
// different names do not take turns replacing it). EC P-256,
// SHA-256, valid for ten years. The directory is created with mode 0700.
// Safe against several processes calling it for the same directory at once.
// Throws std::runtime_error on failure.
LocalPki ensureLocalPki(const std::string& dir, const std::vector<std::string>& dnsNames);

}  // namespace ombrel::pki
