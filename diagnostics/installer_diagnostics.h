#pragma once
// The installer's flight recorder: closed-vocabulary events in memory and in a
// private rotating JSON-lines log, and the redacted ZIP bundle export.
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/installer_config.h"
#include "diagnostics/diag_text.h"
#include "diagnostics/event_loss.h"
#include "diagnostics/vocabulary.h"

namespace ombrel {

class SerialQueue;  // diagnostics/serial_queue.h
namespace diag {
class LogLock;  // diagnostics/log_lock.h
}

class InstallerDiagnostics {
 public:
  static constexpr std::int64_t maxLogBytes = 524288;
  static constexpr int maxMemoryEvents = 500;
  static constexpr std::int64_t maxReadBytes = 1048576;
  static constexpr int maxBundleStagingBytes = 2097152;
  static constexpr int maxFallbackArchives = 5;
  // The bundle's event file, from its end.
  static constexpr std::int64_t maxEventFileBytes = 1572864;
  // Each log file is read in pieces of this size.
  static constexpr std::size_t logReadChunkBytes = 8192;
  // The ZIP tool's time limit.
  static constexpr int zipTimeoutSeconds = 30;
  // The base application's version in the summary: digits and dots, at most this long.
  static constexpr std::size_t maxBaseAppVersionLength = 32;
  // Events recorded but not yet taken by the queue. One more pushes out the
  // oldest pending event, which is counted as lost: record() never waits, and
  // a burst costs bounded memory.
  static constexpr std::size_t maxPendingEvents = 10000;
  // While the rotated name holds something that is not ours to replace, the
  // log is not rotated but grows on, up to the disk use of two generations;
  // past that, events are counted as lost.
  static constexpr std::int64_t maxUnrotatedLogBytes = 2 * maxLogBytes;
  // Events the log could not take yet (a full disk, the log lock held
  // elsewhere, an unusable file) wait in memory, in order, and go first at the
  // next append: at most a taken batch and a full pending queue. One more
  // pushes out the oldest, counted as lost.
  static constexpr std::size_t maxUnwrittenEvents = 2 * maxPendingEvents;
  // The space kept beside the log for what must reach the disk even when it
  // is full: the loss note and the newest events left out, written over it
  // at exit (diag::kReserveFileName).
  static constexpr std::size_t logReserveBytes = 4096;

  // `cfg` supplies the tools, roots and probes the export needs.
  // `cacheDir` empty: defaultCacheDir(cfg.homeDir). No file-system work here.
  explicit InstallerDiagnostics(const InstallerConfig& cfg, std::string cacheDir = {});
  ~InstallerDiagnostics();
  InstallerDiagnostics(const InstallerDiagnostics&) = delete;
  InstallerDiagnostics& operator=(const InstallerDiagnostics&) = delete;

  const std::string& cacheDir() const { return cacheDir_; }

  // Builds the event on the caller's thread and returns at once; the disk
  // append happens later on the recorder's queue. Never fails.
  void record(DiagStep step, DiagStatus status, DiagSource source = DiagSource::local,
              const DiagFields& fields = {});

  // Waits until every event recorded so far has been handled by the queue.
  void flush();
  // Makes sure the log's reserve exists (queued; returns at once). Call it
  // before filling the cache directory's file system (a large download).
  void keepLogReserve();
  // For tests: events recorded and not yet taken by the queue.
  std::size_t pendingCountForTesting();
  // A copy of the in-memory window (oldest first), taken on the queue.
  std::vector<nlohmann::json> memoryEventsSnapshot();

  // Exports the redacted bundle. Blocks; never call it from the recorder's queue.
  DiagExportResult exportBundle(const std::optional<std::string>& to, bool allowOverwrite = false);

  static std::string defaultCacheDir(const std::string& homeDir);
  static std::string isoTimestampNow();
  static bool ensureVerifiedPrivateDir(const std::string& dir);
  static std::string defaultExportFilename();
  static bool hasProxyEnv();
  static std::string osVersionString();
  static std::string machineArch();

  static const std::set<std::string>& allowedSteps();
  static const std::set<std::string>& allowedStatuses();
  static const std::set<std::string>& allowedSources();
  static const std::set<std::string>& allowedErrorCodes();

  // Removes personal and secret data from free text.
  static std::string redactText(const std::string& text, const std::string& homeDir,
                                const std::string& username);
  // The same with this user's home directory and short login name.
  static std::string redactText(const std::string& text);

  // Module-private helpers, public for the tests and the fuzzers.
  static std::optional<nlohmann::json> sanitizeEventDict(const nlohmann::json& event);
  static void writeExclusiveFile(const std::string& path, const std::string& data);
  // The accepted (sanitised) events of one log file's bytes, in file order.
  // `dropFirstPiece`: the bytes are a tail, so their first line may be partial.
  static std::vector<nlohmann::json> parseLogBytes(std::string_view bytes, bool dropFirstPiece);
  // Reads at most maxReadBytes from the end of one log file (no-follow, owner,
  // single link) and parses it; an unusable file gives no events.
  static std::vector<nlohmann::json> readLogFile(const std::string& path);
  // The event file of the bundle: one compact line per event, capped at
  // maxEventFileBytes from the end, starting at a whole line.
  static std::string buildEventFile(const std::vector<nlohmann::json>& events);
  // True for a plain version (digits separated by single dots, at most
  // maxBaseAppVersionLength): the only form of the base application's version
  // the summary carries.
  static bool isPlainVersion(std::string_view text);

 private:
  enum class AppendOutcome { written, lockTimedOut, failed };

  // Appends the event (after a loss note when events were lost before it)
  // as whole lines or not at all. `lock` is taken on the first append of a
  // batch and kept for the rest.
  AppendOutcome tryAppendLocked(const diag::EventRecord& event, diag::LogLock& lock);
  // Rotates a log of `size` bytes when it is full. False: the log must not
  // receive anything now.
  bool rotateIfFullLocked(const std::string& logPath, std::int64_t size);
  // One write of `lines` at the end of `fd`, whose size is `end`; a short
  // write is cut back off. True when every byte was written.
  bool writeWholeLinesLocked(int fd, std::int64_t end, std::uint64_t dev, std::uint64_t ino,
                             std::string& lines);
  // The export's steps. The bundle's events: the disk log (rotated first),
  // else the sanitised in-memory window; a loss note last when events were
  // lost and not yet noted on disk.
  std::vector<diag::EventRecord> collectEvents();
  // Writes the archive to `to`, or to the fallback directory when there is
  // no `to` or writing there fails.
  DiagExportResult deliverArchive(const std::optional<std::string>& to, bool allowOverwrite,
                                  const std::string& archive, std::int64_t eventCount);
  // Keeps the newest archives; `keep` (the one just written) is never removed.
  void pruneFallbackDirLocked(const std::string& dir, const std::string& keep);
  // Queue task: takes every event recorded so far and handles it in order.
  void drainRecordedLocked();
  // Appends the events waiting in unwritten_, oldest first, until one fails.
  void writeUnwrittenLocked(diag::LogLock& lock);
  // At exit: one last attempt, then what is still unwritten (or only noted
  // as lost) goes over the reserve.
  void finalFlushLocked() noexcept;
  void ensureReserveLocked();
  void spendReserveLocked();
  // Lines a run that ended on a full disk left over the reserve go into the
  // log first, and the reserve is cleared.
  void mergeReserveLocked();

  InstallerConfig cfg_;
  std::string cacheDir_;
  std::unique_ptr<SerialQueue> queue_;
  std::deque<diag::EventRecord> memoryEvents_;  // touched only on queue_

  // Events recorded but not yet handed to the queue, in call order. While it
  // is not empty, exactly one drain task for it waits on queue_, so a burst of
  // events costs one queued task and at most one wake-up. Once it holds
  // maxPendingEvents it is a ring: the oldest event is at pendingHead_.
  std::mutex pendingMu_;
  std::vector<diag::EventRecord> pending_;
  std::size_t pendingHead_ = 0;
  std::int64_t pendingOverflow_ = 0;  // events pushed out of the ring since the last drain

  // Touched only on queue_.
  std::vector<diag::EventRecord> draining_;
  std::string lineBuf_;
  diag::LossCounts lost_;  // left out of the disk log and not yet noted there
  std::deque<diag::EventRecord> unwritten_;  // not yet in the log, in order
  AppendOutcome lastFailure_ = AppendOutcome::written;
  bool lockWaitSpent_ = false;  // the run's one bounded wait for the log lock is used
  std::atomic<bool> exiting_{false};  // set by the destructor: a lock wait ends at once
  bool reserveReady_ = false;
  bool reserveMerged_ = false;
  // Where our last append ended: a log that still ends there ends with our line feed.
  struct LogEnd {
    std::uint64_t dev = 0, ino = 0;
    std::int64_t size = -1;
  } lastEnd_;
};

}  // namespace ombrel
