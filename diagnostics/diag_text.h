#pragma once
// Text helpers shared by the recorder and the export.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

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

}  // namespace ombrel::diag
