#pragma once
// What the Mac itself says about the network: its proxy settings and its
// trust. Defined on macOS only (core/mac_proxy.cpp, core/mac_trust.cpp); the
// rules that read the settings are plain code in core/proxy_source.cpp.
#if defined(__APPLE__)
#include <optional>
#include <string>

#include "core/proxy_source.h"

namespace ombrel::mac {

// The current proxy settings (SCDynamicStoreCopyProxies); nullopt when the
// store cannot be read.
std::optional<SystemProxySettings> readSystemProxySettings();

// Runs the automatic-configuration script at `pacUrl` for `url` through
// CFNetwork and answers its result as "PROXY host:port; DIRECT"; nullopt when
// it could not be fetched or run within a few seconds.
std::optional<std::string> runProxyAutoConfig(const std::string& pacUrl, const std::string& url);

// Makes the OpenSSL context `sslCtx` judge the server's chain through the
// Security framework for `host` (system roots, the Keychain, roots an MDM
// profile installed) instead of a certificate file. `host` must outlive the
// context's connections.
void useSystemTrust(void* sslCtx, const std::string* host);

}  // namespace ombrel::mac
#endif
