// Base-application provisioning: the pinned disk image from the mirror list,
// then a verified install from the mounted image through a staging directory.
#include "pipeline/base_app.h"
#include "core/plist_util.h"

#include "core/curl_api.h"
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <ctime>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/constants.h"
#include "core/elapsed.h"
#include "core/fetch.h"
#include "core/fs_util.h"
#include "pipeline/installer_core.h"
#include "core/install_lock.h"
#include "core/installer_error.h"
#include "core/probes.h"
#include "core/process_runner.h"
#include "core/sha256.h"
#include "diagnostics/installer_diagnostics.h"
#include "pipeline/raise.h"

namespace ombrel {

std::optional<std::string> parseHdiutilMountPoint(std::string_view bytes) {
  const std::optional<PlistValue> root = readPlist(bytes);
  if (!root || !root->isDict()) return std::nullopt;
  const PlistValue* entities = root->get("system-entities");
  if (!entities || !entities->isArray()) return std::nullopt;
  // The list must hold dictionaries only; anything else makes the output unusable.
  for (const PlistValue& e : entities->items)
    if (!e.isDict()) return std::nullopt;
  for (const PlistValue& e : entities->items) {
    const std::optional<std::string> value = plistDictString(e, "mount-point");
    if (value && !value->empty()) return value;
  }
  return std::nullopt;
}

int renameNoReplace(const std::string& from, const std::string& to) {
#if defined(__linux__) && defined(RENAME_NOREPLACE)
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // Only a file system without the flag falls back to the checked rename below.
  if (errno != EINVAL && errno != ENOSYS) return errno;
#elif defined(__APPLE__) && defined(RENAME_EXCL)
  if (::renamex_np(from.c_str(), to.c_str(), RENAME_EXCL) == 0) return 0;
  if (errno != ENOTSUP && errno != EINVAL) return errno;
#endif
  // rename(2) would silently replace an empty directory or a file: look first.
  struct stat st;
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  if (::rename(from.c_str(), to.c_str()) == 0) return 0;
  return errno;
}

namespace {

bool formsUrl(const std::string& text) {
  CURLU* u = curlApi().url();
  if (!u) return false;
  const bool ok = curlApi().url_set(u, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK;
  curlApi().url_cleanup(u);
  return ok;
}

bool lexists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// An open descriptor, closed on every exit.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

constexpr const char* kWorkDirPrefix = "qzk-base";
// The staging folder of the copied bundle, in the Applications folder.
constexpr const char* kStagePrefix = ".qzk-base-stage";
// The install's own lock file in the cache directory (install_mailbox.cpp).
constexpr const char* kInstallLockName = "install.lock";

// A partial image older than this is not resumed: a mirror may have been
// fixed (or replaced) since.
constexpr std::int64_t kPartialMaxAgeSeconds = 24 * 60 * 60;

// Where one attempt writes the image: the private partial file in the cache
// directory when it can be used (so an interrupted download resumes), else
// the image file in the work directory.
struct ImageFile {
  Fd fd;
  std::string path;
  bool partial = false;
  std::int64_t offset = 0;  // bytes already in the file

  bool truncate() {
    if (::ftruncate(fd.get(), 0) != 0 || ::lseek(fd.get(), 0, SEEK_SET) != 0) return false;
    offset = 0;
    return true;
  }
  void discard() {
    fd.reset();
    if (partial) ::unlink(path.c_str());
  }
};

std::string partialImagePath(const std::string& cacheDir, const std::string& sha256) {
  return joinPath(cacheDir, "base-image-" + sha256 + ".partial");
}

// The pinned image's partial file, opened to resume: never followed if a
// link; only our own regular file with a single name; locked so a second
// download at the same time writes elsewhere. Nothing when it cannot be used.
std::optional<ImageFile> openPartialImage(const std::string& cacheDir, const std::string& sha256,
                                          std::int64_t size) {
  if (!InstallerDiagnostics::ensureVerifiedPrivateDir(cacheDir)) return std::nullopt;
  ImageFile f;
  f.path = partialImagePath(cacheDir, sha256);
  f.partial = true;
  // O_NONBLOCK: a FIFO under this name must not hold the open.
  f.fd = Fd(::open(f.path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
  if (f.fd.get() < 0) return std::nullopt;
  struct stat st;
  if (::fstat(f.fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid() || st.st_nlink != 1)
    return std::nullopt;
  if (::flock(f.fd.get(), LOCK_EX | LOCK_NB) != 0) return std::nullopt;
  const int flags = ::fcntl(f.fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(f.fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::nullopt;
  (void)::fchmod(f.fd.get(), 0600);
  f.offset = static_cast<std::int64_t>(st.st_size);
  const std::int64_t age = static_cast<std::int64_t>(::time(nullptr)) - static_cast<std::int64_t>(st.st_mtime);
  if (f.offset > size || age > kPartialMaxAgeSeconds) {
    if (!f.truncate()) return std::nullopt;
  }
  if (::lseek(f.fd.get(), f.offset, SEEK_SET) != f.offset) return std::nullopt;
  return f;
}

std::optional<ImageFile> openWorkImage(const std::string& imagePath) {
  ImageFile f;
  f.path = imagePath;
  f.fd = Fd(::open(imagePath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (f.fd.get() < 0) return std::nullopt;
  return f;
}

bool writeAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w == 0) errno = EIO;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Feeds the first `n` bytes of `fd` to `hash`, leaving the offset at `n`.
bool hashPrefix(int fd, std::int64_t n, Sha256Stream& hash) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return false;
  std::vector<char> buf(1 << 20);
  for (std::int64_t left = n; left > 0;) {
    const ssize_t got = ::read(fd, buf.data(), static_cast<size_t>(std::min<std::int64_t>(left, buf.size())));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    hash.update(std::string_view(buf.data(), static_cast<size_t>(got)));
    left -= got;
  }
  return ::lseek(fd, n, SEEK_SET) == n;
}

bool isDiskFull(int err) { return err == ENOSPC || err == EDQUOT; }

// SHA-256 on a thread of its own, fed through a bounded queue of buffers, so
// that hashing overlaps receiving and writing instead of following each
// chunk. The feeder copies into a free buffer (the transfer's own is reused
// at once) and waits when all of them are queued; memory stays at
// kBuffers * kBufferBytes however large the image.
class HashWorker {
 public:
  // Room for every buffer up front: the pool never moves while the worker reads one.
  explicit HashWorker(Sha256Stream& hash) : hash_(hash) { pool_.reserve(kBuffers); }
  ~HashWorker() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  HashWorker(const HashWorker&) = delete;
  HashWorker& operator=(const HashWorker&) = delete;

  void add(const char* data, std::size_t n) {
    while (n > 0) {
      if (cur_ < 0) cur_ = takeFree();
      std::vector<char>& buf = pool_[static_cast<size_t>(cur_)];
      const std::size_t k = std::min(n, kBufferBytes - curLen_);
      std::memcpy(buf.data() + curLen_, data, k);
      curLen_ += k;
      data += k;
      n -= k;
      if (curLen_ == kBufferBytes) submit();
    }
  }

  // Every byte added so far is in the digest once this returns.
  void drain() {
    if (cur_ >= 0 && curLen_ > 0) submit();
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return queue_.empty() && !busy_; });
  }

 private:
  static constexpr std::size_t kBufferBytes = std::size_t{1} << 20;
  static constexpr std::size_t kBuffers = 8;

  int takeFree() {
    std::unique_lock<std::mutex> lock(mu_);
    if (free_.empty() && pool_.size() < kBuffers) {
      pool_.emplace_back(kBufferBytes);
      return static_cast<int>(pool_.size() - 1);
    }
    cv_.wait(lock, [&] { return !free_.empty(); });
    const int i = free_.back();
    free_.pop_back();
    return i;
  }

  void submit() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      queue_.emplace_back(cur_, curLen_);
      if (!thread_.joinable()) thread_ = std::thread([this] { work(); });
    }
    cv_.notify_all();
    cur_ = -1;
    curLen_ = 0;
  }

  void work() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      const auto [i, len] = queue_.front();
      queue_.pop_front();
      busy_ = true;
      lock.unlock();
      hash_.update(std::string_view(pool_[static_cast<size_t>(i)].data(), len));
      lock.lock();
      busy_ = false;
      free_.push_back(i);
      cv_.notify_all();
    }
  }

  Sha256Stream& hash_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::vector<char>> pool_;  // made as needed, at most kBuffers
  std::vector<int> free_;
  std::deque<std::pair<int, std::size_t>> queue_;
  bool busy_ = false;
  bool stopping_ = false;
  int cur_ = -1;  // the buffer being filled, owned by the feeder
  std::size_t curLen_ = 0;
  std::thread thread_;
};

// "bytes FIRST-LAST/TOTAL" naming exactly the rest of the pinned image.
bool contentRangeIsTheRest(const HttpResponse& r, std::int64_t offset, std::int64_t size) {
  for (const auto& [name, value] : r.headers) {
    if (strcasecmp(name.c_str(), "Content-Range") != 0) continue;
    const std::string want = "bytes " + std::to_string(offset) + "-" + std::to_string(size - 1) + "/" +
                             std::to_string(size);
    return value == want;
  }
  return false;
}

// The answer's body streamed into the image file, counted and hashed as it
// arrives, so nothing of the image is held in memory. A 206 continues the
// partial file (its bytes hashed first); a 200 starts it over.
class ImageSink final : public BodySink {
 public:
  ImageSink(ImageFile& file, std::int64_t size, std::int64_t cap) : file_(file), size_(size), cap_(cap) {}

  bool begin(const HttpResponse& r, std::int64_t announced) override {
    if (r.status == 200) return file_.offset == 0 || restart();
    if (r.status == 206 && file_.offset > 0) {
      if (!contentRangeIsTheRest(r, file_.offset, size_)) {
        rangeRefused_ = true;
        return false;
      }
      // The cap is on the image, so the bytes kept from before count.
      if (announced >= 0 && file_.offset + announced > cap_) {
        overCap_ = true;
        return false;
      }
      return hashExisting();
    }
    return false;  // judged by its status: nothing of it is read
  }

  bool write(const char* data, std::size_t n) override {
    if (length() + static_cast<std::int64_t>(n) > cap_) {
      overCap_ = true;
      return false;
    }
    if (!writeAll(file_.fd.get(), data, n)) {
      writeErrno_ = errno;
      return false;
    }
    hasher_.add(data, n);
    written_ += static_cast<std::int64_t>(n);
    return true;
  }

  std::int64_t length() const { return file_.offset + written_; }
  bool rangeRefused() const { return rangeRefused_; }
  bool overCap() const { return overCap_; }
  int writeErrno() const { return writeErrno_; }
  std::string digest() {
    hasher_.drain();
    return hash_.finishHex();
  }

  bool restart() {
    hasher_.drain();
    hash_.reset();
    written_ = 0;
    return file_.truncate();
  }

 private:
  bool hashExisting() {
    hasher_.drain();
    return hashPrefix(file_.fd.get(), file_.offset, hash_);
  }

  ImageFile& file_;
  const std::int64_t size_;
  const std::int64_t cap_;
  Sha256Stream hash_;
  HashWorker hasher_{hash_};  // after hash_: stopped before it goes
  std::int64_t written_ = 0;
  bool rangeRefused_ = false;
  bool overCap_ = false;
  int writeErrno_ = 0;
};

// Where the verified image is mounted from: the work directory's image path
// when the partial file can be moved there; where that fails (the cache and
// the temporary directory on different file systems), the final name beside
// the partial file, so that a failure later on keeps it for the next run. No
// copy: a second full image may not fit, and a copy that fails loses nothing
// only if it is never made.
std::string placeImage(ImageFile& file, const std::string& imagePath, const std::string& keptPath) {
  if (!file.partial) return imagePath;
  if (::rename(file.path.c_str(), imagePath.c_str()) == 0) return imagePath;
  if (::rename(file.path.c_str(), keptPath.c_str()) == 0) return keptPath;
  return file.path;
}

// Everything one call creates outside the final bundle. Released in reverse
// order of creation on every exit, success or failure; each step only when its
// resource exists. Failures while releasing never fail the install; a tree
// that could not be removed completely is said on the log.
class BaseAppResources {
 public:
  BaseAppResources(const InstallerConfig& cfg, const LogFn& log) : cfg_(cfg), log_(log) {}
  ~BaseAppResources() { release(); }
  BaseAppResources(const BaseAppResources&) = delete;
  BaseAppResources& operator=(const BaseAppResources&) = delete;

  // Held by a lease while the call runs: the front ends' signal handling
  // removes it with the install's, and a later run's sweep takes it when a
  // killed run left it.
  std::optional<WorkDirLease> work;
  std::string mountPoint;  // set once an attach has answered with one
  std::optional<WorkDirLease> staging;  // beside the target, held like the work folder

  const std::string& workDir() const { return work->path(); }

  void release() noexcept {
    if (staging) {
      sayLeftBehind(staging->remove());
      staging.reset();
    }
    if (!mountPoint.empty()) {
      detach(mountPoint);
      mountPoint.clear();
    }
    if (work) {
      sayLeftBehind(work->remove());
      work.reset();
    }
  }

 private:
  void sayLeftBehind(const TreeRemovalReport& report) const noexcept {
    if (report.complete() || !log_) return;
    try {
      log_("未能完全删除临时目录：" + report.describe());
    } catch (...) {
    }
  }
  void detach(const std::string& mp) noexcept {
    RunOptions opts;
    bool detached = false;
    try {
      opts.env = defaultEnv(cfg_);
      detached = runProcess(cfg_.hdiutil, {"detach", mp}, opts).status == 0;
    } catch (...) {
    }
    if (detached) return;
    try {
      (void)runProcess(cfg_.hdiutil, {"detach", "-force", mp}, opts);
    } catch (...) {
    }
  }

  const InstallerConfig& cfg_;
  const LogFn& log_;
};

// The stages of one base install, in order: mirror download and verification,
// mount, staging, signature check, move. Each records its own events and
// throws the message the user sees.
class BaseAppInstall {
 public:
  BaseAppInstall(const InstallerConfig& cfg, InstallerDiagnostics& diagnostics,
                 const InstallObserver& observer)
      : cfg_(cfg), diagnostics_(diagnostics), observer_(observer), res_(cfg, observer.log) {
    toolOpts_.env = defaultEnv(cfg_);
  }

  std::string run() {
    sweepStaleWorkDirsOfKilledRuns();
    res_.work.emplace(cfg_, kWorkDirPrefix);
    const std::string image = downloadVerifiedImage();
    const std::string sourceBundle = mount(image);
    const Target target = chooseTarget();
    const std::string stagedBundle = stage(sourceBundle, target.dir);
    checkSignature(stagedBundle);
    moveIntoPlace(stagedBundle, target.path);
    res_.release();
    if (accepted_ == keptImagePath()) ::unlink(accepted_.c_str());
    return target.path;
  }

 private:
  void say(const std::string& line) const {
    if (observer_.log) observer_.log(line);
  }
  // Under the install lock, as the install sweeps its own; when another
  // install holds it, that one (or a later run) sweeps.
  void sweepStaleWorkDirsOfKilledRuns() const noexcept {
    try {
      const std::string dir = InstallerDiagnostics::defaultCacheDir(cfg_.homeDir);
      if (!InstallerDiagnostics::ensureVerifiedPrivateDir(dir)) return;
      FileLock lock(joinPath(dir, kInstallLockName));
      if (lock.tryLock()) sweepBaseAppDebris(cfg_);
    } catch (...) {
    }
  }
  // A failure of the install step itself: its event and its error, one code.
  [[noreturn]] void installError(DiagErrorCode code, std::vector<std::string> params = {}, std::string detail = {}) {
    recordAndThrow(diagnostics_, DiagStep::baseInstall, DiagSource::local, code, std::move(params), std::move(detail));
  }
  [[noreturn]] void conflict(const std::string& targetPath) { installError(DiagErrorCode::baseTargetConflict, {targetPath}); }

  // What one attempt came to: the image accepted (at accepted_), the next
  // mirror, or this mirror once more from the start (the local partial file
  // was damaged and is gone).
  enum class Attempt { accepted, next, again };

  // An image kept by an earlier run, else each mirror in turn until one
  // answers the pinned size and SHA-256; answers the path to mount.
  std::string downloadVerifiedImage() {
    if (useKeptImage()) return accepted_;
    // The image may fill the cache's file system: the log's reserve is made
    // first, so the failure still reaches the disk.
    diagnostics_.keepLogReserve();
        const std::string imagePath = joinPath(res_.workDir(), InstallerConstants::baseAppFilename());
    const std::vector<std::string> mirrors = cfg_.baseAppMirrors();
    for (size_t i = 0; i < mirrors.size(); ++i) {
      const DiagSource source = i == 0 ? DiagSource::cdn : DiagSource::github;
      Attempt a = tryMirror(mirrors[i], source, imagePath);
      if (a == Attempt::again) a = tryMirror(mirrors[i], source, imagePath);
      if (a == Attempt::accepted) return accepted_;
    }
    res_.release();
    // The message names what went wrong at each mirror: a network failure or
    // a wrong size is not blamed on the digest.
    recordAndThrow(diagnostics_, DiagStep::baseDownload, DiagSource::local,
                   {.errorCode = DiagErrorCode::baseAllMirrorsFailed},
                   onlyDigestFailed_ ? InstallerError(DiagErrorCode::baseAllMirrorsFailed)
                                     : InstallerError(ProductError::baseMirrorsFailed, {joinCauses()}));
  }

  // Why the mirror at `source` gave no image, for the final message.
  void failedBecause(DiagSource source, const std::string& cause, bool digest = false) {
    causes_.push_back(std::string(source == DiagSource::cdn ? "主镜像" : "备用镜像") + "：" + cause);
    if (!digest) onlyDigestFailed_ = false;
  }
  std::string joinCauses() const {
    std::string out;
    for (const std::string& c : causes_) out += (out.empty() ? "" : "；") + c;
    return out;
  }
  // "下载超时（已接收 X / Y MiB）"
  std::string timeoutText(std::int64_t received) const {
    char text[128];
    std::snprintf(text, sizeof text, "下载超时（已接收 %.1f / %.1f MiB）", static_cast<double>(received) / (1 << 20),
                  static_cast<double>(cfg_.baseAppSize) / (1 << 20));
    return text;
  }

  std::string cacheDir() const { return diagnostics_.cacheDir(); }
  std::string keptImagePath() const { return joinPath(cacheDir(), InstallerConstants::baseAppFilename()); }

  // A verified image an earlier run could not place (under its final name in
  // the cache directory), or a partial file that is already complete: used
  // without a download once its digest matches again. A damaged one goes.
  bool useKeptImage() {
    if (!InstallerDiagnostics::ensureVerifiedPrivateDir(cacheDir())) return false;
    const std::string kept = keptImagePath();
    const std::string partial = partialImagePath(cacheDir(), cfg_.baseAppSha256);
    for (const std::string& path : {kept, partial}) {
      const auto start = SteadyClock::now();
      Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
      struct stat st;
      if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid() ||
          st.st_nlink != 1 || st.st_size != cfg_.baseAppSize)
        continue;  // absent, foreign, or a partial file still to be resumed
      if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // another download's
      Sha256Stream hash;
      const bool readable = hashPrefix(fd.get(), cfg_.baseAppSize, hash);
      DiagFields f;
      f.bytesDownloaded = cfg_.baseAppSize;
      f.expectedBytes = cfg_.baseAppSize;
      f.durationMs = elapsedMs(start);
      if (!readable || hash.finishHex() != cfg_.baseAppSha256) {
        ::unlink(path.c_str());
        f.errorCode = DiagErrorCode::baseSha256Mismatch;
        f.sha256Matched = false;
        diagnostics_.record(DiagStep::baseVerify, DiagStatus::fallback, DiagSource::local, f);
        say("本地保存的开源底座 DMG 已损坏，已删除并重新下载...");
        continue;
      }
      if (path != kept && ::rename(path.c_str(), kept.c_str()) != 0) continue;
      f.sha256Matched = true;
      diagnostics_.record(DiagStep::baseVerify, DiagStatus::ok, DiagSource::local, f);
      say("正在使用本地已下载的开源底座 DMG：" + kept);
      say("开源底座 DMG SHA-256 校验通过。");
      accepted_ = kept;
      return true;
    }
    return false;
  }

  HttpRequest imageRequest(const std::string& url) const {
    HttpRequest req;
    req.url = url;
    req.method = "GET";
    req.headers = {{"User-Agent", InstallerConstants::userAgent()}};
    req.timeoutSeconds = 60;
    // A real image at a slow but steady rate must not be cut: the whole
    // transfer may take as long as the floor rate needs. The idle bound
    // still ends a mirror that sends nothing.
    const double floorRate = cfg_.baseImageFloorBytesPerSecond;
    req.transferTimeoutSeconds =
        floorRate > 0 ? std::max(cfg_.transferTimeoutSeconds, static_cast<double>(cfg_.baseAppSize) / floorRate)
                      : cfg_.transferTimeoutSeconds;
    return req;
  }

  // Small pins keep the in-memory cap (a longer body up to it is a size
  // mismatch); a larger image is refused as soon as its count passes its size.
  std::int64_t cap() const { return std::max<std::int64_t>(InstallerConstants::maxBaseImageBytes, cfg_.baseAppSize); }

  // One mirror: the image fetched (resumed where the partial file holds
  // bytes), then checked; accepted_ names it when it passes.
  Attempt tryMirror(const std::string& url, DiagSource source, const std::string& imagePath) {
    const auto start = SteadyClock::now();
    ::unlink(imagePath.c_str());
    say(std::string("正在下载开源底座 Ombrel VM Manager v") + InstallerConstants::baseAppVersion() + "...");
    if (!formsUrl(url)) {
      failedBecause(source, "地址无效");
      return Attempt::next;
    }

    std::optional<ImageFile> file = openPartialImage(cacheDir(), cfg_.baseAppSha256, cfg_.baseAppSize);
    if (!file) file = openWorkImage(imagePath);
    if (!file) {
      networkFailure(source, start, "无法创建开源底座 DMG 下载文件，切换备用镜像...", "无法创建下载文件");
      return Attempt::next;
    }
    std::optional<ImageSink> sink;
    const std::optional<HttpResponse> resp = fetchImage(*file, sink, url, source, start);
    if (!resp) return Attempt::next;
    return verify(*file, *sink, *resp, {source, elapsedMs(start)}, imagePath);
  }

  // Fetches into `file`: the rest when it holds bytes, and from the start when
  // the mirror refuses the range. Nothing when the fetch failed (recorded and
  // said here); a full disk or a cancellation ends the whole call.
  std::optional<HttpResponse> fetchImage(ImageFile& file, std::optional<ImageSink>& sink, const std::string& url,
                                         DiagSource source, SteadyClock::time_point start) {
    const auto progress = [&](std::int64_t received, std::int64_t) {
      if (observer_.bytes) observer_.bytes(file.offset + received, cfg_.baseAppSize);
    };
    try {
      for (bool ranged = file.offset > 0;; ranged = false) {
        HttpRequest attempt = imageRequest(url);
        if (ranged) attempt.headers.emplace_back("Range", "bytes=" + std::to_string(file.offset) + "-");
        sink.emplace(file, cfg_.baseAppSize, cap());
        HttpResponse resp = fetchInto(cfg_, attempt, /*noRedirect=*/false, cap(), *sink, progress);
        if (sink->overCap())
          throw ResponseTooLargeError(ProductError::responseTooLarge, {std::to_string(cap())});
        if (ranged && (sink->rangeRefused() || resp.status == 416)) {
          if (!sink->restart())
            throwFileSystemError(std::system_error(errno, std::generic_category(), "cannot reset: " + file.path),
                                 file.path, cacheDir(), DiagStep::baseDownload);
          continue;
        }
        return resp;
      }
    } catch (const CancelledError&) {
      throw;  // what arrived stays in the partial file for the next run
    } catch (const std::exception& e) {
      const bool over = dynamic_cast<const ResponseTooLargeError*>(&e) || (sink && sink->overCap());
      const std::int64_t have = sink ? sink->length() : file.offset;
      if (sink && isDiskFull(sink->writeErrno())) diskFull(file, have, start);
      // What arrived is kept for the next attempt unless it is no use:
      // nothing, all of it, or more than the image.
      if (!file.partial || over || have <= 0 || have >= cfg_.baseAppSize) file.discard();
      if (over) {
        const std::string cause = "内容过长（超过 " + std::to_string(cap()) + " 字节）";
        networkFailure(source, start, "镜像返回" + cause + "，自动切换备用镜像...", cause);
      } else if (dynamic_cast<const FetchTimeoutError*>(&e)) {
        const std::string cause = timeoutText(have);
        networkFailure(source, start, cause + "，切换备用镜像...", cause);
      } else {
        networkFailure(source, start, "当前镜像不可达，切换备用镜像...", "网络错误");
      }
      return std::nullopt;
    }
  }

  // The fetch layer's own text never reaches the user here: `line` says what
  // happened (unreachable, timed out, too long).
  void networkFailure(DiagSource source, SteadyClock::time_point start, const std::string& line,
                      const std::string& cause) {
    DiagFields f;
    f.errorCode = DiagErrorCode::baseNetworkError;
    f.expectedBytes = cfg_.baseAppSize;
    f.durationMs = elapsedMs(start);
    diagnostics_.record(DiagStep::baseDownload, DiagStatus::fallback, source, f);
    say(line);
    failedBecause(source, cause);
  }

  // No mirror can help while the disk is full: the call ends, and what
  // arrived stays in the partial file for a run after space is freed.
  [[noreturn]] void diskFull(const ImageFile& file, std::int64_t have, SteadyClock::time_point start) {
    recordAndThrow(diagnostics_, DiagStep::baseDownload, DiagSource::local,
                   {.errorCode = DiagErrorCode::ioError,
                    .bytesDownloaded = have,
                    .expectedBytes = cfg_.baseAppSize,
                    .durationMs = elapsedMs(start)},
                   InstallerError(ProductError::diskFull, {file.partial ? cacheDir() : cfg_.tmpDir}));
  }

  struct Verdict {
    DiagSource source;
    std::int64_t ms;
  };

  // Status, size, then digest; a verified image is placed for the mount.
  Attempt verify(ImageFile& file, ImageSink& sink, const HttpResponse& resp, Verdict v,
                 const std::string& imagePath) {
    const bool resumed = resp.status == 206 && file.offset > 0;
    if (resp.status != 200 && !resumed) {
      if (!file.partial || file.offset == 0) file.discard();
      DiagFields f;
      f.httpStatus = resp.status;
      f.errorCode = DiagErrorCode::baseHttpError;
      f.expectedBytes = cfg_.baseAppSize;
      f.durationMs = v.ms;
      diagnostics_.record(DiagStep::baseDownload, DiagStatus::fallback, v.source, f);
      failedBecause(v.source, "HTTP " + std::to_string(resp.status));
      return Attempt::next;
    }
    const std::int64_t length = sink.length();
    // Size first: a wrong-sized body costs no digest verdict.
    if (length != cfg_.baseAppSize) {
      refuse(file, resp, v, DiagErrorCode::baseSizeMismatch, length, cfg_.baseAppSize);
      say("镜像返回字节数不符（" + std::to_string(length) + "），自动切换备用镜像...");
      failedBecause(v.source, "字节数不符（" + std::to_string(length) + "）");
      return Attempt::next;
    }
    if (sink.digest() != cfg_.baseAppSha256) {
      if (resumed) {
        // The bytes kept from before, not the mirror's, are the suspects:
        // the same mirror is asked once more for the whole image.
        refuse(file, resp, {DiagSource::local, v.ms}, DiagErrorCode::baseSha256Mismatch, length, length);
        say("本地未完成的开源底座 DMG 已损坏，已删除并从头重新下载...");
        return Attempt::again;
      }
      refuse(file, resp, v, DiagErrorCode::baseSha256Mismatch, length, length);
      say("镜像返回 SHA-256 不匹配，自动切换备用镜像...");
      failedBecause(v.source, "SHA-256 不匹配", /*digest=*/true);
      return Attempt::next;
    }
    accepted_ = placeImage(file, imagePath, keptImagePath());
    file.fd.reset();
    DiagFields f;
    f.httpStatus = resp.status;
    f.bytesDownloaded = length;
    f.expectedBytes = length;
    f.durationMs = v.ms;
    f.sha256Matched = true;
    diagnostics_.record(DiagStep::baseVerify, DiagStatus::ok, v.source, f);
    say("开源底座 DMG SHA-256 校验通过。");
    return Attempt::accepted;
  }

  // A body that fails verification is dropped.
  void refuse(ImageFile& file, const HttpResponse& resp, Verdict v, DiagErrorCode code, std::int64_t length,
              std::int64_t expected) {
    file.discard();
    DiagFields f;
    f.httpStatus = resp.status;
    f.errorCode = code;
    f.bytesDownloaded = length;
    f.expectedBytes = expected;
    f.durationMs = v.ms;
    f.sha256Matched = false;
    diagnostics_.record(DiagStep::baseVerify, DiagStatus::fallback, v.source, f);
  }

  // Attaches the image read-only; answers the bundle inside it.
  std::string mount(const std::string& imagePath) {
    const std::string mountDir = joinPath(res_.workDir(), "mnt");
    {
      std::error_code ec;
      std::filesystem::create_directories(mountDir, ec);
      if (ec) throw std::system_error(ec, "cannot create directory: " + mountDir);
      ::chmod(mountDir.c_str(), 0700);
    }

    const ProcessResult attach = runStep(
        diagnostics_, DiagStep::baseInstall, DiagSource::local, cfg_.hdiutil,
        {"attach", "-nobrowse", "-readonly", "-noautoopen", "-owners", "off", "-plist", "-mountrandom",
         mountDir, imagePath},
        toolOpts_);
    if (attach.status != 0)
      installError(DiagErrorCode::baseDmgAttachFailed, {isValidUtf8(attach.err) ? attach.err : "attach failed"}, attach.err);
    auto mountPoint = parseHdiutilMountPoint(attach.out);
    if (!mountPoint)
      recordAndThrow(diagnostics_, DiagStep::baseInstall, DiagSource::local,
                     {.errorCode = DiagErrorCode::baseDmgAttachFailed},
                     InstallerError(ProductError::dmgNoMountPoint, {}, attach.out));
    res_.mountPoint = *mountPoint;  // detached on every exit from here on

    const std::string sourceBundle = joinPath(*mountPoint, InstallerConstants::baseAppBundleName);
    struct stat st;
    if (::lstat(sourceBundle.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) installError(DiagErrorCode::baseDmgInvalid);
    return sourceBundle;
  }

  struct Target {
    std::string dir;   // the Applications folder
    std::string path;  // the bundle in it
  };

  // The system Applications folder when writable, else the user's; anything
  // already at the target is foreign (a recognised install was found before).
  Target chooseTarget() {
    std::string targetDir;
    struct stat st;
    const std::string& sys = cfg_.systemApplicationsDir;
    if (::lstat(sys.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ::access(sys.c_str(), W_OK) == 0) {
      targetDir = sys;
    } else {
      targetDir = joinPath(cfg_.homeDir, "Applications");
      std::error_code ec;
      std::filesystem::create_directories(targetDir, ec);
      if (ec) throw std::system_error(ec, "cannot create directory: " + targetDir);
    }
    const std::string targetPath = joinPath(targetDir, InstallerConstants::baseAppBundleName);
    if (lexists(targetPath)) conflict(targetPath);
    return {targetDir, targetPath};
  }

  // Copies the bundle into a private staging folder beside the target.
  std::string stage(const std::string& sourceBundle, const std::string& targetDir) {
    // Removed with its contents on every exit from here on; a killed run's
    // is swept by a later install.
    const std::string staging = res_.staging.emplace(targetDir, kStagePrefix).path();
    const std::string stagedBundle = joinPath(staging, InstallerConstants::baseAppBundleName);

    const ProcessResult copy =
        runStep(diagnostics_, DiagStep::baseInstall, DiagSource::local, cfg_.ditto, {sourceBundle, stagedBundle}, toolOpts_);
    if (copy.status != 0)
      installError(DiagErrorCode::baseCopyFailed, {isValidUtf8(copy.err) ? copy.err : std::string()}, copy.err);
    return stagedBundle;
  }

  // The staged copy's code signature, then its bundle identifier.
  void checkSignature(const std::string& stagedBundle) {
    const ProcessResult sign =
        runStep(diagnostics_, DiagStep::baseInstall, DiagSource::local, cfg_.codesign,
                {"--verify", "--deep", "--strict", stagedBundle}, toolOpts_);
    if (sign.status != 0) installError(DiagErrorCode::baseCodesignFailed, {}, sign.err);
    const auto bundleId =
        readPlistString(joinPath(stagedBundle, "Contents/Info.plist"), "CFBundleIdentifier");
    if (!bundleId || *bundleId != InstallerConstants::baseAppBundleId) installError(DiagErrorCode::baseBundleMismatch);
  }

  // An item that turned up at the target since the first look is never
  // replaced, and never reported as the installed application: the call fails
  // as for any other occupied target and the staged copy goes with the cleanup.
  void moveIntoPlace(const std::string& stagedBundle, const std::string& targetPath) {
    if (lexists(targetPath)) conflict(targetPath);
    if (int err = renameNoReplace(stagedBundle, targetPath); err != 0) {
      if (err == EEXIST || err == ENOTEMPTY) conflict(targetPath);
      throwErrno(err, "cannot move into place", targetPath);
    }
    diagnostics_.record(DiagStep::baseInstall, DiagStatus::ok, DiagSource::local);
    say("已安装开源底座至 " + targetPath);
  }

  const InstallerConfig& cfg_;
  InstallerDiagnostics& diagnostics_;
  const InstallObserver& observer_;
  BaseAppResources res_;
  RunOptions toolOpts_;
  std::string accepted_;  // the verified image
  std::vector<std::string> causes_;  // one per failed attempt
  bool onlyDigestFailed_ = true;
};

}  // namespace

void sweepBaseAppDebris(const InstallerConfig& cfg) noexcept {
  sweepStaleWorkDirs(cfg.tmpDir, kWorkDirPrefix);
  try {
    for (const std::string& apps : {cfg.systemApplicationsDir, joinPath(cfg.homeDir, "Applications")})
      sweepStaleWorkDirs(apps, kStagePrefix);
  } catch (...) {
  }
}

std::optional<std::string> InstallerCore::ensureBaseApp(const LogFn& log) {
  InstallObserver observer;
  observer.log = log;
  return ensureBaseApp(observer);
}

std::optional<std::string> InstallerCore::ensureBaseApp(const InstallObserver& observer) {
  const auto say = [&](const std::string& line) {
    if (observer.log) observer.log(line);
  };

  // Already installed: nothing to download.
  if (auto found = detectBaseApp(cfg_)) {
    diagnostics.record(DiagStep::baseDetect, DiagStatus::skip, DiagSource::local);
    say("已检测到开源底座：" + found->path + " (v" + found->version + ")，跳过重复安装。");
    return found->path;
  }

  if (!isAppleSilicon(cfg_)) {
    DiagFields f;
    f.errorCode = DiagErrorCode::archUnsupported;
    diagnostics.record(DiagStep::baseDetect, DiagStatus::error, DiagSource::local, f);
    say("当前 Mac 非 Apple Silicon (arm64)，跳过开源底座安装。");
    return std::nullopt;
  }

  return BaseAppInstall(cfg_, diagnostics, observer).run();
}

}  // namespace ombrel
