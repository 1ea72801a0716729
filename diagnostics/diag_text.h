#pragma once
// Text helpers shared by the recorder and the export.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "diagnostics/vocabulary.h"

namespace ombrel::diag {

// Invalid UTF-8 sequences become U+FFFD (one per maximal invalid subpart).
std::string decodeUtf8Lossy(std::string_view bytes);

// Trims white space and line breaks (ASCII and the Unicode space separators)
// from both ends of UTF-8 text.
std::string_view trimSpaceAndNewlines(std::string_view text);

// Compact JSON, keys sorted, slashes not escaped; nothing when the value
// cannot be serialised (invalid UTF-8 in a string).
std::optional<std::string> compactJson(const nlohmann::json& value);

// True when `text` is exactly yyyy-MM-ddTHH:mm:ssZ with ASCII digits.
bool isWholeSecondUtcTimestamp(std::string_view text);

// Writes the current UTC time as yyyy-MM-ddTHH:mm:ssZ into `out` (20 bytes,
// no terminator). Formats once per second per thread.
void formatTimestampNow(char* out);

// One event in fixed form: cheap to build on a recording thread, and the
// shape every sanitised event has. Its JSON form has the ten event keys.
struct EventRecord {
  char ts[20] = {};
  std::uint8_t tsLen = 0;  // 20, or 0 for the empty text
  DiagStep step = DiagStep::envCheck;
  DiagStatus status = DiagStatus::ok;
  DiagSource source = DiagSource::local;
  DiagErrorCode errorCode = DiagErrorCode::none;
  std::optional<std::int64_t> httpStatus;
  std::optional<std::int64_t> bytesDownloaded;
  std::optional<std::int64_t> expectedBytes;
  std::optional<std::int64_t> durationMs;
  std::optional<bool> sha256Matched;

  std::string_view tsText() const { return {ts, tsLen}; }
};

// True when every enumeration value of `r` has a wire name.
bool hasWireNames(const EventRecord& r);

// The ten-key JSON object of `r`.
nlohmann::json toJson(const EventRecord& r);

// Appends the compact sorted-key JSON of `r` (no line feed): byte for byte what
// compactJson(toJson(r)) gives.
void appendCompactJson(const EventRecord& r, std::string& out);

// What sanitising the JSON of `r` gives, in fixed form.
EventRecord sanitized(const EventRecord& r);

// A sanitised ten-key event object back in fixed form; nothing when `event`
// is not of that shape.
std::optional<EventRecord> fromSanitizedJson(const nlohmann::json& event);

enum class LineVerdict { accepted, rejected, undecided };

// Quick strict reading of one trimmed log line holding a flat JSON object of
// strings without escapes, non-negative integers, Booleans and nulls, each
// event key at most once. `accepted`: `out` is the sanitised event; `rejected`:
// the object fails the vocabulary; `undecided`: the line is of another shape
// and needs the full JSON reader and the sanitiser.
LineVerdict readEventLine(std::string_view line, EventRecord& out);

}  // namespace ombrel::diag
