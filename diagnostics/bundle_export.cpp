#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>
#ifdef __APPLE__
#include <sys/sysctl.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/constants.h"
#include "core/fs_util.h"
#include "core/installer_error.h"
#include "core/probes.h"
#include "core/process_runner.h"
#include "diagnostics/diag_names.h"
#include "diagnostics/diag_text.h"
#include "diagnostics/event_loss.h"
#include "diagnostics/installer_diagnostics.h"
#include "diagnostics/log_lock.h"
#include "diagnostics/serial_queue.h"
#include "diagnostics/zip_writer.h"

namespace ombrel {

namespace {

using diag::kArchivePrefix;

// Read size for the packed archive.
constexpr std::size_t kArchiveReadChunk = 65536;

const std::string& readmeText() {
  static const std::string text =
      "OmbrelVMManager-Mailbox 图形安装器脱敏诊断包 / Redacted Installer Diagnostics\n" +
      std::string(74, '=') +
      "\n"
      "\n"
      "1. 包含文件 / Included files:\n"
      "   - summary.json: 安装器版本、macOS 版本、架构、Xcode CLT 与开源底座检测状态（不含主机名与个人路径）\n"
      "   - installer-diagnostics.jsonl: 结构化安装阶段事件（仅包含固定枚举阶段、HTTP 状态码、字节数、耗时与固定错误码）\n"
      "\n"
      "2. 明确不包含 / Explicitly excluded:\n"
      "   - 电子邮件地址、私钥、代理地址以及安装窗口中的自由文本日志\n"
      "\n"
      "3. 仅在本地生成，绝不自动上传。请在发送给技术支持前按需复查内容。";
  return text;
}

std::string utcNow(const char* format) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

std::uint16_t random16() {
  std::uint16_t v = 0;
  // getentropy, not getrandom: macOS has only the former (<sys/random.h> on both).
  if (::getentropy(&v, sizeof v) == 0) return v;
  std::random_device rd;
  return static_cast<std::uint16_t>(rd());
}

std::string parentDir(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string lastComponent(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// `path` as an absolute path: a tool handed a relative path that starts with
// "-" would read it as an option.
std::string absolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char buf[4096];
  if (!::getcwd(buf, sizeof buf)) throwErrno("cannot resolve path", path);
  return joinPath(buf, path);
}

// What the export asks the machine; see the summary.
struct MachineState {
  bool cltReady = false;
  std::optional<BaseAppInfo> baseApp;
};

MachineState probeMachine(const InstallerConfig& cfg) { return {checkCLTReady(cfg), detectBaseApp(cfg)}; }

std::string readArchive(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throwErrno("cannot open file", path);
  std::string data;
  char buf[kArchiveReadChunk];
  // One byte past the cap is enough to know it is too large.
  const std::size_t limit = static_cast<std::size_t>(InstallerDiagnostics::maxBundleStagingBytes) + 1;
  while (data.size() < limit) {
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - data.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      throwErrno(err, "cannot read file", path);
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace

std::string InstallerDiagnostics::defaultExportFilename() {
  static const char hex[] = "0123456789abcdef";
  const std::uint16_t r = random16();
  std::string suffix = {hex[(r >> 12) & 0xF], hex[(r >> 8) & 0xF], hex[(r >> 4) & 0xF], hex[r & 0xF]};
  return std::string(kArchivePrefix) + utcNow("%Y%m%d-%H%M%S") + "-" + suffix + ".zip";
}

bool InstallerDiagnostics::hasProxyEnv() {
  for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy",
                           "all_proxy"}) {
    const char* v = std::getenv(name);
    if (v && !diag::trimSpaceAndNewlines(v).empty()) return true;
  }
  return false;
}

std::string InstallerDiagnostics::osVersionString() {
  std::string release;
#ifdef __APPLE__
  char buf[64];
  std::size_t len = sizeof buf;
  if (::sysctlbyname("kern.osproductversion", buf, &len, nullptr, 0) == 0 && len > 0)
    release.assign(buf, strnlen(buf, len));
#else
  struct utsname u;
  if (::uname(&u) == 0) release = u.release;
#endif
  // "6.1.0-18-amd64" -> 6.1.0, "14.5" -> 14.5.0: leading dotted numbers, missing ones 0.
  long parts[3] = {0, 0, 0};
  std::size_t i = 0;
  for (int k = 0; k < 3; ++k) {
    if (i >= release.size() || release[i] < '0' || release[i] > '9') break;
    long v = 0;
    while (i < release.size() && release[i] >= '0' && release[i] <= '9') {
      if (v < 100000000) v = v * 10 + (release[i] - '0');
      ++i;
    }
    parts[k] = v;
    if (i >= release.size() || release[i] != '.') break;
    ++i;
  }
  return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]);
}

std::string InstallerDiagnostics::machineArch() {
  struct utsname u;
  if (::uname(&u) != 0) return "";
  return u.machine;
}

namespace {

// One trimmed line as an accepted (sanitised) event, or nothing. Lines of
// the recorder's own simple shape are read by the quick reader; any other
// line goes through the full JSON reader and the sanitiser, so both roads
// accept the same events and yield the same values.
std::optional<diag::EventRecord> readLogLine(std::string_view line) {
  diag::EventRecord ev;
  switch (diag::readEventLine(line, ev)) {
    case diag::LineVerdict::accepted:
      return ev;
    case diag::LineVerdict::rejected:
      return std::nullopt;
    case diag::LineVerdict::undecided:
      break;
  }
  // The JSON reader takes a NUL for the end of its input: the bytes after
  // one would go unseen. No JSON text holds a raw NUL.
  if (line.find('\0') != std::string_view::npos) return std::nullopt;
  const nlohmann::json value = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return std::nullopt;
  const auto s = InstallerDiagnostics::sanitizeEventDict(value);
  if (!s) return std::nullopt;
  return diag::fromSanitizedJson(*s);
}

// True when `head` can be the start of a line the recorder writes, cut
// short: a flat object begun and not closed.
bool isCutRecorderLine(std::string_view head) {
  const std::string_view opening = diag::kLineOpening;
  const bool begins = head.size() <= opening.size() ? opening.substr(0, head.size()) == head
                                                    : head.substr(0, opening.size()) == opening;
  return begins && head.find('}') == std::string_view::npos &&
         head.find('{', 1) == std::string_view::npos;
}

// A line that gives no event may be one of ours cut short (a full disk) with
// the next whole line glued to it: that one begins at the last line opening.
// Only one more reading per line, so the work stays linear.
std::optional<diag::EventRecord> readLogLineOrGluedTail(std::string_view line) {
  if (auto ev = readLogLine(line)) return ev;
  const std::size_t at = line.rfind(diag::kLineOpening);
  if (at == std::string_view::npos || at == 0 || !isCutRecorderLine(line.substr(0, at)))
    return std::nullopt;
  return readLogLine(line.substr(at));
}

// The accepted events of one log file's bytes, sanitised, in file order.
std::vector<diag::EventRecord> parseLogRecords(std::string_view bytes, bool dropFirstPiece) {
  std::vector<diag::EventRecord> events;
  const std::string text = diag::decodeUtf8Lossy(bytes);
  events.reserve(text.size() / 200);
  std::size_t start = 0;
  bool first = true;
  for (;;) {
    const std::size_t nl = text.find('\n', start);
    const std::string_view piece(text.data() + start,
                                 (nl == std::string::npos ? text.size() : nl) - start);
    if (!(first && dropFirstPiece)) {
      const std::string_view line = diag::trimSpaceAndNewlines(piece);
      if (!line.empty()) {
        if (auto ev = readLogLineOrGluedTail(line)) events.push_back(*ev);
      }
    }
    first = false;
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return events;
}

// Reads at most maxReadBytes from the end of one log file; nothing when the
// file is missing, a link, not ours or hard-linked.
std::vector<diag::EventRecord> readLogRecords(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid() ||
      st.st_nlink != 1) {
    ::close(fd);
    return {};
  }
  constexpr std::int64_t maxRead = InstallerDiagnostics::maxReadBytes;
  const bool tail = st.st_size > maxRead;
  if (tail && ::lseek(fd, st.st_size - maxRead, SEEK_SET) < 0) {
    ::close(fd);
    return {};
  }
  std::string bytes;
  const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(st.st_size, maxRead));
  bytes.resize(want);
  std::size_t got = 0;
  while (got < want) {
    const ssize_t n = ::read(fd, bytes.data() + got,
                             std::min(InstallerDiagnostics::logReadChunkBytes, want - got));
    if (n <= 0) break;  // end of file or a read error: use what was read
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  bytes.resize(got);
  return parseLogRecords(bytes, tail);
}

std::vector<nlohmann::json> toJsonList(const std::vector<diag::EventRecord>& records) {
  std::vector<nlohmann::json> out;
  out.reserve(records.size());
  for (const auto& r : records) out.push_back(diag::toJson(r));
  return out;
}

// Drops everything before the last `cap` bytes, then the partial line there.
void capEventFile(std::string& out) {
  const auto cap = static_cast<std::size_t>(InstallerDiagnostics::maxEventFileBytes);
  if (out.size() > cap) {
    out.erase(0, out.size() - cap);
    const std::size_t nl = out.find('\n');
    if (nl == std::string::npos) out.clear();
    else out.erase(0, nl + 1);
  }
}

std::string buildEventFileFromRecords(const std::vector<diag::EventRecord>& events) {
  // Only the last maxEventFileBytes can survive: serialise from the newest
  // event back until that much (plus the line cut there) is covered.
  const auto cap = static_cast<std::size_t>(InstallerDiagnostics::maxEventFileBytes);
  std::vector<std::string> lines;
  std::size_t total = 0;
  std::string line;
  for (auto it = events.rbegin(); it != events.rend() && total <= cap; ++it) {
    line.clear();
    diag::appendCompactJson(*it, line);
    line += '\n';
    total += line.size();
    lines.push_back(line);
  }
  std::string out;
  out.reserve(total);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) out += *it;
  capEventFile(out);
  return out;
}

}  // namespace

std::vector<nlohmann::json> InstallerDiagnostics::parseLogBytes(std::string_view bytes,
                                                                bool dropFirstPiece) {
  return toJsonList(parseLogRecords(bytes, dropFirstPiece));
}

std::vector<nlohmann::json> InstallerDiagnostics::readLogFile(const std::string& path) {
  return toJsonList(readLogRecords(path));
}

std::string InstallerDiagnostics::buildEventFile(const std::vector<nlohmann::json>& events) {
  std::string out;
  for (const auto& ev : events) {
    if (auto line = diag::compactJson(ev)) {
      out += *line;
      out += '\n';
    }
  }
  capEventFile(out);
  return out;
}

void InstallerDiagnostics::writeExclusiveFile(const std::string& path, const std::string& data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0)
    throw InstallerError(ProductError::exportCreateFailed, {std::to_string(errno)});
  (void)::fchmod(fd, 0600);
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = errno;
      ::close(fd);
      ::unlink(path.c_str());
      if (n < 0) throw InstallerError(ProductError::exportWriteFailed, {std::to_string(err)});
      throw InstallerError(ProductError::exportWriteCut);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  ::close(fd);
}

bool InstallerDiagnostics::isPlainVersion(std::string_view text) {
  if (text.empty() || text.size() > maxBaseAppVersionLength) return false;
  bool digitBefore = false;
  for (const char c : text) {
    if (c >= '0' && c <= '9') {
      digitBefore = true;
    } else if (c == '.' && digitBefore) {
      digitBefore = false;
    } else {
      return false;
    }
  }
  return digitBefore;  // no trailing dot
}

void InstallerDiagnostics::pruneFallbackDirLocked(const std::string& dir, const std::string& keep) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  struct Candidate {
    std::string name;
    bool hasDate;
    struct timespec mtime;
  };
  std::vector<Candidate> candidates;
  const std::string prefix(kArchivePrefix);
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.empty() || name[0] == '.') continue;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::size_t dot = name.find_last_of('.');
    if (dot == std::string::npos) continue;
    std::string ext = name.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (ext != "zip") continue;
    // The archive just written counts as the newest, whatever the clocks
    // of the others say: the result names it.
    if (name == keep) continue;
    struct stat st;
    const bool ok = ::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    timespec mtime{};
#ifdef __APPLE__
    if (ok) mtime = st.st_mtimespec;  // Darwin's name; it has no st_mtim
#else
    if (ok) mtime = st.st_mtim;
#endif
    candidates.push_back({name, ok, mtime});
  }
  ::closedir(d);
  const std::size_t others = static_cast<std::size_t>(maxFallbackArchives) - 1;
  if (candidates.size() <= others) return;
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.hasDate != b.hasDate) return a.hasDate;  // undated ones count as infinitely old
    if (!a.hasDate) return false;
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec > b.mtime.tv_sec;
    return a.mtime.tv_nsec > b.mtime.tv_nsec;
  });
  for (std::size_t i = others; i < candidates.size(); ++i) {
    const std::string path = joinPath(dir, candidates[i].name);
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) (void)::unlink(path.c_str());
  }
}

namespace {

// Only a regular file (or a link, which is replaced itself, never its
// target) may be replaced: a rename over a FIFO or a device node would put
// the archive in its place. A directory is left to the rename, which refuses
// it; a missing target is fine. The answer is the one the exclusive creation
// gives for a taken name.
void requireReplaceable(const std::string& to) {
  struct stat st;
  if (::lstat(to.c_str(), &st) != 0) return;
  if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode)) return;
  throwErrno(EEXIST, "cannot replace", to);
}

// Writes the archive beside `to` under a temporary name, then renames it
// over `to` in one step.
void replaceWithArchive(const std::string& to, const std::string& archive) {
  requireReplaceable(to);
  const std::string tmpName = joinPath(parentDir(to), ".qzk-diag-" + newUuidUpper() + ".tmp");
  InstallerDiagnostics::writeExclusiveFile(tmpName, archive);
  if (::rename(tmpName.c_str(), to.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmpName.c_str());
    throw InstallerError(ProductError::exportReplaceFailed, {std::to_string(err)});
  }
}

}  // namespace

namespace {

// The machine probes are child processes, most of their time spent waiting:
// they run beside the reading and checking of the logs, and the summary
// waits for them. Without a thread they run in line when awaited.
std::future<MachineState> startProbes(const InstallerConfig& cfg) {
  try {
    return std::async(std::launch::async, [cfg] { return probeMachine(cfg); });
  } catch (const std::exception&) {
    return {};
  }
}

MachineState awaitProbes(std::future<MachineState>& probing, const InstallerConfig& cfg) {
  return probing.valid() ? probing.get() : probeMachine(cfg);
}

std::int64_t countEventLines(const std::string& eventFile) {
  std::int64_t count = 0;
  std::size_t start = 0;
  while (start < eventFile.size()) {
    std::size_t nl = eventFile.find('\n', start);
    if (nl == std::string::npos) nl = eventFile.size();
    if (nl > start) ++count;
    start = nl + 1;
  }
  return count;
}

// The base application's version comes from a file anyone can edit: only a
// plain version is reported, anything else as not known (null), so no free
// text reaches the bundle.
std::string summaryText(const MachineState& machine, std::int64_t eventCount) {
  const bool versionKnown = machine.baseApp && machine.baseApp->versionFromBundle &&
                            InstallerDiagnostics::isPlainVersion(machine.baseApp->version);
  const nlohmann::json summary = {
      {"schema", 1},
      {"product", "OmbrelVMManager-Mailbox-Installer"},
      {"installer_version", InstallerConstants::installerVersion()},
      {"exported_at", InstallerDiagnostics::isoTimestampNow()},
      {"macos_version", InstallerDiagnostics::osVersionString()},
      {"arch", InstallerDiagnostics::machineArch()},
      {"clt_ready", machine.cltReady},
      {"base_app_installed", machine.baseApp.has_value()},
      {"base_app_version",
       versionKnown ? nlohmann::json(machine.baseApp->version) : nlohmann::json(nullptr)},
      {"pinned_base_app_version", InstallerConstants::baseAppVersion()},
      {"proxy_env_present", InstallerDiagnostics::hasProxyEnv()},
      {"event_count", eventCount},
      {"redacted", true},
  };
  return summary.dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
}

using BundleContents = std::array<const std::string*, diag::kBundleMembers.size()>;

// The system's archiving tool: the members are staged in a private temporary
// directory (removed on every way out, under an absolute path: the tool
// reads a leading "-" as an option) and packed through the process runner.
std::string packWithDitto(const InstallerConfig& cfg, const BundleContents& contents) {
  ScopedTempDir tmp(makePrivateTempDir(cfg, "qzk-diag"));
  const std::string stage = absolutePath(tmp.path());
  const std::string bundleDir = joinPath(stage, "bundle");
  if (::mkdir(bundleDir.c_str(), 0700) != 0) throwErrno("cannot create directory", bundleDir);
  (void)::chmod(bundleDir.c_str(), 0700);
  for (std::size_t i = 0; i < diag::kBundleMembers.size(); ++i)
    atomicWriteFile(joinPath(bundleDir, diag::kBundleMembers[i]), *contents[i]);

  const std::string zipPath = joinPath(stage, "diag.zip");
  RunOptions opts;
  opts.env = minimalEnv(cfg.homeDir, stage);
  opts.timeoutSeconds = InstallerDiagnostics::zipTimeoutSeconds;
  const ProcessResult packed = runProcess(
      cfg.zipTool, {"-c", "-k", "--norsrc", "--noextattr", bundleDir, zipPath}, opts);
  if (packed.status != 0)
    throw InstallerError(ProductError::exportPackFailed, {std::to_string(packed.status)}, packed.err);
  return readArchive(zipPath);
}

// Without that tool the archive is built in memory: a few milliseconds for
// members this small, against a process start and a staging directory. The
// README and the event file are deflated while the probes still run; the
// summary, made after them, is small. A failure is the library's, with its
// reason as the detail.
std::unique_ptr<diag::PreparedMembers> prepareInProcess(const std::string& readme,
                                                        const std::string& eventFile) {
  return std::make_unique<diag::PreparedMembers>(
      std::vector<diag::ZipMember>{{diag::kReadmeMember, readme}, {diag::kEventsMember, eventFile}});
}

std::string packInProcess(const diag::PreparedMembers& prepared, const std::string& summary) {
  return prepared.assemble({diag::kBundleMembers.begin(), diag::kBundleMembers.end()},
                           {{diag::kSummaryMember, summary}});
}

// The archive's bytes, size-checked: packed by the system's tool, or from
// the members `prepared` in process.
std::string packBundle(const InstallerConfig& cfg, const std::string& readme,
                       const std::string& summary, const std::string& eventFile,
                       const diag::PreparedMembers* prepared) {
  std::string archive = prepared ? packInProcess(*prepared, summary)
                                 : packWithDitto(cfg, {&readme, &summary, &eventFile});
  if (archive.empty() ||
      archive.size() > static_cast<std::size_t>(InstallerDiagnostics::maxBundleStagingBytes))
    throw InstallerError(ProductError::exportSizeUnexpected);
  return archive;
}

}  // namespace

DiagExportResult InstallerDiagnostics::exportBundle(const std::optional<std::string>& to,
                                                    bool allowOverwrite) {
  std::future<MachineState> probing = startProbes(cfg_);
  const std::string eventFile = buildEventFileFromRecords(collectEvents());
  const std::int64_t eventCount = countEventLines(eventFile);
  const std::string& readme = readmeText();
  const auto prepared = cfg_.zipWithDitto ? nullptr : prepareInProcess(readme, eventFile);
  const std::string summary = summaryText(awaitProbes(probing, cfg_), eventCount);
  if (readme.size() + summary.size() + eventFile.size() >
      static_cast<std::size_t>(maxBundleStagingBytes))
    throw InstallerError(ProductError::exportTooLarge);
  const std::string archive = packBundle(cfg_, readme, summary, eventFile, prepared.get());
  return deliverArchive(to, allowOverwrite, archive, eventCount);
}

std::vector<diag::EventRecord> InstallerDiagnostics::collectEvents() {
  std::vector<diag::EventRecord> memory;
  std::vector<diag::EventRecord> disk;
  std::vector<diag::EventRecord> unwritten;
  diag::LossCounts unnoted;
  queue_->sync([&] {
    memory.assign(memoryEvents_.begin(), memoryEvents_.end());
    unwritten.assign(unwritten_.begin(), unwritten_.end());
    unnoted = lost_;
    {
      std::lock_guard<std::mutex> lk(pendingMu_);
      unnoted.overflow += pendingOverflow_;
    }
    if (ensureVerifiedPrivateDir(cacheDir_)) {
      // Both files in one turn, so another process's rotation cannot slip
      // between them. Without the lock they are still read: reading harms nothing.
      diag::LogLock lock;
      (void)lock.acquire(cacheDir_);
      // The reserve holds what a run that ended on a full disk could not append.
      for (const std::string_view name :
           {diag::kRotatedLogFileName, diag::kLogFileName, diag::kReserveFileName}) {
        auto evs = readLogRecords(joinPath(cacheDir_, name));
        if (disk.empty()) disk = std::move(evs);
        else disk.insert(disk.end(), evs.begin(), evs.end());
      }
    }
  });
  std::vector<diag::EventRecord> chosen;
  if (!disk.empty()) {
    chosen = std::move(disk);
    // Recorded here but not yet in the log: after what the log holds.
    for (const auto& ev : unwritten) chosen.push_back(diag::sanitized(ev));
  } else {
    // Recorded events always pass the vocabulary; sanitising only clears
    // out-of-range numbers.
    chosen.reserve(memory.size() + 1);
    for (const auto& ev : memory) chosen.push_back(diag::sanitized(ev));
    // Events the disk did not take are in this window; only those pushed
    // out of the pending queue never reached it.
    unnoted = {.overflow = unnoted.overflow};
  }
  // Losses the disk log could not note yet (it may still be full) are noted
  // in the bundle.
  if (unnoted.any()) chosen.push_back(diag::lossNote(unnoted));
  return chosen;
}

DiagExportResult InstallerDiagnostics::deliverArchive(const std::optional<std::string>& to,
                                                      bool allowOverwrite, const std::string& archive,
                                                      std::int64_t eventCount) {
  const std::string fallbackDir = joinPath(cacheDir_, diag::kFallbackDirName);
  const auto result = [&](const std::string& path, bool fallback) {
    return DiagExportResult{path, lastComponent(path), static_cast<std::int64_t>(archive.size()),
                            eventCount, fallback};
  };
  const auto writeToFallback = [&]() {
    const std::string name = defaultExportFilename();
    const std::string path = joinPath(fallbackDir, name);
    writeExclusiveFile(path, archive);
    queue_->sync([&] { pruneFallbackDirLocked(fallbackDir, name); });
    return result(path, true);
  };

  if (!to) {
    if (!ensureVerifiedPrivateDir(cacheDir_))
      throw InstallerError(ProductError::exportCacheDirUnverified);
    if (!ensureVerifiedPrivateDir(fallbackDir))
      throw InstallerError(ProductError::exportFallbackDirUnverified);
    return writeToFallback();
  }

  std::exception_ptr failure;
  try {
    if (allowOverwrite) replaceWithArchive(*to, archive);
    else writeExclusiveFile(*to, archive);
    return result(*to, false);
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  if (!ensureVerifiedPrivateDir(cacheDir_) || !ensureVerifiedPrivateDir(fallbackDir))
    std::rethrow_exception(failure);
  return writeToFallback();
}

}  // namespace ombrel
