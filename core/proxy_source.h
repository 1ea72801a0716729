#pragma once
// Which proxy, if any, a request goes through: the one seam the fetch asks per
// URL. The environment's variables first, read as curl reads them; on macOS,
// when none is set, the system's settings (manual HTTPS proxy with its
// exceptions, or an automatic-configuration URL). The fetch hands libcurl the
// answer and nothing else, so libcurl never reads a variable of its own.
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ombrel {

struct ProxyRoute {
  // "scheme://host[:port]/" without credentials; empty: straight to the server.
  std::string proxy;
  // Decoded credentials, handed to libcurl apart from the URL so that no text
  // libcurl forms around the proxy's address can carry them.
  std::string user;
  std::string password;
  // Which setting chose the route ("https_proxy", "system", "pac", ...): a
  // name for the log, never a value.
  std::string origin;
  // Set when the setting that applies names no usable proxy: the request
  // fails with it instead of going straight to the server.
  std::string invalid;

  bool direct() const { return proxy.empty(); }
};

// Reads one environment variable; null when unset.
using EnvLookup = std::function<const char*(const char*)>;

// The route the environment gives `url`: `<scheme>_proxy` then its upper-case
// form (never HTTP_PROXY), then all_proxy / ALL_PROXY; no_proxy / NO_PROXY
// (lower case first) sends matching hosts straight to the server. Blank values
// count as unset.
ProxyRoute proxyFromEnvironment(const std::string& url, const EnvLookup& env);

// curl's no-proxy rule: entries separated by commas or white space; "*" alone
// matches every host; a leading dot is ignored; a name matches itself and its
// sub-domains; an IP entry matches that address, with an optional /bits prefix.
bool noProxyMatches(const std::string& list, const std::string& host);

// The Mac's proxy settings as plain values (filled from SystemConfiguration
// on macOS, written out by tests elsewhere).
struct SystemProxySettings {
  bool httpsEnabled = false;
  std::string httpsHost;
  int httpsPort = 0;
  std::vector<std::string> exceptions;  // "Bypass proxy settings for these hosts & domains"
  bool excludeSimpleHostnames = false;
  bool autoConfigEnabled = false;
  std::string autoConfigUrl;
};

// The system's own exception rule: "*.example.com" and ".example.com" match
// sub-domains, a plain name matches itself, "169.254/16" an IPv4 prefix;
// simple (dot-less) names match when they are excluded.
bool systemExceptionMatches(const SystemProxySettings& s, const std::string& host);

// The first usable entry of an automatic-configuration answer
// ("PROXY host:port; DIRECT"). An answer without one is DIRECT, as browsers
// take it.
ProxyRoute routeFromPacAnswer(const std::string& answer);

// Runs the automatic-configuration script at `pacUrl` for `url` and answers
// its result in the script's own form; nullopt when it could not be run.
using PacRunner = std::function<std::optional<std::string>(const std::string& pacUrl, const std::string& url)>;

// The route the system settings give `url`: the automatic configuration when
// enabled (and answering), else the manual HTTPS proxy unless an exception
// matches, else straight.
ProxyRoute proxyFromSystemSettings(const SystemProxySettings& s, const std::string& url, const PacRunner& pac);

// The host of `url` in lower case, without IPv6 brackets; empty when it does not parse.
std::string urlHost(const std::string& url);

// The route for this process: the environment, and on macOS without any
// proxy variable the system's settings.
ProxyRoute proxyFor(const std::string& url);

}  // namespace ombrel
