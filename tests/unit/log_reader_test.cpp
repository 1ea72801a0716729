// Reading log lines back. Plain lines take a quick path, the rest the full
// JSON reader; each case states the event it must give (or none), so both
// roads are held to the same fixed answers, at and past every limit.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "diagnostics/installer_diagnostics.h"

namespace ombrel {
namespace {

using nlohmann::json;

constexpr const char* kTs = "2026-12-08T00:00:00Z";

std::string line(const std::string& httpStatus, const std::string& bytes) {
  return R"({"bytes_downloaded":)" + bytes +
         R"(,"duration_ms":null,"error_code":"none","expected_bytes":null,"http_status":)" + httpStatus +
         R"(,"sha256_matched":null,"source":"cdn","status":"ok","step":"base_download","ts":"2026-12-08T00:00:00Z"})";
}

// The sanitised event of a base_download/ok/cdn line.
json event(json httpStatus, json bytes, const char* step = "base_download") {
  return {{"bytes_downloaded", bytes}, {"duration_ms", nullptr}, {"error_code", "none"},
          {"expected_bytes", nullptr},  {"http_status", httpStatus}, {"sha256_matched", nullptr},
          {"source", "cdn"},            {"status", "ok"},          {"step", step},
          {"ts", kTs}};
}

struct Case {
  std::string text;
  std::optional<json> want;  // nothing: the line is skipped
};

void expectTable(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto events = InstallerDiagnostics::parseLogBytes(c.text + "\n", false);
    if (!c.want) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], *c.want);
  }
}

TEST(LogReader, NumbersAtEveryLimit) {
  expectTable({
      {line("200", "0"), event(200, 0)},
      {line("200", "1024"), event(200, 1024)},
      {line("200", "999999999999999999"), event(200, 999999999999999999LL)},  // 18 digits
      {line("200", "9223372036854775807"), event(200, 9223372036854775807LL)},  // int64 max
      {line("200", "9223372036854775808"), event(200, nullptr)},               // one past
      {line("200", "18446744073709551616"), event(200, nullptr)},              // past uint64
      {line("200", "123456789012345678901234567890"), event(200, nullptr)},
      {line("200", "-1"), event(200, nullptr)},
      {line("200", "007"), std::nullopt},  // not JSON
      {line("200", "1.5"), event(200, nullptr)},
      {line("200", "1e3"), event(200, nullptr)},
      {line("200", "true"), event(200, nullptr)},
  });
}

TEST(LogReader, HttpStatusRangeEscapesAndDuplicateKeys) {
  json bare = event(nullptr, nullptr);
  json mailbox = bare;
  mailbox["step"] = "mailbox_auth";
  expectTable({
      {line("99", "1"), event(nullptr, 1)},
      {line("100", "1"), event(100, 1)},
      {line("599", "1"), event(599, 1)},
      {line("600", "1"), event(nullptr, 1)},
      {R"({"step":"base\u005fdownload","status":"ok","source":"cdn","ts":"2026-12-08T00:00:00Z"})", bare},
      {R"({"step":"base_download","status":"ok","source":"cdn","ts":"2026-12-08T00:00:00Z","extra":{"nested":[1,2]}})",
       bare},
      // The full reader keeps the last of a repeated key.
      {R"({"step":"base_download","step":"mailbox_auth","status":"ok","source":"cdn","ts":"2026-12-08T00:00:00Z"})",
       mailbox},
  });
}

// A line is exactly one JSON value, or it is skipped: a NUL ends the text for
// some readers, so bytes after it would otherwise go unseen.
TEST(LogReader, LineThatIsNotExactlyOneJsonValueIsSkipped) {
  const std::string valid = line("200", "5");
  const std::string escaped =
      R"({"step":"base\u005fdownload","status":"ok","source":"cdn","ts":"2026-12-08T00:00:00Z"})";
  for (const std::string& bad : {
           valid + std::string("\0 junk", 6),
           valid + std::string("\0", 1),
           std::string("\0", 1) + valid,
           valid.substr(0, 20) + std::string("\0", 1) + valid.substr(20),
           escaped + std::string("\0{\"x\":1}", 8),
           valid + " " + valid,
           valid + "x",
           valid + "}",
           escaped + escaped,
       }) {
    std::string shown = bad;
    for (char& c : shown)
      if (c == '\0') c = '@';
    SCOPED_TRACE(shown);
    EXPECT_TRUE(InstallerDiagnostics::parseLogBytes(bad + "\n", false).empty());
  }
  // The neighbours of a skipped line are still read.
  const auto events =
      InstallerDiagnostics::parseLogBytes(valid + "\n" + valid + std::string("\0x", 2) + "\n" + valid + "\n", false);
  EXPECT_EQ(events, (std::vector<json>{event(200, 5), event(200, 5)}));
}

// A line of ours cut short by a full disk, with the next line glued to it
// where the cut could not be taken back: the cut one is lost, the next is read.
TEST(LogReader, CutLineGluedToTheNextLosesOnlyTheCutOne) {
  const std::string cut = line("200", "5");
  const std::string next = line("404", "6");
  for (std::size_t k = 1; k < cut.size(); ++k) {
    SCOPED_TRACE(k);
    const auto events = InstallerDiagnostics::parseLogBytes(
        line("200", "4") + "\n" + cut.substr(0, k) + next + "\n" + line("200", "7") + "\n", false);
    ASSERT_EQ(events, (std::vector<json>{event(200, 4), event(404, 6), event(200, 7)}));
  }
  // Only a cut line of ours gives way to what follows it: a whole value, or
  // text that is not the start of one of our lines, leaves the line unread.
  for (const std::string& head : {cut + " ", cut, std::string("junk"), std::string("{\"x\":"),
                                  cut.substr(0, 30) + "{"}) {
    SCOPED_TRACE(head);
    EXPECT_TRUE(InstallerDiagnostics::parseLogBytes(head + next + "\n", false).empty());
  }
}

}  // namespace
}  // namespace ombrel
