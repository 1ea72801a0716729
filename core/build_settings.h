#pragma once
// Values fixed at configure time from the OMBREL_* CMake cache variables.
#include <string>
#include <vector>

namespace ombrel::build_settings {
extern const char* const kApiBase;
extern const char* const kMirrorReleasePrefix;
extern const char* const kReleasePubkeyActive;
extern const char* const kReleasePubkeyStandby;
extern const char* const kBaseAppSha256;
extern const long long kBaseAppSize;
extern const char* const kCaFile;
extern const std::vector<std::string> kConnectTo;
}  // namespace ombrel::build_settings
