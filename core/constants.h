#pragma once
// Compiled-in constants: the values fixed with each installer release and the
// fixed policy values. What the build configures (origin, keys, pinned image)
// lives in InstallerConfig::compiledIn() alone.
#include <cstdint>
#include <string>

namespace ombrel {

struct InstallerConstants {
  // Values that change with every installer release.
  static const std::string& installerVersion();  // "1.0.10"
  static const std::string& baseAppVersion();    // the pinned base application's
  static const std::string& baseAppFilename();   // its disk image's name on the mirrors
  // "<userAgentPrefix><installerVersion>", what every request names itself.
  static const std::string& userAgent();

  static constexpr const char* releasePrincipal = "ombrelvmmanager-release";
  static constexpr const char* releaseNamespace = "ombrelvmmanager-mailbox-release-v1";
  static constexpr const char* minReleaseVersion = "1.0.1";
  // Caps on what the network hands us: the release archive; the base
  // application's disk image; the small replies (download metadata, the
  // signature) and the installed release record.
  static constexpr std::int64_t maxTarBytes = 20971520;
  static constexpr std::int64_t maxBaseImageBytes = 20971520;
  static constexpr std::int64_t maxSmallReplyBytes = 65536;
  static constexpr const char* baseAppBundleId = "local.ombrel.vm-manager";
  static constexpr const char* baseAppBundleName = "Ombrel VM 管理器.app";
  static constexpr const char* baseAppBundleNameEnglish = "Ombrel VM Manager.app";
  // The add-on's home, relative to the user's home directory.
  static constexpr const char* addonHomeInHome = "Library/Application Support/OmbrelVMManager-Mailbox";
  static constexpr const char* userAgentPrefix = "OmbrelVMManager-Mailbox-InstallerApp/";
};

}  // namespace ombrel
