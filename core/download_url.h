#pragma once
#include <string>

#include "core/installer_config.h"

namespace ombrel {

// Accepts only https://<api host>[:443]/api/files/... without user info.
// Answers the URL exactly as it is to be fetched; throws InstallerError
// "拒绝不受信任的下载地址（仅允许官方 HTTPS 签名通道）" otherwise.
std::string validateDownloadUrl(const InstallerConfig& cfg, const std::string& url);

}  // namespace ombrel
