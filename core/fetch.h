#pragma once
// Capped, blocking HTTPS fetch on libcurl.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/installer_config.h"

namespace ombrel {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string url;
  std::string method = "GET";
  HeaderList headers;
  std::string body;
  double timeoutSeconds = 60;  // the request's own interval, set by callers
};

struct HttpResponse {
  long status = 0;
  HeaderList headers;
  std::string url;  // final URL after followed redirects
};

// Throws InstallerError: the overflow message, "网络请求失败：..." or
// "无效的 HTTP 响应". Any HTTP status is returned for the caller to judge.
std::pair<std::string, HttpResponse> syncRequest(const InstallerConfig& cfg, const HttpRequest& request,
                                                 bool noRedirect, std::int64_t maxBytes);

}  // namespace ombrel
