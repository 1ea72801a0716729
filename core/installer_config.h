#pragma once
// Every compiled-in build setting and every seam the core reaches the outside
// world through. The shipped programs use compiledIn(); tests build their own.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ombrel {

struct InstallerConfig {
  // --- build settings -------------------------------------------------------
  std::string apiBase;              // "https://<host>", lower-case host, no path
  std::string mirrorReleasePrefix;  // "https://.../releases/download/v"
  std::string releasePubkeyActive;  // "ssh-ed25519 <68 base64>"
  std::string releasePubkeyStandby;
  std::string baseAppSha256;        // 64 lower-case hex digits
  std::int64_t baseAppSize = 0;

  // --- file-system roots ----------------------------------------------------
  std::string homeDir;                 // the user's home directory
  std::string tmpDir;                  // the per-user temporary directory
  std::string systemApplicationsDir;   // "/Applications"

  // --- system tools ---------------------------------------------------------
  std::string python3;      // /usr/bin/python3
  std::string sshKeygen;    // /usr/bin/ssh-keygen
  std::string hdiutil;      // /usr/bin/hdiutil
  std::string codesign;     // /usr/bin/codesign
  std::string ditto;        // /usr/bin/ditto (the copy of the base application)
  // Command-line-tools probe and installer. macOS: xcode-select -p / --install.
  // Linux: the developer tools count as present when git runs; nothing to install.
  std::string cltProbe;
  std::vector<std::string> cltProbeArgs;
  std::string cltInstaller;  // empty: no installer on this platform
  std::vector<std::string> cltInstallerArgs;
  // ZIP packing and unpacking. macOS: ditto. Linux: Info-ZIP zip/unzip.
  bool zipWithDitto = false;
  std::string zipTool;    // /usr/bin/zip (or ditto)
  std::string unzipTool;  // /usr/bin/unzip (or ditto)

  // Machine name compared with "arm64"; empty means ask the kernel (uname).
  std::string machineOverride;
  // What sysctl "sysctl.proc_translated" answers (1: an x86_64 process under
  // Rosetta on Apple Silicon); unset means ask the kernel (macOS only).
  std::optional<int> translatedOverride;

  // --- HTTPS layer ----------------------------------------------------------
  std::string caFile;                  // empty: the system's trust store
  std::vector<std::string> connectTo;  // libcurl CONNECT_TO entries
  double dataTimeoutSeconds = 30;      // no data for this long fails the transfer
  double transferTimeoutSeconds = 180; // whole-transfer limit
  // The base image's whole-transfer limit grows with its size at this rate:
  // max(transferTimeoutSeconds, baseAppSize / this).
  double baseImageFloorBytesPerSecond = 64 * 1024;

  // --- many processes -------------------------------------------------------
  // How long an install waits for another one of this user to finish before
  // it gives up. The holder's own steps (extraction, install core, status)
  // are bounded by their time-outs, about 280 s together.
  double installLockWaitSeconds = 300;

  // --- derived values -------------------------------------------------------
  // Host part of apiBase, lower case.
  std::string apiHost() const;
  // Download locations of the base-application image, in the order tried.
  std::vector<std::string> baseAppMirrors() const;

  // The one configuration the shipped programs use.
  static const InstallerConfig& compiledIn();
  // compiledIn() with the seams taken from this platform (home, temp, tools);
  // tests start from this and override roots and tools.
  static InstallerConfig forPlatform();
};

}  // namespace ombrel
