#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "core/fs_util.h"
#include "diagnostics/diag_names.h"
#include "diagnostics/diag_text.h"
#include "diagnostics/installer_diagnostics.h"
#include "diagnostics/log_lock.h"
#include "diagnostics/serial_queue.h"

namespace ombrel {

namespace {

bool isOwnRegularFile(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == ::getuid();
}

// The current log is written to, so a second name for its data is refused.
bool isPrivateRegularFile(const struct stat& st) { return isOwnRegularFile(st) && st.st_nlink == 1; }

// mkdir -p where every directory created gets 0700.
bool makeDirsPrivate(const std::string& dir) {
  if (dir.empty()) return false;
  std::string prefix;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    prefix = dir.substr(0, pos);
    if (prefix.empty() || prefix == "/") continue;
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st;
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

InstallerDiagnostics::InstallerDiagnostics(const InstallerConfig& cfg, std::string cacheDir)
    : cfg_(cfg),
      cacheDir_(diag::withoutTrailingSlashes(cacheDir.empty() ? defaultCacheDir(cfg.homeDir)
                                                              : std::move(cacheDir))),
      queue_(std::make_unique<SerialQueue>()) {}

InstallerDiagnostics::~InstallerDiagnostics() {
  // Drain the queue while memoryEvents_ and cacheDir_ still exist.
  queue_.reset();
}

std::string InstallerDiagnostics::defaultCacheDir(const std::string& homeDir) {
  return joinPath(homeDir, diag::kCacheDirInHome);
}

std::string InstallerDiagnostics::isoTimestampNow() {
  char buf[20];
  diag::formatTimestampNow(buf);
  return std::string(buf, sizeof buf);
}

void InstallerDiagnostics::record(DiagStep step, DiagStatus status, DiagSource source,
                                  const DiagFields& f) {
  // Only a fixed-size record is built here: no allocation on the caller's
  // thread in the steady state. The JSON forms are made on the queue.
  diag::EventRecord ev;
  diag::formatTimestampNow(ev.ts);
  ev.tsLen = sizeof ev.ts;
  ev.step = step;
  ev.status = status;
  ev.source = source;
  ev.errorCode = f.errorCode;
  ev.httpStatus = f.httpStatus;
  ev.bytesDownloaded = f.bytesDownloaded;
  ev.expectedBytes = f.expectedBytes;
  ev.durationMs = f.durationMs;
  ev.sha256Matched = f.sha256Matched;
  if (!diag::hasWireNames(ev)) return;  // a value outside the enumerations
  try {
    std::lock_guard<std::mutex> lk(pendingMu_);
    if (pending_.size() >= maxPendingEvents) {
      // Full: the newest events say most about what just went wrong, so the
      // oldest pending one gives way. The drain already queued takes the ring.
      pending_[pendingHead_] = ev;
      pendingHead_ = (pendingHead_ + 1) % pending_.size();
      ++pendingOverflow_;
      return;
    }
    pending_.push_back(ev);
    if (pending_.size() == 1) {
      // First event since the last drain took the batch: queue one drain.
      // Posting under the lock keeps "pending implies a queued drain" true
      // even when posting fails.
      try {
        queue_->async([this] { drainRecordedLocked(); });
      } catch (...) {
        pending_.pop_back();
        ++pendingOverflow_;  // noted by the next drain that runs
      }
    }
  } catch (...) {
    // Recording never fails the caller (allocation failure is the only way here).
  }
}

void InstallerDiagnostics::drainRecordedLocked() {
  std::size_t head;
  {
    std::lock_guard<std::mutex> lk(pendingMu_);
    draining_.swap(pending_);
    head = pendingHead_;
    pendingHead_ = 0;
    lost_.overflow += pendingOverflow_;
    pendingOverflow_ = 0;
  }
  // One turn of the cross-process lock for the whole batch.
  diag::LogLock lock;
  const std::size_t n = draining_.size();
  for (std::size_t i = 0; i < n; ++i) {
    const diag::EventRecord& ev = draining_[(head + i) % n];
    try {
      memoryEvents_.push_back(ev);
      while (memoryEvents_.size() > static_cast<std::size_t>(maxMemoryEvents))
        memoryEvents_.pop_front();
      appendEventToDiskLocked(ev, lock);
    } catch (...) {
    }
  }
  lock.release();
  // The two buffers trade places at every drain and keep their capacity,
  // which the ring bounds.
  draining_.clear();
}

void InstallerDiagnostics::flush() {
  queue_->sync([] {});
}

std::vector<nlohmann::json> InstallerDiagnostics::memoryEventsSnapshot() {
  std::vector<diag::EventRecord> copy;
  queue_->sync([&] { copy.assign(memoryEvents_.begin(), memoryEvents_.end()); });
  std::vector<nlohmann::json> out;
  out.reserve(copy.size());
  for (const auto& ev : copy) out.push_back(diag::toJson(ev));
  return out;
}

bool InstallerDiagnostics::ensureVerifiedPrivateDir(const std::string& given) {
  if (given.empty()) return false;
  const std::string dir = diag::withoutTrailingSlashes(given);
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) {
    if (!makeDirsPrivate(dir)) return false;
    if (::lstat(dir.c_str(), &st) != 0) return false;
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return false;
  (void)::chmod(dir.c_str(), 0700);
  return true;
}

void InstallerDiagnostics::appendEventToDiskLocked(const diag::EventRecord& event,
                                                   diag::LogLock& lock) {
  switch (tryAppendLocked(event, lock)) {
    case AppendOutcome::written:
      lost_ = {};  // the loss note went out with the event
      break;
    case AppendOutcome::lockTimedOut:
      ++lost_.lockTimeout;
      break;
    case AppendOutcome::failed:
      ++lost_.writeFailed;
      break;
  }
}

InstallerDiagnostics::AppendOutcome InstallerDiagnostics::tryAppendLocked(
    const diag::EventRecord& event, diag::LogLock& lock) {
  if (!ensureVerifiedPrivateDir(cacheDir_)) return AppendOutcome::failed;
  // Another process's check, rotation and append happen wholly before or
  // after ours: without this, two processes rotating at once discard a
  // whole generation.
  if (!lock.acquire(cacheDir_))
    return lock.timedOut() ? AppendOutcome::lockTimedOut : AppendOutcome::failed;
  const std::string logPath = joinPath(cacheDir_, diag::kLogFileName);

  struct stat st;
  if (::lstat(logPath.c_str(), &st) == 0) {
    if (!isPrivateRegularFile(st)) return AppendOutcome::failed;
    if (!rotateIfFullLocked(logPath, st.st_size)) return AppendOutcome::failed;
  }

  std::string& lines = lineBuf_;
  lines.clear();
  if (lost_.any()) {
    diag::appendCompactJson(diag::lossNote(lost_), lines);
    lines.push_back('\n');
  }
  diag::appendCompactJson(event, lines);
  lines.push_back('\n');

  // O_NOFOLLOW: a link swapped in after the lstat is not followed.
  // O_NONBLOCK: a FIFO swapped in cannot block the queue; fstat rejects it.
  // Read access: the last byte tells whether the log ends on a whole line.
  const int fd = ::open(logPath.c_str(),
                        O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return AppendOutcome::failed;
  struct stat fst;
  if (::fstat(fd, &fst) != 0 || !isPrivateRegularFile(fst)) {
    ::close(fd);
    return AppendOutcome::failed;
  }
  (void)::fchmod(fd, 0600);
  const bool whole = writeWholeLinesLocked(fd, fst.st_size, fst.st_dev, fst.st_ino, lines);
  ::close(fd);
  return whole ? AppendOutcome::written : AppendOutcome::failed;
}

bool InstallerDiagnostics::rotateIfFullLocked(const std::string& logPath, std::int64_t size) {
  if (size < maxLogBytes) return true;
  const std::string rotatedPath = joinPath(cacheDir_, diag::kRotatedLogFileName);
  struct stat rst;
  const bool present = ::lstat(rotatedPath.c_str(), &rst) == 0;
  bool rotated = false;
  // Unlinking our name of a hard-linked rotated file leaves the other name's
  // data alone. A link, a special file, a directory or another user's file
  // is not ours to remove: it stays, and so does the log.
  if (!present || isOwnRegularFile(rst)) {
    if (present) (void)::unlink(rotatedPath.c_str());
    rotated = ::rename(logPath.c_str(), rotatedPath.c_str()) == 0;
  }
  // Not rotated: rather than lose the events, the log grows past its limit,
  // as far as the two generations would have reached.
  return rotated || size < maxUnrotatedLogBytes;
}

bool InstallerDiagnostics::writeWholeLinesLocked(int fd, std::int64_t end, std::uint64_t dev,
                                                 std::uint64_t ino, std::string& lines) {
  // A log that does not end on a line feed holds a line cut short that could
  // not be taken back (or another writer's): ours starts on a line of its
  // own, so the reader loses only the cut one. Where our own last append
  // ended the file, the last byte is known.
  const bool endsAtOurs = lastEnd_.size == end && lastEnd_.dev == dev && lastEnd_.ino == ino;
  if (end > 0 && !endsAtOurs) {
    char last = '\n';
    if (::pread(fd, &last, 1, end - 1) == 1 && last != '\n') lines.insert(lines.begin(), '\n');
  }
  ssize_t n;
  do {
    n = ::write(fd, lines.data(), lines.size());
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(lines.size())) {
    lastEnd_ = {dev, ino, end + static_cast<std::int64_t>(lines.size())};
    return true;
  }
  // Part of the lines reached the file (a full disk): take it back. Should
  // that fail too, the check above starts the next append on a new line.
  if (n > 0) (void)!::ftruncate(fd, static_cast<off_t>(end));
  lastEnd_ = {};
  return false;
}

std::optional<nlohmann::json> InstallerDiagnostics::sanitizeEventDict(const nlohmann::json& event) {
  if (!event.is_object() || event.empty()) return std::nullopt;

  const auto member = [&](const char* key) -> const nlohmann::json* {
    auto it = event.find(key);
    return it == event.end() ? nullptr : &*it;
  };
  const auto vocab = [&](const char* key, const std::set<std::string>& allowed)
      -> std::optional<std::string> {
    const nlohmann::json* v = member(key);
    if (!v || !v->is_string()) return std::nullopt;
    const std::string& s = v->get_ref<const std::string&>();
    if (!allowed.count(s)) return std::nullopt;
    return s;
  };
  // Only JSON integers count as integers: a number with a fraction part (even
  // 200.0) and a Boolean are not; a number is never a Boolean. The recorder
  // writes none of these, so such a value marks a foreign or edited log.
  const auto integer = [&](const char* key) -> std::optional<std::int64_t> {
    const nlohmann::json* v = member(key);
    if (!v) return std::nullopt;
    if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
    if (v->is_number_unsigned()) {
      const auto u = v->get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
    }
    return std::nullopt;
  };
  const auto nonNegative = [&](const char* key) -> nlohmann::json {
    auto v = integer(key);
    return (v && *v >= 0) ? nlohmann::json(*v) : nlohmann::json(nullptr);
  };

  auto step = vocab("step", allowedSteps());
  auto status = vocab("status", allowedStatuses());
  auto source = vocab("source", allowedSources());
  if (!step || !status || !source) return std::nullopt;

  std::string ts;
  if (const nlohmann::json* v = member("ts"); v && v->is_string()) ts = v->get<std::string>();
  if (!diag::isWholeSecondUtcTimestamp(ts)) ts.clear();

  std::string errorCode = "none";
  if (const nlohmann::json* v = member("error_code"); v && v->is_string())
    errorCode = v->get<std::string>();
  if (!allowedErrorCodes().count(errorCode)) errorCode = "unknown";

  nlohmann::json http = nullptr;
  if (auto v = integer("http_status"); v && *v >= 100 && *v <= 599) http = *v;

  nlohmann::json sha = nullptr;
  if (const nlohmann::json* v = member("sha256_matched"); v && v->is_boolean()) sha = *v;

  nlohmann::json out = nlohmann::json::object();
  out["ts"] = std::move(ts);
  out["step"] = std::move(*step);
  out["status"] = std::move(*status);
  out["source"] = std::move(*source);
  out["http_status"] = std::move(http);
  out["error_code"] = std::move(errorCode);
  out["bytes_downloaded"] = nonNegative("bytes_downloaded");
  out["expected_bytes"] = nonNegative("expected_bytes");
  out["duration_ms"] = nonNegative("duration_ms");
  out["sha256_matched"] = std::move(sha);
  return out;
}

}  // namespace ombrel
