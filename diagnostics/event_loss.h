#pragma once
// Events that could not reach the disk log, and the one line that says so.
#include <cstdint>
#include <string_view>

#include "diagnostics/diag_text.h"

namespace ombrel::diag {

// How every line the recorder writes begins. A reader that meets a line cut
// short with the next one glued to it finds the whole one here.
inline constexpr std::string_view kLineOpening = "{\"bytes_downloaded\":";

// Beside the log: preallocated space (line feeds, read as blank lines) that a
// run ending with events the log did not take writes its loss note and its
// newest events over; the next run that can append moves them into the log.
inline constexpr std::string_view kReserveFileName = "installer-diagnostics.reserve";

// Events left out of the disk log since the last loss note, by cause.
struct LossCounts {
  std::int64_t overflow = 0;     // pushed out of the full pending queue before the disk saw them
  std::int64_t lockTimeout = 0;  // another process kept the log lock for the whole wait
  std::int64_t writeFailed = 0;  // no usable log file, a full disk, a short write

  std::int64_t total() const { return overflow + lockTimeout + writeFailed; }
  bool any() const { return total() > 0; }
  LossCounts& operator+=(const LossCounts& o) {
    overflow += o.overflow;
    lockTimeout += o.lockTimeout;
    writeFailed += o.writeFailed;
    return *this;
  }
};

// The loss note: an event of the closed vocabulary, so that the export's
// re-check keeps it. diag_export / error / local; the error code names the
// cause that lost the most events ("overflow", "timeout" or "io_error"), and
// `expected_bytes` carries the number of events lost (the event record has
// no count field; these are the events the log was expected to hold). Stamped
// now.
EventRecord lossNote(const LossCounts& lost);

}  // namespace ombrel::diag
