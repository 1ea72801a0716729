#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>

#include "core/fs_util.h"
#include "diagnostics/diag_text.h"
#include "diagnostics/installer_diagnostics.h"
#include "diagnostics/serial_queue.h"

namespace ombrel {

namespace {

constexpr const char* kLogName = "installer-diagnostics.jsonl";
constexpr const char* kRotatedName = "installer-diagnostics.jsonl.1";

bool isPrivateRegularFile(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == ::getuid() && st.st_nlink == 1;
}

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

nlohmann::json optionalInt(const std::optional<std::int64_t>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

}  // namespace

InstallerDiagnostics::InstallerDiagnostics(const InstallerConfig& cfg, std::string cacheDir)
    : cfg_(cfg),
      cacheDir_(cacheDir.empty() ? defaultCacheDir(cfg.homeDir) : std::move(cacheDir)),
      queue_(std::make_unique<SerialQueue>()) {}

InstallerDiagnostics::~InstallerDiagnostics() {
  // Drain the queue while memoryEvents_ and cacheDir_ still exist.
  queue_.reset();
}

std::string InstallerDiagnostics::defaultCacheDir(const std::string& homeDir) {
  return joinPath(homeDir, "Library/Caches/OmbrelVMManager-Mailbox");
}

std::string InstallerDiagnostics::isoTimestampNow() {
  // record() calls this on every caller's thread: format once per second.
  thread_local std::time_t cachedSecond = -1;
  thread_local char cached[21];
  const std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    const auto put = [](char* at, int value, int width) {
      for (int i = width - 1; i >= 0; --i, value /= 10) at[i] = static_cast<char>('0' + value % 10);
    };
    std::memcpy(cached, "0000-00-00T00:00:00Z", 21);
    put(cached, (tm.tm_year + 1900) % 10000, 4);
    put(cached + 5, tm.tm_mon + 1, 2);
    put(cached + 8, tm.tm_mday, 2);
    put(cached + 11, tm.tm_hour, 2);
    put(cached + 14, tm.tm_min, 2);
    put(cached + 17, tm.tm_sec % 100, 2);
    cachedSecond = now;
  }
  return std::string(cached, 20);
}

void InstallerDiagnostics::record(DiagStep step, DiagStatus status, DiagSource source,
                                  const DiagFields& f) {
  try {
    nlohmann::json ev = nlohmann::json::object();
    ev["ts"] = isoTimestampNow();
    ev["step"] = wireName(step);
    ev["status"] = wireName(status);
    ev["source"] = wireName(source);
    ev["http_status"] = optionalInt(f.httpStatus);
    ev["error_code"] = wireName(f.errorCode);
    ev["bytes_downloaded"] = optionalInt(f.bytesDownloaded);
    ev["expected_bytes"] = optionalInt(f.expectedBytes);
    ev["duration_ms"] = optionalInt(f.durationMs);
    ev["sha256_matched"] = f.sha256Matched ? nlohmann::json(*f.sha256Matched) : nlohmann::json(nullptr);
    queue_->async([this, ev = std::move(ev)]() mutable {
      memoryEvents_.push_back(std::move(ev));
      if (memoryEvents_.size() > static_cast<std::size_t>(maxMemoryEvents))
        memoryEvents_.erase(memoryEvents_.begin(),
                            memoryEvents_.end() - static_cast<std::ptrdiff_t>(maxMemoryEvents));
      appendEventToDiskLocked(memoryEvents_.back());
    });
  } catch (...) {
    // Recording never fails the caller (allocation failure is the only way here).
  }
}

void InstallerDiagnostics::flush() {
  queue_->sync([] {});
}

std::vector<nlohmann::json> InstallerDiagnostics::memoryEventsSnapshot() {
  std::vector<nlohmann::json> copy;
  queue_->sync([&] { copy = memoryEvents_; });
  return copy;
}

bool InstallerDiagnostics::ensureVerifiedPrivateDir(const std::string& dir) {
  if (dir.empty()) return false;
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) {
    if (!makeDirsPrivate(dir)) return false;
    if (::lstat(dir.c_str(), &st) != 0) return false;
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return false;
  (void)::chmod(dir.c_str(), 0700);
  return true;
}

void InstallerDiagnostics::appendEventToDiskLocked(const nlohmann::json& event) {
  if (!ensureVerifiedPrivateDir(cacheDir_)) return;
  const std::string logPath = joinPath(cacheDir_, kLogName);
  const std::string rotatedPath = joinPath(cacheDir_, kRotatedName);

  struct stat st;
  if (::lstat(logPath.c_str(), &st) == 0) {
    if (!isPrivateRegularFile(st)) return;
    if (st.st_size >= maxLogBytes) {
      struct stat rst;
      if (::lstat(rotatedPath.c_str(), &rst) == 0) {
        // A hard-linked rotated file is refused too: it would otherwise be
        // unlinked from under a name we do not control.
        if (!isPrivateRegularFile(rst)) return;
        (void)::unlink(rotatedPath.c_str());
      }
      (void)::rename(logPath.c_str(), rotatedPath.c_str());
    }
  }

  std::optional<std::string> line = diag::compactJson(event);
  if (!line) return;
  line->push_back('\n');

  // O_NOFOLLOW: a link swapped in after the lstat is not followed.
  // O_NONBLOCK: a FIFO swapped in cannot block the queue; fstat rejects it.
  const int fd = ::open(logPath.c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return;
  struct stat fst;
  if (::fstat(fd, &fst) != 0 || !isPrivateRegularFile(fst)) {
    ::close(fd);
    return;
  }
  (void)::fchmod(fd, 0600);
  (void)!::write(fd, line->data(), line->size());
  ::close(fd);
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
