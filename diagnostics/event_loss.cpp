#include "diagnostics/event_loss.h"

namespace ombrel::diag {

EventRecord lossNote(const LossCounts& lost) {
  EventRecord ev;
  formatTimestampNow(ev.ts);
  ev.tsLen = sizeof ev.ts;
  ev.step = DiagStep::diagExport;
  ev.status = DiagStatus::error;
  ev.source = DiagSource::local;
  // Ties go to the first in this order: the queue's bound, then the lock, then the disk.
  ev.errorCode = DiagErrorCode::overflow;
  std::int64_t most = lost.overflow;
  if (lost.lockTimeout > most) {
    ev.errorCode = DiagErrorCode::timeout;
    most = lost.lockTimeout;
  }
  if (lost.writeFailed > most) ev.errorCode = DiagErrorCode::ioError;
  ev.expectedBytes = lost.total();
  return ev;
}

}  // namespace ombrel::diag
