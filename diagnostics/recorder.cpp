#include <fcntl.h>
#include <sys/file.h>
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
  // What the log has not taken gets one more attempt, and the reserve after
  // that; then the queue drains while memoryEvents_ and cacheDir_ still exist.
  exiting_.store(true, std::memory_order_release);
  try {
    queue_->sync([this] { finalFlushLocked(); });
  } catch (...) {
  }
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
  const std::size_t n = draining_.size();
  for (std::size_t i = 0; i < n; ++i) {
    const diag::EventRecord& ev = draining_[(head + i) % n];
    try {
      memoryEvents_.push_back(ev);
      while (memoryEvents_.size() > static_cast<std::size_t>(maxMemoryEvents))
        memoryEvents_.pop_front();
      if (unwritten_.size() >= maxUnwrittenEvents) {
        unwritten_.pop_front();
        ++lost_.overflow;
      }
      unwritten_.push_back(ev);
    } catch (...) {
      ++lost_.overflow;
    }
  }
  // One turn of the cross-process lock for the whole batch.
  diag::LogLock lock;
  writeUnwrittenLocked(lock);
  lock.release();
  // The two buffers trade places at every drain and keep their capacity,
  // which the ring bounds.
  draining_.clear();
}

void InstallerDiagnostics::writeUnwrittenLocked(diag::LogLock& lock) {
  if (!reserveMerged_ && ensureVerifiedPrivateDir(cacheDir_)) {
    if (lock.acquire(cacheDir_, lockWaitSpent_ ? 0 : diag::kLogLockWaitMs, &exiting_)) mergeReserveLocked();
    else if (lock.timedOut()) lockWaitSpent_ = true;
  }
  while (!unwritten_.empty()) {
    const AppendOutcome outcome = tryAppendLocked(unwritten_.front(), lock);
    if (outcome != AppendOutcome::written) {
      lastFailure_ = outcome;
      return;
    }
    lost_ = {};  // the loss note went out with the event
    unwritten_.pop_front();
    // A log that takes events gets its reserve beside it (an unusable one
    // leaves the folder as it is).
    if (!reserveReady_) {
      try {
        ensureReserveLocked();
      } catch (...) {
      }
    }
  }
}

void InstallerDiagnostics::finalFlushLocked() noexcept {
  try {
    if (!unwritten_.empty()) {
      diag::LogLock lock;
      writeUnwrittenLocked(lock);
    }
    if (unwritten_.empty() && !lost_.any()) return;
    // Still not in the log: counted by what kept them out, then the note and
    // the newest of them go over the reserve.
    const auto left = static_cast<std::int64_t>(unwritten_.size());
    if (lastFailure_ == AppendOutcome::lockTimedOut) lost_.lockTimeout += left;
    else lost_.writeFailed += left;
    spendReserveLocked();
  } catch (...) {
  }
}

namespace {

// The reserve opened for an update: our own regular file with one name,
// locked against another process spending it at the same time. -1 otherwise.
int openReserve(const std::string& path, bool create) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (create ? O_CREAT | O_EXCL : 0), 0600);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !isPrivateRegularFile(st) || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool pwriteAll(int fd, const char* p, std::size_t n, off_t at) {
  while (n > 0) {
    const ssize_t w = ::pwrite(fd, p, n, at);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
    at += w;
  }
  return true;
}

// The lines at the start of a reserve that a run wrote over it (up to the
// first blank line), or nothing for an unused one.
std::string reserveLines(int fd) {
  std::string bytes(InstallerDiagnostics::logReserveBytes, '\n');
  const ssize_t n = ::pread(fd, bytes.data(), bytes.size(), 0);
  bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  const std::size_t end = bytes.find("\n\n");
  if (end != std::string::npos) bytes.resize(end + 1);
  if (!bytes.empty() && bytes.front() == '\n') bytes.clear();
  return bytes;
}

}  // namespace

void InstallerDiagnostics::ensureReserveLocked() {
  if (reserveReady_ || !ensureVerifiedPrivateDir(cacheDir_)) return;
  const std::string path = joinPath(cacheDir_, diag::kReserveFileName);
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    reserveReady_ = isPrivateRegularFile(st) && st.st_size >= static_cast<off_t>(logReserveBytes);
    return;
  }
  const int fd = openReserve(path, true);
  if (fd < 0) return;
  const std::string blank(logReserveBytes, '\n');
  reserveReady_ = pwriteAll(fd, blank.data(), blank.size(), 0);
  if (!reserveReady_) ::unlink(path.c_str());  // no room for it now: a later run makes it
  ::close(fd);
}

void InstallerDiagnostics::keepLogReserve() {
  try {
    queue_->async([this] {
      try {
        ensureReserveLocked();
      } catch (...) {
      }
    });
  } catch (...) {
  }
}

std::size_t InstallerDiagnostics::pendingCountForTesting() {
  std::lock_guard<std::mutex> lk(pendingMu_);
  return pending_.size();
}

void InstallerDiagnostics::spendReserveLocked() {
  if (!ensureVerifiedPrivateDir(cacheDir_)) return;
  const int fd = openReserve(joinPath(cacheDir_, diag::kReserveFileName), false);
  if (fd < 0) return;
  // After the lines another run left there: the note, then as many of the
  // newest events as fit, all within the space already allocated.
  const std::string before = reserveLines(fd);
  const std::size_t room = logReserveBytes > before.size() ? logReserveBytes - before.size() : 0;
  std::string events;
  std::size_t placed = 0;
  for (auto it = unwritten_.rbegin(); it != unwritten_.rend(); ++it) {
    std::string line;
    diag::appendCompactJson(*it, line);
    line.push_back('\n');
    // Room for the note (a line of the same form, a little longer) stays.
    if (events.size() + 2 * line.size() + 1 > room) break;
    events.insert(0, line);
    ++placed;
  }
  diag::LossCounts noted = lost_;
  std::string lines;
  diag::appendCompactJson(diag::lossNote(noted), lines);
  lines.push_back('\n');
  lines += events;
  if (lines.size() + 1 <= room && pwriteAll(fd, lines.data(), lines.size(), static_cast<off_t>(before.size()))) {
    lost_ = {};
    unwritten_.erase(unwritten_.end() - static_cast<std::ptrdiff_t>(placed), unwritten_.end());
  }
  ::close(fd);
}

void InstallerDiagnostics::mergeReserveLocked() {
  reserveMerged_ = true;
  const std::string path = joinPath(cacheDir_, diag::kReserveFileName);
  const int fd = openReserve(path, false);
  if (fd < 0) return;
  const std::string lines = reserveLines(fd);
  if (!lines.empty()) {
    const std::string logPath = joinPath(cacheDir_, diag::kLogFileName);
    const int log = ::open(logPath.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    struct stat st;
    if (log >= 0 && ::fstat(log, &st) == 0 && isPrivateRegularFile(st)) {
      std::string copy = lines;
      if (writeWholeLinesLocked(log, st.st_size, st.st_dev, st.st_ino, copy)) {
        const std::string blank(lines.size(), '\n');
        (void)pwriteAll(fd, blank.data(), blank.size(), 0);
      }
    }
    if (log >= 0) ::close(log);
  }
  ::close(fd);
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

InstallerDiagnostics::AppendOutcome InstallerDiagnostics::tryAppendLocked(
    const diag::EventRecord& event, diag::LogLock& lock) {
  if (!ensureVerifiedPrivateDir(cacheDir_)) return AppendOutcome::failed;
  // Another process's check, rotation and append happen wholly before or
  // after ours: without this, two processes rotating at once discard a
  // whole generation.
  // One bounded wait for the whole run: once another process kept its turn
  // past it, the lock is only tried.
  if (!lock.acquire(cacheDir_, lockWaitSpent_ ? 0 : diag::kLogLockWaitMs, &exiting_)) {
    if (lock.timedOut()) lockWaitSpent_ = true;
    return lock.timedOut() ? AppendOutcome::lockTimedOut : AppendOutcome::failed;
  }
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
