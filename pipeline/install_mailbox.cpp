// The add-on install pipeline: metadata, downloads, signature, anti-rollback
// gate, extraction and the release's own install core.
#include <sys/stat.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "core/constants.h"
#include "core/download_url.h"
#include "core/elapsed.h"
#include "pipeline/base_app.h"
#include "pipeline/embedded_safe_extract.h"
#include "core/fetch.h"
#include "core/fs_util.h"
#include "pipeline/installer_core.h"
#include "core/install_lock.h"
#include "core/installer_error.h"
#include "core/probes.h"
#include "core/platform_text.h"
#include "core/process_runner.h"
#include "pipeline/raise.h"
#include "pipeline/replies.h"
#include "pipeline/user_message.h"
#include "diagnostics/installer_diagnostics.h"

namespace ombrel {

namespace {

constexpr const char* kWorkDirPrefix = "qzk-mb-inst";
constexpr const char* kInstallLockName = "install.lock";
// The extractor's backstop: the script keeps within its own budgets in far
// less (about 32 MiB of address space for any archive); a budget it missed
// ends in a MemoryError, which it reports in its own words.
constexpr std::uint64_t kExtractorAddressSpaceBytes = 256ull << 20;

// The install core's exit status and reply code when its own lock stayed held
// for its whole wait (seconds), well inside the runner's bound.
constexpr int kCoreLockBusyStatus = 75;
constexpr const char* kCoreLockWaitSeconds = "60";

std::optional<std::string> coreReplyCode(std::string_view reply) {
  const nlohmann::json j = nlohmann::json::parse(reply, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  const auto it = j.find("code");
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A file the install writes into its working directory under `tmpDir`; the
// file system's refusal in the user's words.
void writeInstallFile(const std::string& tmpDir, const std::string& path, std::string_view data, DiagStep step) {
  try {
    atomicWriteFile(path, data);
  } catch (const std::system_error& e) {
    throwFileSystemError(e, path, tmpDir, step);
  }
}

// "<os>-<arch>", e.g. "macos-arm64" or "linux-x86_64".
std::string platformTag() {
  std::string os = "unknown";
  std::string arch = "unknown";
  struct utsname u {};
  if (::uname(&u) == 0) {
    os = u.sysname;
    arch = u.machine;
  }
#ifdef __APPLE__
  os = "macos";
#endif
  std::transform(os.begin(), os.end(), os.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return os + "-" + arch;
}

// Both trusted keys, each limited to the release principal and namespace.
std::string allowedSignersText(const InstallerConfig& cfg) {
  const std::string prefix = std::string(InstallerConstants::releasePrincipal) + " namespaces=\"" +
                             InstallerConstants::releaseNamespace + "\" ";
  return prefix + cfg.releasePubkeyActive + "\n" + prefix + cfg.releasePubkeyStandby + "\n";
}

// The install's private working directory and the files it holds; the tree
// goes on every way out.
struct Workspace {
  explicit Workspace(const InstallerConfig& cfg) : lease(leaseIn(cfg)) {}

  static WorkDirLease leaseIn(const InstallerConfig& cfg) {
    try {
      return WorkDirLease(cfg, kWorkDirPrefix);
    } catch (const std::system_error& e) {
      throwFileSystemError(e, joinPath(cfg.tmpDir, kWorkDirPrefix), cfg.tmpDir, std::nullopt);
    }
  }

  // Held while the install runs, so a sweep never takes it for debris.
  WorkDirLease lease;
  const std::string& root() const { return lease.path(); }
  std::string archive() const { return joinPath(root(), "release.tar.gz"); }
  std::string signature() const { return joinPath(root(), "release.tar.gz.sig"); }
  std::string signers() const { return joinPath(root(), "allowed_signers"); }
  std::string script() const { return joinPath(root(), "safe_extract.py"); }
  std::string extracted() const { return joinPath(root(), "extracted"); }
};

// What every stage needs: the configuration, the recorder and the observer.
// Each stage records its own events and throws the message the user sees.
struct Stages {
  const InstallerConfig& cfg;
  InstallerDiagnostics& diagnostics;
  const InstallObserver& observer;

  void enter(InstallStage s) const {
    if (observer.stage) observer.stage(s);
  }
  void say(const std::string& line) const {
    if (observer.log) observer.log(line);
  }

  // The signed download links for this installer and platform.
  MetadataUrls metadata() const {
    say("正在向 " + cfg.apiHost() + " 申请签名商业包下载链接...");
    HttpRequest meta;
    meta.url = cfg.apiBase + "/api/download";
    meta.method = "POST";
    meta.headers = {{"Content-Type", "application/json"}, {"User-Agent", InstallerConstants::userAgent()}};
    meta.body = metadataRequestBody(InstallerConstants::installerVersion(), platformTag());
    meta.timeoutSeconds = 60;

    std::string metaBody;
    HttpResponse metaResponse;
    auto metaStart = SteadyClock::now();
    try {
      std::tie(metaBody, metaResponse) = syncRequest(cfg, meta, true, InstallerConstants::maxSmallReplyBytes);
    } catch (const CancelledError&) {
      throw;  // the user's choice, not the network's: no event
    } catch (...) {
      recordAndRethrow(diagnostics, DiagStep::mailboxAuth, DiagSource::api,
                       {.errorCode = DiagErrorCode::mailboxAuthNetworkError, .durationMs = elapsedMs(metaStart)});
    }
    const std::int64_t metaMs = elapsedMs(metaStart);
    const long metaStatus = metaResponse.status;
    const DiagFields metaFields{.httpStatus = metaStatus, .durationMs = metaMs};

    if (metaStatus != 200) {
      DiagFields f = metaFields;
      f.errorCode = DiagErrorCode::mailboxAuthHttpError;
      std::optional<std::string> text;
      try {
        text = metadataErrorText(metaBody);
      } catch (...) {
      }
      recordAndThrow(diagnostics, DiagStep::mailboxAuth, DiagSource::api, f,
                     text ? InstallerError(ProductError::serviceRefused, {*text})
                          : InstallerError(DiagErrorCode::mailboxAuthHttpError, {std::to_string(metaStatus)}));
    }

    // A body that is not JSON is unusable metadata too, with the reader's
    // error for the log.
    std::optional<MetadataUrls> urls;
    try {
      urls = parseMetadataReply(metaBody);
    } catch (const nlohmann::json::exception& e) {
      DiagFields f = metaFields;
      f.errorCode = DiagErrorCode::mailboxBadMeta;
      recordAndThrow(diagnostics, DiagStep::mailboxAuth, DiagSource::api, f,
                     InstallerError(ProductError::metadataNotJson, {}, e.what()));
    }
    if (!urls) recordAndThrow(diagnostics, DiagStep::mailboxAuth, DiagSource::api, DiagErrorCode::mailboxBadMeta, {}, {}, metaFields);
    diagnostics.record(DiagStep::mailboxAuth, DiagStatus::ok, DiagSource::api, metaFields);
    return std::move(*urls);
  }

  // Archive, then signature, written into the workspace exactly as received.
  // Both URLs are checked before anything is fetched.
  void downloads(const MetadataUrls& urls, const Workspace& ws) const {
    std::string archiveUrl;
    std::string signatureUrl;
    try {
      archiveUrl = validateDownloadUrl(cfg, urls.downloadUrl);
      signatureUrl = validateDownloadUrl(cfg, urls.signatureUrl);
    } catch (...) {
      recordAndRethrow(diagnostics, DiagStep::mailboxDownload, DiagSource::api,
                       {.errorCode = DiagErrorCode::mailboxUntrustedUrl});
    }

    say("正在下载签名发布包...");
    HttpRequest archiveReq;
    archiveReq.url = archiveUrl;
    archiveReq.timeoutSeconds = 60;
    std::string archive;
    HttpResponse archiveResponse;
    auto archiveStart = SteadyClock::now();
    try {
      std::tie(archive, archiveResponse) =
          syncRequest(cfg, archiveReq, true, InstallerConstants::maxTarBytes, [this](std::int64_t got, std::int64_t of) {
            if (observer.bytes) observer.bytes(got, of);
          });
    } catch (const CancelledError&) {
      throw;  // the user's choice, not the network's: no event
    } catch (...) {
      recordAndRethrow(diagnostics, DiagStep::mailboxDownload, DiagSource::api,
                       {.errorCode = DiagErrorCode::mailboxDownloadNetworkError,
                        .durationMs = elapsedMs(archiveStart)});
    }
    const std::int64_t archiveMs = elapsedMs(archiveStart);
    if (archiveResponse.status != 200)
      recordAndThrow(diagnostics, DiagStep::mailboxDownload, DiagSource::api, DiagErrorCode::mailboxDownloadHttpError,
                     {std::to_string(archiveResponse.status)}, {},
                     {.httpStatus = archiveResponse.status, .durationMs = archiveMs});

    HttpRequest sigReq;
    sigReq.url = signatureUrl;
    sigReq.timeoutSeconds = 60;
    std::string signature;
    HttpResponse sigResponse;
    try {
      std::tie(signature, sigResponse) = syncRequest(cfg, sigReq, true, InstallerConstants::maxSmallReplyBytes);
    } catch (const CancelledError&) {
      throw;  // the user's choice, not the network's: no event
    } catch (...) {
      recordAndRethrow(diagnostics, DiagStep::mailboxDownload, DiagSource::api,
                       {.errorCode = DiagErrorCode::mailboxDownloadNetworkError});
    }
    if (sigResponse.status != 200)
      recordAndThrow(diagnostics, DiagStep::mailboxDownload, DiagSource::api, DiagErrorCode::mailboxSigHttpError,
                     {std::to_string(sigResponse.status)}, {}, {.httpStatus = sigResponse.status});
    diagnostics.record(DiagStep::mailboxDownload, DiagStatus::ok, DiagSource::api,
                       {.httpStatus = archiveResponse.status,
                        .bytesDownloaded = static_cast<std::int64_t>(archive.size()),
                        .durationMs = archiveMs});

    writeInstallFile(cfg.tmpDir, ws.archive(), archive, DiagStep::mailboxDownload);
    writeInstallFile(cfg.tmpDir, ws.signature(), signature, DiagStep::mailboxDownload);
  }

  // Either trusted key, this namespace, this principal.
  void signature(const Workspace& ws) const {
    say("正在执行双公钥 Ed25519 发布包验签...");
    const std::string signersPath = ws.signers();
    writeInstallFile(cfg.tmpDir, signersPath, allowedSignersText(cfg), DiagStep::mailboxVerify);
    ::chmod(signersPath.c_str(), 0400);
    RunOptions verifyOpts;
    verifyOpts.inputFilePath = ws.archive();
    verifyOpts.env = minimalEnv(ws.root(), ws.root());
    verifyOpts.timeoutSeconds = 30;
    ProcessResult verify = runStep(
        diagnostics, DiagStep::mailboxVerify, DiagSource::local, cfg.sshKeygen,
        {"-Y", "verify", "-f", signersPath, "-I", InstallerConstants::releasePrincipal, "-n",
         InstallerConstants::releaseNamespace, "-s", ws.signature()},
        verifyOpts);
    if (verify.status != 0) {
      // Our reason; the tool's own words go to the log.
      recordAndThrow(diagnostics, DiagStep::mailboxVerify, DiagSource::local, DiagErrorCode::mailboxSigVerifyFailed,
                     {signatureToolReason(verify.err)}, verify.err, {.sha256Matched = false});
    }
    diagnostics.record(DiagStep::mailboxVerify, DiagStatus::ok, DiagSource::local, {.sha256Matched = true});
    say("Ed25519 验签通过。");
  }

  // Anti-rollback gate: the installed version, when there is an installation.
  // One whose version cannot be trusted stops here, so a damaged record can
  // never let an older release in.
  std::optional<std::string> installedVersionGate() const {
    const std::string current = joinPath(joinPath(cfg.homeDir, InstallerConstants::addonHomeInHome), "current");
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) return std::nullopt;
    std::optional<std::string> installedVersion;
    std::string why;
    try {
      installedVersion = installedVersionFromReleaseJson(
          readRegularNoFollow(joinPath(current, "release.json"), InstallerConstants::maxSmallReplyBytes, true));
    } catch (const std::exception& e) {
      why = e.what();
    }
    if (!installedVersion)
      recordAndThrow(diagnostics, DiagStep::mailboxExtract, DiagSource::local, DiagErrorCode::mailboxReleaseCorrupt,
                     {}, why);
    return installedVersion;
  }

  // The gate, then the embedded safe extractor; answers the release's root.
  std::string gateAndExtraction(const Workspace& ws) const {
    const std::string scriptPath = ws.script();
    writeInstallFile(cfg.tmpDir, scriptPath, EmbeddedSafeExtract::script, DiagStep::mailboxExtract);
    ::chmod(scriptPath.c_str(), 0600);

    const std::optional<std::string> installedVersion = installedVersionGate();

    std::vector<std::string> extractArgs = {"-I", scriptPath, ws.archive(), ws.extracted(),
                                            InstallerConstants::minReleaseVersion};
    if (installedVersion) extractArgs.push_back(*installedVersion);
    RunOptions extractOptions = localOptions(ws);
    extractOptions.addressSpaceLimitBytes = kExtractorAddressSpaceBytes;
    ProcessResult extract =
        runStep(diagnostics, DiagStep::mailboxExtract, DiagSource::local, cfg.python3, extractArgs, extractOptions);
    std::optional<std::string> rootDir;
    if (extract.status == 0) rootDir = parseExtractReply(extract.out);
    if (!rootDir)
      recordAndThrow(diagnostics, DiagStep::mailboxExtract, DiagSource::local, DiagErrorCode::mailboxExtractFailed,
                     {!extract.err.empty() && isValidUtf8(extract.err) ? extract.err : "safe extract failed"}, extract.out);
    diagnostics.record(DiagStep::mailboxExtract, DiagStatus::ok, DiagSource::local);
    return std::move(*rootDir);
  }

  std::string currentPath() const {
    return joinPath(joinPath(cfg.homeDir, InstallerConstants::addonHomeInHome), "current");
  }

  // The tree `current` resolves to now; none when it does not resolve.
  std::optional<std::string> currentTree() const {
    std::error_code ec;
    const std::filesystem::path tree = std::filesystem::canonical(currentPath(), ec);
    if (ec) return std::nullopt;
    return tree.string();
  }

  // A release's version from the release.json in `tree`; none when unusable.
  static std::optional<std::string> versionIn(const std::string& tree) {
    try {
      return installedVersionFromReleaseJson(
          readRegularNoFollow(joinPath(tree, "release.json"), InstallerConstants::maxSmallReplyBytes, true));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  // The core has switched this release in: `current` now names another tree
  // than before the hand-off, and that tree is this version.
  bool switchedIn(const std::optional<std::string>& before, const std::optional<std::string>& version) const {
    const std::optional<std::string> now = currentTree();
    return version && now && now != before && versionIn(*now) == version;
  }

  // A core interrupted after its switch: the new release is active, so the
  // install succeeded; what did not finish is a warning.
  static InstallReplyFields activeButInterrupted(const std::string& version, const std::string& what) {
    return {version, "installed", "", {"新版本已启用，但" + what + "被中断"}};
  }

  // The release's own install core puts it in place.
  InstallReplyFields handOff(const std::string& rootDir, const Workspace& ws) const {
    say("正在通过统一安装核心落盘与原子切换...");
    const std::string entry = joinPath(rootDir, "installer/entry.py");
    const std::optional<std::string> before = currentTree();
    const std::optional<std::string> version = versionIn(rootDir);
    ProcessResult install;
    try {
      install = runStep(diagnostics, DiagStep::mailboxInstall, DiagSource::local, cfg.python3,
                           {"-I", entry, "install", "--protocol", "1", "--no-integrate", "--min-version",
                            InstallerConstants::minReleaseVersion, "--json"},
                           localOptions(ws));
    } catch (const CancelledError&) {
      if (!switchedIn(before, version)) throw;
      diagnostics.record(DiagStep::mailboxInstall, DiagStatus::ok, DiagSource::local);
      return activeButInterrupted(*version, "安装核心的收尾步骤因取消");
    }
    std::optional<InstallReplyFields> reply;
    if (install.status == 0) reply = parseInstallReply(install.out);
    if (!reply && install.status > 128 && switchedIn(before, version)) {
      diagnostics.record(DiagStep::mailboxInstall, DiagStatus::ok, DiagSource::local);
      return activeButInterrupted(*version, "安装核心的收尾步骤（信号 " + std::to_string(install.status - 128) + "）");
    }
    if (!reply && install.status == kCoreLockBusyStatus && coreReplyCode(install.out) == "core_lock_busy")
      recordAndThrow(diagnostics, DiagStep::mailboxInstall, DiagSource::local,
                     {.errorCode = DiagErrorCode::mailboxInstallFailed},
                     InstallerError(ProductError::coreLockBusy, {kCoreLockWaitSeconds}, coreRawOutput(install.out, install.err)));
    if (!reply) {
      const std::string cause = coreFailureCause(install.out, install.err);
      if (!cause.empty()) say("安装核心报告：" + cause);
      recordAndThrow(diagnostics, DiagStep::mailboxInstall, DiagSource::local, DiagErrorCode::mailboxInstallFailed,
                     {std::to_string(install.status), pythonCauseText(cause)}, coreRawOutput(install.out, install.err));
    }
    diagnostics.record(DiagStep::mailboxInstall, DiagStatus::ok, DiagSource::local);
    return std::move(*reply);
  }

  // One install at a time per user, across processes: an flock on a private
  // file in the verified cache directory. A second install waits, saying so,
  // at most cfg.installLockWaitSeconds.
  std::unique_ptr<FileLock> installLock() const {
    const std::string dir = InstallerDiagnostics::defaultCacheDir(cfg.homeDir);
    if (!InstallerDiagnostics::ensureVerifiedPrivateDir(dir))
      lockFailed(DiagErrorCode::ioError, InstallerError(ProductError::installLockUnverified));
    std::unique_ptr<FileLock> lock;
    try {
      lock = std::make_unique<FileLock>(joinPath(dir, kInstallLockName));
      if (lock->tryLock()) return lock;
    } catch (const std::system_error& e) {
      lockFailed(DiagErrorCode::ioError,
                 InstallerError(ProductError::installLockFailed, {errnoText(e.code().value())}, e.what()));
    }
    const std::string seconds = std::to_string(static_cast<long long>(cfg.installLockWaitSeconds));
    std::string notice(kInstallWaitNotice);
    notice.replace(notice.find("{}"), 2, seconds);
    say(notice);
    if (!lock->lockWithin(cfg.installLockWaitSeconds, processCancelToken()))
      lockFailed(DiagErrorCode::timeout, InstallerError(ProductError::installBusy, {seconds}));
    return lock;
  }

  // The lock guards the gate: its failures belong to the extraction step.
  [[noreturn]] void lockFailed(DiagErrorCode event, InstallerError e) const {
    recordAndThrow(diagnostics, DiagStep::mailboxExtract, DiagSource::local, {.errorCode = event}, std::move(e));
  }

  // The extractor and the release's install core run with HOME and TMPDIR only.
  RunOptions localOptions(const Workspace& ws) const {
    RunOptions opts;
    opts.env = minimalEnv(cfg.homeDir, ws.root());
    opts.timeoutSeconds = 90;
    return opts;
  }
};

}  // namespace

InstallOutcome InstallerCore::installMailbox(bool installBase, const LogFn& log) {
  InstallObserver observer;
  observer.log = log;
  return installMailbox(installBase, observer);
}

InstallOutcome InstallerCore::runInstallStages(bool installBase, const InstallObserver& observer, StatusRead status) {
  const Stages stages{cfg_, diagnostics, observer};

  stages.enter(InstallStage::BaseApp);
  std::optional<std::string> baseAppPath;
  if (auto found = detectBaseApp(cfg_)) baseAppPath = found->path;
  if (installBase) baseAppPath = ensureBaseApp(observer);

  const Workspace ws(cfg_);

  stages.enter(InstallStage::Authorize);
  const MetadataUrls urls = stages.metadata();

  stages.enter(InstallStage::Download);
  stages.downloads(urls, ws);

  stages.enter(InstallStage::Verify);
  stages.signature(ws);

  stages.enter(InstallStage::Extract);
  // From the gate until the status is read, no other install of this user
  // runs, so the version the gate reads stays the installed one until this
  // install's own switch. Holding the lock also proves that working
  // directories without a live lease belong to killed runs.
  const std::unique_ptr<FileLock> installLock = stages.installLock();
  sweepStaleWorkDirs(cfg_.tmpDir, kWorkDirPrefix);
  sweepBaseAppDebris(cfg_);
  const std::string rootDir = stages.gateAndExtraction(ws);

  stages.enter(InstallStage::Handoff);
  InstallReplyFields reply = stages.handOff(rootDir, ws);
  StatusLists lists;
  if (status == StatusRead::afterInstall) lists = fetchStatus();
  auto& [skills, checklist] = lists;
  installLock->unlock();

  stages.enter(InstallStage::Done);
  stages.say("信箱核心 v" + reply.version + " 安装完成！");

  return InstallOutcome{reply.version,          reply.status,      reply.cliPath,
                        std::move(baseAppPath), std::move(skills), std::move(checklist),
                        std::move(reply.warnings)};
}

InstallOutcome InstallerCore::installMailbox(bool installBase, const InstallObserver& observer, StatusRead status) {
  // The stage running when an error leaves tells the error where it failed,
  // when its own site did not.
  std::optional<InstallStage> running;
  InstallObserver watched = observer;
  watched.stage = [&](InstallStage s) {
    running = s;
    if (observer.stage) observer.stage(s);
  };
  try {
    return runInstallStages(installBase, watched, status);
  } catch (InstallerError& e) {
    if (!e.stage() && running) e.setStage(failureStepOf(*running));
    // The sentence is the front end's to show; the raw detail goes to the log,
    // without the line ends that close it.
    std::string detail = e.detail();
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
    if (!detail.empty() && observer.log) observer.log("详细信息：" + detail);
    throw;
  }
}

}  // namespace ombrel
