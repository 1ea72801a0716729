#include "core/probes.h"
#include "core/plist_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/utsname.h>
#if defined(__APPLE__)
#include <sys/sysctl.h>
#endif
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>

#include "core/constants.h"
#include "core/fs_util.h"
#include "core/installer_error.h"

namespace ombrel {

namespace {

// A property list is a small file; anything larger is not one we want.
constexpr std::int64_t kMaxPlistBytes = kMaxPlistInputBytes;

// Loads a property list file (XML, binary or bracketed) whose root is a
// dictionary.
std::optional<PlistValue> loadPlistDict(const std::string& path) {
  std::string data;
  try {
    // Info.plist inside a bundle may legitimately belong to another user
    // (an admin-installed application), so ownership is not required here.
    data = readRegularNoFollow(path, kMaxPlistBytes, false);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::optional<PlistValue> root = readPlist(data);
  if (!root || !root->isDict()) return std::nullopt;
  return root;
}

}  // namespace

EnvMap defaultEnv(const InstallerConfig& cfg) { return minimalEnv(cfg.homeDir, cfg.tmpDir); }

namespace {

// 1 when this process runs translated by Rosetta, 0 when native; nothing
// where the question does not exist (not macOS, or an Intel Mac's kernel).
std::optional<int> procTranslated(const InstallerConfig& cfg) {
  if (cfg.translatedOverride) return cfg.translatedOverride;
#if defined(__APPLE__)
  int value = 0;
  size_t size = sizeof value;
  if (::sysctlbyname("sysctl.proc_translated", &value, &size, nullptr, 0) == 0) return value;
#endif
  return std::nullopt;
}

}  // namespace

bool isAppleSilicon(const InstallerConfig& cfg) {
  std::string machine = cfg.machineOverride;
  if (machine.empty()) {
    struct utsname u;
    if (::uname(&u) != 0) return false;
    machine = u.machine;
  }
  if (machine == "arm64") return true;
  // An x86_64 build under Rosetta reads x86_64 from uname on an Apple Silicon Mac.
  return machine == "x86_64" && procTranslated(cfg).value_or(0) == 1;
}

bool checkCLTReady(const InstallerConfig& cfg) {
  RunOptions opts;
  opts.env = defaultEnv(cfg);
  opts.timeoutSeconds = 90;
  try {
    if (runProcess(cfg.cltProbe, cfg.cltProbeArgs, opts).status != 0) return false;
    const ProcessResult py = runProcess(
        cfg.python3,
        {"-I", "-c", "import sys; sys.exit(0 if sys.version_info >= (3, 9) else 1)"}, opts);
    return py.status == 0;
  } catch (const std::exception&) {
    return false;
  }
}

void triggerCLTInstall(const InstallerConfig& cfg) {
  if (cfg.cltInstaller.empty()) return;  // nothing to start on this platform
  RunOptions opts;
  opts.env = defaultEnv(cfg);
  opts.timeoutSeconds = 90;
  try {
    (void)runProcess(cfg.cltInstaller, cfg.cltInstallerArgs, opts);
  } catch (const std::exception&) {
    // The system's own dialog reports its progress; readiness is polled.
  }
}

std::optional<BaseAppInfo> detectBaseApp(const InstallerConfig& cfg) {
  const std::string dirs[] = {cfg.systemApplicationsDir, joinPath(cfg.homeDir, "Applications")};
  const char* const names[] = {InstallerConstants::baseAppBundleName,
                               InstallerConstants::baseAppBundleNameEnglish};
  for (const auto& dir : dirs) {
    if (dir.empty()) continue;
    for (const char* name : names) {
      const std::string candidate = joinPath(dir, name);
      struct stat st;
      if (::lstat(candidate.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      const auto dict = loadPlistDict(joinPath(candidate, "Contents/Info.plist"));
      if (!dict) continue;
      const auto id = plistDictString(*dict, "CFBundleIdentifier");
      if (!id || *id != InstallerConstants::baseAppBundleId) continue;
      const auto version = plistDictString(*dict, "CFBundleShortVersionString");
      return BaseAppInfo{candidate, version ? *version : "0.0.0", version.has_value()};
    }
  }
  return std::nullopt;
}

std::string makePrivateTempDir(const InstallerConfig& cfg, const std::string& prefix) {
  std::error_code ec;
  std::filesystem::create_directories(cfg.tmpDir, ec);
  if (ec) throw std::system_error(ec, "cannot create directory: " + cfg.tmpDir);
  const std::string path = joinPath(cfg.tmpDir, prefix + "-" + newUuidUpper());
  // Created with 0700 from the start, so the directory is never briefly
  // readable by others; the explicit chmod then undoes any umask.
  if (::mkdir(path.c_str(), 0700) != 0) throwErrno("cannot create directory", path);
  ::chmod(path.c_str(), 0700);
  return path;
}

std::string readRegularNoFollow(const std::string& path, std::int64_t maxBytes, bool requireOwner) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw InstallerError("无法安全打开文件（拒绝符号链接或无权限）：" + path);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  struct stat st;
  if (::fstat(fd, &st) != 0) throw InstallerError("无法读取文件属性：" + path);
  if (!S_ISREG(st.st_mode)) throw InstallerError("所选路径不是普通文件：" + path);
  if (requireOwner && st.st_uid != ::getuid())
    throw InstallerError("拒绝读取不属于当前用户的文件：" + path);
  if (st.st_size < 1 || st.st_size > maxBytes)
    throw InstallerError("文件大小必须在 1 字节到 " + std::to_string(maxBytes) + " 字节之间：" + path);

  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char chunk[8192];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw InstallerError("读取文件失败");
    if (n == 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
    if (static_cast<std::int64_t>(out.size()) > maxBytes)
      throw InstallerError("文件超过大小上限（" + std::to_string(maxBytes) + " 字节）：" + path);
  }
  return out;
}

std::optional<std::string> readPlistString(const std::string& plistPath, const std::string& key) {
  const auto dict = loadPlistDict(plistPath);
  if (!dict) return std::nullopt;
  return plistDictString(*dict, key);
}

}  // namespace ombrel
