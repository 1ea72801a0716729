// Reading log lines back: the fast path for plain lines and the full JSON
// reader must agree on every line, including numbers at and past the limits.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "diagnostics/installer_diagnostics.h"

namespace ombrel {
namespace {

using nlohmann::json;

std::string line(const std::string& httpStatus, const std::string& bytes) {
  return R"({"bytes_downloaded":)" + bytes +
         R"(,"duration_ms":null,"error_code":"none","expected_bytes":null,"http_status":)" + httpStatus +
         R"(,"sha256_matched":null,"source":"cdn","status":"ok","step":"base_download","ts":"2026-12-08T00:00:00Z"})";
}

// What the full reader makes of the same line: parse, then sanitise.
std::optional<json> viaFullReader(const std::string& text) {
  json parsed = json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return InstallerDiagnostics::sanitizeEventDict(parsed);
}

TEST(LogReader, NumbersAgreeWithTheFullReaderAtEveryLimit) {
  struct Case {
    const char* bytes;
    json want;  // sanitised bytes_downloaded
  };
  const std::vector<Case> cases = {
      {"0", 0},
      {"1024", 1024},
      {"999999999999999999", 999999999999999999LL},       // 18 digits: the fast path
      {"9223372036854775807", 9223372036854775807LL},     // int64 max, 19 digits
      {"9223372036854775808", nullptr},                   // one past int64
      {"18446744073709551616", nullptr},                  // past uint64
      {"123456789012345678901234567890", nullptr},        // far past every range
      {"-1", nullptr},
      {"007", nullptr},                                   // not JSON: the line is dropped
      {"1.5", nullptr},
      {"1e3", nullptr},
      {"true", nullptr},
  };
  for (const auto& c : cases) {
    const std::string text = line("200", c.bytes);
    const auto events = InstallerDiagnostics::parseLogBytes(text + "\n", false);
    const auto full = viaFullReader(text);
    if (!full) {
      EXPECT_TRUE(events.empty()) << c.bytes;
      continue;
    }
    ASSERT_EQ(events.size(), 1u) << c.bytes;
    EXPECT_EQ(events[0], *full) << c.bytes;
    EXPECT_EQ(events[0]["bytes_downloaded"], c.want) << c.bytes;
  }
}

TEST(LogReader, HttpStatusRangeAndStringEscapesTakeTheSameRoute) {
  const std::vector<std::string> lines = {
      line("99", "1"),
      line("100", "1"),
      line("599", "1"),
      line("600", "1"),
      R"({"step":"base\u005fdownload","status":"ok","source":"cdn","ts":"2026-12-08T00:00:00Z"})",
      R"({"step":"base_download","status":"ok","source":"cdn","extra":{"nested":[1,2]}})",
      R"({"step":"base_download","step":"mailbox_auth","status":"ok","source":"cdn"})",
  };
  for (const auto& text : lines) {
    const auto events = InstallerDiagnostics::parseLogBytes(text + "\n", false);
    const auto full = viaFullReader(text);
    ASSERT_EQ(events.size(), full ? 1u : 0u) << text;
    if (full) {
      EXPECT_EQ(events[0], *full) << text;
    }
  }
}

}  // namespace
}  // namespace ombrel
