#include "diagnostics/diag_text.h"

#include <cstdint>

namespace ombrel::diag {

namespace {

// Decodes one scalar at `i`; answers its length, 0 for an invalid start.
// Follows the "maximal subpart" rule: on a bad sequence, `badLen` is how many
// bytes one replacement character stands for.
std::size_t decodeOne(std::string_view s, std::size_t i, char32_t& cp, std::size_t& badLen) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  badLen = 1;
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) return 0;
    const unsigned char cc = b(i + k);
    const unsigned char l = (k == 1) ? lo : 0x80;
    const unsigned char h = (k == 1) ? hi : 0xBF;
    if (cc < l || cc > h) return 0;
    badLen = k + 1;
    cp = (cp << 6) | (cc & 0x3F);
  }
  return len;
}

bool isUnicodeSpace(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

}  // namespace

std::string decodeUtf8Lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    std::size_t bad;
    const std::size_t n = decodeOne(s, i, cp, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(s.data() + i, n);
      i += n;
    }
  }
  return out;
}

std::string_view trimSpaceAndNewlines(std::string_view s) {
  // Leading.
  for (;;) {
    if (s.empty()) return s;
    char32_t cp;
    std::size_t bad;
    const std::size_t n = decodeOne(s, 0, cp, bad);
    if (n == 0 || !isUnicodeSpace(cp)) break;
    s.remove_prefix(n);
  }
  // Trailing: step back over continuation bytes to the start of the last scalar.
  for (;;) {
    if (s.empty()) return s;
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    char32_t cp;
    std::size_t bad;
    const std::size_t n = decodeOne(s, start, cp, bad);
    if (n == 0 || start + n != s.size() || !isUnicodeSpace(cp)) break;
    s.remove_suffix(n);
  }
  return s;
}

std::optional<std::string> compactJson(const nlohmann::json& value) {
  try {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool isWholeSecondUtcTimestamp(std::string_view t) {
  static constexpr std::string_view shape = "dddd-dd-ddTdd:dd:ddZ";
  if (t.size() != shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd') {
      if (t[i] < '0' || t[i] > '9') return false;
    } else if (t[i] != shape[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace ombrel::diag
