#include "core/download_url.h"

#include "core/curl_api.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>

#include "core/fs_util.h"
#include "core/installer_error.h"

namespace ombrel {
namespace {

[[noreturn]] void reject() { throw InstallerError(DiagErrorCode::mailboxUntrustedUrl); }

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Only the characters RFC 3986 allows in a URI, and "%" only as "%XX".
// Whitespace, controls, backslashes and raw non-ASCII bytes all fail here, so
// no other parser can read the text differently from ours.
bool rfc3986Text(const std::string& s) {
  static const std::string allowed =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~:/?#[]@!$&'()*+,;=";
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
      i += 2;
    } else if (allowed.find(s[i]) == std::string::npos) {
      return false;
    }
  }
  return true;
}

std::string percentDecode(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && isHex(s[i + 1]) && isHex(s[i + 2])) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// A "." or ".." segment, however encoded, could move the path out of the
// download area on one side of the connection but not the other.
bool hasDotSegment(const std::string& decodedPath) {
  size_t pos = 0;
  while (pos <= decodedPath.size()) {
    size_t end = decodedPath.find('/', pos);
    if (end == std::string::npos) end = decodedPath.size();
    const std::string seg = decodedPath.substr(pos, end - pos);
    if (seg == "." || seg == "..") return true;
    pos = end + 1;
  }
  return false;
}

// Servers and proxies disagree on what an encoded dot, slash, backslash or
// percent sign in a path means (decoded before or after the dot segments are
// resolved, once or twice), on overlong UTF-8 forms of them, and on ';'
// parameters: the path holds none of them, and no encoded control byte.
bool plainPath(const std::string& rawPath, const std::string& decodedPath) {
  if (rawPath.find(';') != std::string::npos) return false;
  for (size_t i = 0; i < rawPath.size(); ++i) {
    // rfc3986Text let every '%' through only with two hex digits after it.
    if (rawPath[i] != '%' || i + 2 >= rawPath.size()) continue;
    const int v = std::stoi(rawPath.substr(i + 1, 2), nullptr, 16);
    if (v == '.' || v == '/' || v == '\\' || v == '%' || v == ';' || v < 0x20 || v == 0x7f) return false;
    i += 2;
  }
  return isValidUtf8(decodedPath);
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curlApi().url_cleanup(u); }
};

std::optional<std::string> part(CURLU* u, CURLUPart which) {
  char* p = nullptr;
  if (curlApi().url_get(u, which, &p, 0) != CURLUE_OK || !p) return std::nullopt;
  std::string s = p;
  curlApi().free(p);
  return s;
}

}  // namespace

std::string validateDownloadUrl(const InstallerConfig& cfg, const std::string& url) {
  const std::string apiHost = cfg.apiHost();
  if (apiHost.empty()) reject();

  // 1. The text parses as a URI: RFC 3986 characters and an authority. The
  //    raw pieces are read here because libcurl normalises some of them
  //    (scheme case, an empty user part, port spelling).
  if (url.empty() || !rfc3986Text(url)) reject();
  const size_t colon = url.find(':');
  if (colon == std::string::npos) reject();
  const std::string scheme = url.substr(0, colon);
  // 2. Scheme exactly "https", as written.
  if (scheme != "https") reject();
  if (url.compare(colon, 3, "://") != 0) reject();
  const size_t authStart = colon + 3;
  const size_t authEnd = std::min(url.find_first_of("/?#", authStart), url.size());
  const std::string authority = url.substr(authStart, authEnd - authStart);
  const size_t pathEnd = std::min(url.find_first_of("?#", authEnd), url.size());
  const std::string rawPath = url.substr(authEnd, pathEnd - authEnd);

  std::string host = authority;
  std::optional<std::string> port;
  const size_t at = authority.rfind('@');
  const std::string hostPort = at == std::string::npos ? authority : authority.substr(at + 1);
  host = hostPort;
  if (!hostPort.empty() && hostPort.front() != '[') {
    if (size_t p = hostPort.rfind(':'); p != std::string::npos) {
      host = hostPort.substr(0, p);
      port = hostPort.substr(p + 1);
    }
  }

  // 3. The distribution host, compared case-insensitively and exactly (no
  //    trailing dot, no encoding, no IP literal).
  if (host.empty() || lower(host) != apiHost) reject();
  // 4./5. No user information at all, not even an empty one.
  if (at != std::string::npos) reject();
  // 6. No port or 443, spelt exactly so.
  if (port && *port != "443") reject();
  // 7. The decoded path lies under /api/files/ with no dot segment.
  const std::string decodedPath = percentDecode(rawPath);
  if (decodedPath.rfind("/api/files/", 0) != 0 || hasDotSegment(decodedPath)) reject();
  if (!plainPath(rawPath, decodedPath)) reject();

  // 8. libcurl, which will fetch it, reads the same URL: same scheme, host,
  //    port and no user; its form of the URL is the one answered and fetched.
  std::unique_ptr<CURLU, UrlDeleter> u(curlApi().url());
  if (!u || curlApi().url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) reject();
  const auto cScheme = part(u.get(), CURLUPART_SCHEME);
  const auto cHost = part(u.get(), CURLUPART_HOST);
  const auto cPort = part(u.get(), CURLUPART_PORT);
  const auto cPath = part(u.get(), CURLUPART_PATH);
  if (!cScheme || *cScheme != "https" || !cHost || lower(*cHost) != apiHost) reject();
  if (part(u.get(), CURLUPART_USER) || part(u.get(), CURLUPART_PASSWORD) || part(u.get(), CURLUPART_OPTIONS))
    reject();
  if (cPort && *cPort != "443") reject();
  if (!cPath || percentDecode(*cPath).rfind("/api/files/", 0) != 0) reject();
  const auto formed = part(u.get(), CURLUPART_URL);
  if (!formed || formed->empty()) reject();
  return *formed;
}

}  // namespace ombrel
