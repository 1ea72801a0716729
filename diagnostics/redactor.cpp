#include <pwd.h>
#include <unicode/locid.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/fs_util.h"
#include "diagnostics/installer_diagnostics.h"

namespace ombrel {

namespace {

using icu::RegexMatcher;
using icu::RegexPattern;
using icu::UnicodeString;

// A built-in pattern that does not compile is a programming error.
std::unique_ptr<RegexPattern> compileBuiltIn(const char* source, uint32_t flags) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError{};
  std::unique_ptr<RegexPattern> p(
      RegexPattern::compile(UnicodeString::fromUTF8(source), flags, parseError, status));
  if (U_FAILURE(status) || !p) {
    std::fprintf(stderr, "built-in redaction pattern does not compile: %s\n", source);
    std::abort();
  }
  return p;
}

struct Patterns {
  std::unique_ptr<RegexPattern> pemBegin, pemEnd, base64Line, email, urlParam, urlQuery,
      usersPath, volumesPath, bearer, authHeader;
};

// Compiled once, thread-safely; RegexPattern is immutable and shareable, each
// call makes its own matchers.
const Patterns& patterns() {
  static const Patterns p = [] {
    Patterns q;
    q.pemBegin = compileBuiltIn("-----BEGIN (?:(?:[A-Z0-9]+ )*PRIVATE KEY|SSH SIGNATURE)-----", 0);
    q.pemEnd = compileBuiltIn("-----END (?:(?:[A-Z0-9]+ )*PRIVATE KEY|SSH SIGNATURE)-----", 0);
    q.base64Line = compileBuiltIn("^[A-Za-z0-9+/=]{4,256}$", 0);
    q.email = compileBuiltIn(
        "\\b[A-Za-z0-9._%+-]{1,64}@[A-Za-z0-9.-]{1,128}\\.[A-Za-z]{2,24}\\b", 0);
    q.urlParam = compileBuiltIn("([?&](?:lid|exp|sig|token)=)[^&\\s\"'<>]+", UREGEX_CASE_INSENSITIVE);
    q.urlQuery = compileBuiltIn("(https?://[^\\s\"'<>?#]+)[?#][^\\s\"'<>]+", UREGEX_CASE_INSENSITIVE);
    q.usersPath = compileBuiltIn("/Users/[^/\\s\"'\\\\]+", 0);
    q.volumesPath = compileBuiltIn("/Volumes/[^/\\s\"'\\\\]+", 0);
    q.bearer = compileBuiltIn("\\bBearer\\s+\\S+", UREGEX_CASE_INSENSITIVE);
    q.authHeader = compileBuiltIn("\\bAuthorization\\s*:\\s*[^\\r\\n]+", UREGEX_CASE_INSENSITIVE);
    return q;
  }();
  return p;
}

constexpr std::array<const char*, 17> kUsernameStopwords = {
    "root", "admin", "administrator", "user", "users", "home", "local", "api", "status",
    "error", "ok", "true", "false", "null", "none", "macos", "apple"};

void replaceAllLiteral(std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t hit = text.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out += to;
    pos = hit + from.size();
  }
  if (pos == 0) return;
  out.append(text, pos, std::string::npos);
  text = std::move(out);
}

// Replaces every match of `pattern` in `text` by `replacement` ("$1" is group 1).
// On an engine error the text is left as it was.
void replaceAll(UnicodeString& text, const RegexPattern& pattern, const char* replacement) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<RegexMatcher> m(pattern.matcher(text, status));
  if (U_FAILURE(status) || !m) return;
  UnicodeString out = m->replaceAll(UnicodeString::fromUTF8(replacement), status);
  if (U_SUCCESS(status)) text = out;
}

bool findsIn(const RegexPattern& pattern, const UnicodeString& line) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<RegexMatcher> m(pattern.matcher(line, status));
  if (U_FAILURE(status) || !m) return false;
  const bool found = m->find(status);
  return U_SUCCESS(status) && found;
}

bool fullyMatches(const RegexPattern& pattern, const UnicodeString& text) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<RegexMatcher> m(pattern.matcher(text, status));
  if (U_FAILURE(status) || !m) return false;
  const bool matched = m->matches(status);
  return U_SUCCESS(status) && matched;
}

// The name as a pattern that matches it literally: every character that is
// not an ASCII letter or digit is written as \x{...}.
UnicodeString literalPattern(const UnicodeString& name) {
  UnicodeString out;
  for (int32_t i = 0; i < name.length();) {
    const UChar32 c = name.char32At(i);
    i += U16_LENGTH(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out.append(c);
    } else {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\x{%X}", static_cast<unsigned>(c));
      out.append(UnicodeString(buf, -1, US_INV));
    }
  }
  return out;
}

void redactUsername(UnicodeString& text, const std::string& username) {
  const UnicodeString name = UnicodeString::fromUTF8(username);
  if (name.countChar32() < 3) return;
  UnicodeString lower(name);
  lower.toLower(icu::Locale::getRoot());
  std::string lowerUtf8;
  lower.toUTF8String(lowerUtf8);
  for (const char* w : kUsernameStopwords)
    if (lowerUtf8 == w) return;
  UnicodeString source = UnicodeString::fromUTF8("(?<![A-Za-z0-9_])");
  source += literalPattern(name);
  source += UnicodeString::fromUTF8("(?![A-Za-z0-9_])");
  UErrorCode status = U_ZERO_ERROR;
  UParseError pe{};
  std::unique_ptr<RegexPattern> p(RegexPattern::compile(source, 0, pe, status));
  if (U_FAILURE(status) || !p) return;  // skip this rule
  replaceAll(text, *p, "[USER_REDACTED]");
}

void filterKeyBlocks(UnicodeString& text) {
  const Patterns& pt = patterns();
  static const UnicodeString marker = UnicodeString::fromUTF8("[REDACTED_PRIVATE_KEY_BLOCK]");
  std::vector<UnicodeString> out;
  bool inside = false;
  int32_t start = 0;
  const int32_t n = text.length();
  for (;;) {
    int32_t nl = text.indexOf(static_cast<char16_t>(u'\n'), start);
    const int32_t end = nl < 0 ? n : nl;
    UnicodeString line(text, start, end - start);
    const bool begin = findsIn(*pt.pemBegin, line);
    const bool endMark = findsIn(*pt.pemEnd, line);
    if (inside) {
      if (endMark) inside = false;
    } else if (begin) {
      out.push_back(marker);
      inside = !endMark;
    } else if (endMark) {
      // The block's start was lost: its base64 body lines are above us.
      while (!out.empty()) {
        UnicodeString trimmed(out.back());
        trimmed.trim();
        if (!fullyMatches(*pt.base64Line, trimmed)) break;
        out.pop_back();
      }
      out.push_back(marker);
    } else {
      out.push_back(std::move(line));
    }
    if (nl < 0) break;
    start = nl + 1;
  }
  UnicodeString joined;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i) joined.append(static_cast<char16_t>(u'\n'));
    joined.append(out[i]);
  }
  text = joined;
}

}  // namespace

std::string InstallerDiagnostics::redactText(const std::string& input, const std::string& homeDir,
                                             const std::string& username) {
  const Patterns& pt = patterns();

  // 1. Line endings.
  std::string text = input;
  replaceAllLiteral(text, "\r\n", "\n");
  std::replace(text.begin(), text.end(), '\r', '\n');

  // 2. Home directory, as given and with its links resolved; longest first.
  if (!homeDir.empty()) {
    std::vector<std::string> candidates{homeDir};
    if (char* resolved = ::realpath(homeDir.c_str(), nullptr)) {
      std::string r(resolved);
      std::free(resolved);
      if (!r.empty() && r != homeDir) candidates.push_back(r);
    }
    const auto chars = [](const std::string& s) {
      return UnicodeString::fromUTF8(s).countChar32();
    };
    std::stable_sort(candidates.begin(), candidates.end(),
                     [&](const std::string& a, const std::string& b) { return chars(a) > chars(b); });
    for (const auto& c : candidates) replaceAllLiteral(text, c, "~");
  }

  UnicodeString u = UnicodeString::fromUTF8(text);

  // 3. User name, only where it is not part of a longer identifier.
  redactUsername(u, username);

  // 4. Private-key and signature blocks, line by line.
  filterKeyBlocks(u);

  // 5-11.
  replaceAll(u, *pt.email, "[EMAIL_REDACTED]");
  replaceAll(u, *pt.urlParam, "$1[REDACTED]");
  replaceAll(u, *pt.urlQuery, "$1?[REDACTED_QUERY]");
  replaceAll(u, *pt.usersPath, "~");
  replaceAll(u, *pt.volumesPath, "/Volumes/[REDACTED]");
  replaceAll(u, *pt.bearer, "Bearer [REDACTED]");
  replaceAll(u, *pt.authHeader, "Authorization: [REDACTED]");

  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string InstallerDiagnostics::redactText(const std::string& text) {
  std::string login;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_name) login = pw->pw_name;
  return redactText(text, platformHomeDir(), login);
}

}  // namespace ombrel
