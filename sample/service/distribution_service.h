#pragma once
// A local distribution service for the mailbox add-on: HTTPS on loopback with
// a certificate from a local CA, signed expiring download URLs, archives
// signed with `ssh-keygen -Y sign`. Integration tests, benchmarks and the demo
// share it; it can be told to misbehave in the ways a real service might.
#include <memory>
#include <string>

namespace ombrel::sample {

enum class Misbehaviour {
  none,
  metaStatus403WithError,   // 403 {"error":"授权已过期（测试）"}
  metaStatus500Html,        // 500 text/html body
  metaNotJson,              // 200 "not json"
  metaMissingSignatureUrl,  // 200 {"download_url": "..."}
  untrustedDownloadUrl,     // download_url on http://
  untrustedSignatureUrl,    // signature_url on port 8443
  archive404,
  signature404,
  tamperedArchive,          // one byte of the served archive flipped after signing
  thirdPartyKey,            // signature made with a key the installer does not trust
  wrongNamespace,           // signature made with another namespace
  signWithStandby,          // signature made with the standby key (must verify)
  oversizeArchive,          // archive body of maxTarBytes + 1 bytes
  stallMeta,                // metadata handler waits (at most 10 s, less when stopped) and answers 503
};

// Wire name of a misbehaviour ("none", "tampered_archive", ...); parseMisbehaviour
// is its inverse and throws std::invalid_argument for an unknown name.
const char* misbehaviourName(Misbehaviour m);
Misbehaviour parseMisbehaviour(const std::string& name);

struct ServiceOptions {
  std::string stateDir;                    // keys, PKI, signatures live here; created if missing
  std::string host = "dist.ombrel.test";   // name in URLs; reached via CONNECT_TO
  std::string releaseVersion = "1.2.0";    // which packed release /api/download offers
  std::string releasesDir;                 // empty: the build's packed sample releases
  std::string baseImagePath;               // served at /downloads/base/<file name>; may be empty
  int port = 0;                            // 0: random free port on 127.0.0.1
  std::string sshKeygen = "/usr/bin/ssh-keygen";  // makes the keys and the signatures
};

// The namespace release archives are signed under, and the one wrongNamespace uses.
inline constexpr const char* kReleaseNamespace = "ombrelvmmanager-mailbox-release-v1";
inline constexpr const char* kWrongNamespace = "ombrelvmmanager-mailbox-release-v0";

class DistributionService {
 public:
  // Creates the state directory, the signing keys, the URL secret and the PKI
  // (all reused when already there). Throws std::runtime_error on failure.
  explicit DistributionService(ServiceOptions options);
  ~DistributionService();                  // stops
  DistributionService(const DistributionService&) = delete;
  DistributionService& operator=(const DistributionService&) = delete;

  void start();                            // returns once listening; throws when it cannot bind
  void stop();                             // idempotent
  int port() const;                        // 0 before start()
  std::string apiBase() const;             // "https://" + host
  std::string connectTo() const;           // "<host>:443:127.0.0.1:<port>"
  std::string caCertPath() const;          // CA the installer must trust
  std::string activePubkey() const;        // "ssh-ed25519 AAAA..." (no comment)
  std::string standbyPubkey() const;
  void setMisbehaviour(Misbehaviour m);    // thread-safe, applies to later requests
  void setReleaseVersion(const std::string& v);
  int requestCount(const std::string& pathPrefix) const;  // e.g. "/api/files/"

  // --- beyond the basic contract ---------------------------------------------
  std::string thirdPubkey() const;         // the untrusted key thirdPartyKey signs with
  Misbehaviour misbehaviour() const;
  std::string releaseVersion() const;
  std::string releasesDir() const;
  // Packed archive the service serves for `version` (may not exist).
  std::string archivePath(const std::string& version) const;
  // Lifetime of the signed URLs /api/download hands out (default 600 s; a
  // negative value hands out URLs that are already expired).
  void setUrlLifetimeSeconds(long seconds);
  // Signature of the packed archive of `version` as the service would serve
  // it now (same key and namespace rules); made once, then cached on disk.
  std::string signatureFor(const std::string& version) const;
  void resetRequestCounts();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ombrel::sample
