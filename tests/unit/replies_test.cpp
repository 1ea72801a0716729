#include "pipeline/replies.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <ostream>
#include <string>
#include <vector>

namespace ombrel {
namespace {

using Skills = std::vector<SkillHostItem>;
using Checks = std::vector<ChecklistItem>;

struct StatusCase {
  const char* name;
  const char* reply;
  Skills skills;
  Checks checklist;
};

// The case's own words, so ctest's names and labels stay short and stable.
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

// "one bare string empties ..." -> "OneBareStringEmpties..."
std::string caseName(const char* name) {
  std::string out;
  bool up = true;
  for (const char* p = name; *p; ++p) {
    const auto ch = static_cast<unsigned char>(*p);
    if (std::isalnum(ch)) {
      out += up ? static_cast<char>(std::toupper(ch)) : static_cast<char>(ch);
      up = false;
    } else {
      up = true;
    }
  }
  return out;
}

class StatusReplyTable : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusReplyTable, BuildsListsByTheRules) {
  const StatusCase& c = GetParam();
  auto lists = parseStatusReply(c.reply);
  ASSERT_TRUE(lists.has_value()) << c.name;
  EXPECT_EQ(lists->first, c.skills) << c.name;
  EXPECT_EQ(lists->second, c.checklist) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StatusReplyTable,
    ::testing::Values(
        StatusCase{"full elements keep reply order",
                   R"({"skills":[{"host":"b","label":"B","detected":true,"installed":true},
                                 {"host":"a","label":"A","detected":false,"installed":true}],
                       "checklist":[{"id":"cli","label":"命令行工具","done":true},
                                    {"id":"skill","label":"Skill","done":false}]})",
                   {{"b", "B", true, true}, {"a", "A", false, true}},
                   {{"cli", "命令行工具", true}, {"skill", "Skill", false}}},
        StatusCase{"element without host is skipped, others stay",
                   R"({"skills":[{"label":"x"},{"host":"codex","label":"Codex"}]})",
                   {{"codex", "Codex", false, false}},
                   {}},
        StatusCase{"non-string host is skipped",
                   R"({"skills":[{"host":7},{"host":"c"}]})",
                   {{"c", "c", false, false}},
                   {}},
        StatusCase{"one bare string empties the whole skills list",
                   R"({"skills":[{"host":"a"},"b"],"checklist":[{"id":"i","label":"L"}]})",
                   {},
                   {{"i", "L", false}}},
        StatusCase{"missing label falls back to host; non-Boolean flags are false",
                   R"({"skills":[{"host":"gemini","label":null,"detected":1,"installed":"yes"}]})",
                   {{"gemini", "gemini", false, false}},
                   {}},
        StatusCase{"checklist element without label or id is dropped",
                   R"({"checklist":[{"id":"a"},{"label":"b"},{"id":"c","label":"C","done":"1"},
                                    {"id":3,"label":"d"}]})",
                   {},
                   {{"c", "C", false}}},
        StatusCase{"one non-object empties the checklist only",
                   R"({"skills":[{"host":"h"}],"checklist":[{"id":"a","label":"A"},[]]})",
                   {{"h", "h", false, false}},
                   {}},
        StatusCase{"lists of another type or missing are empty",
                   R"({"skills":{"host":"h"},"checklist":"none"})", {}, {}},
        StatusCase{"empty object", "{}", {}, {}}),
    [](const auto& info) { return caseName(info.param.name); });

TEST(StatusReply, NotAnObjectIsNoReply) {
  for (const char* text : {"", "not json", "[]", "\"skills\"", "null", "{\"skills\":[]"}) {
    EXPECT_FALSE(parseStatusReply(text).has_value()) << text;
  }
}

TEST(InstallReply, SucceedsOnlyWithBooleanTrueOk) {
  for (const char* text : {"", "[1]", "{}", R"({"ok":false})", R"({"ok":"true"})", R"({"ok":1})",
                           R"({"ok":null})", "{\"ok\":true"}) {
    EXPECT_FALSE(parseInstallReply(text).has_value()) << text;
  }
}

TEST(InstallReply, DefaultsAndTypeRules) {
  struct Case {
    const char* reply;
    InstallReplyFields want;
  };
  const Case cases[] = {
      {R"({"ok":true})", {"1.0.1", "installed", "", {}}},
      {R"({"ok":true,"version":"1.2.0","status":"upgraded","cli_path":"/h/bin/m","warnings":["w1","w2"]})",
       {"1.2.0", "upgraded", "/h/bin/m", {"w1", "w2"}}},
      {R"({"ok":true,"version":120,"status":false,"cli_path":null,"warnings":"w"})",
       {"1.0.1", "installed", "", {}}},
      // A single non-string element voids the whole list.
      {R"({"ok":true,"warnings":["a",3,"b"]})", {"1.0.1", "installed", "", {}}},
  };
  for (const auto& c : cases) {
    auto got = parseInstallReply(c.reply);
    ASSERT_TRUE(got.has_value()) << c.reply;
    EXPECT_EQ(*got, c.want) << c.reply;
  }
}

TEST(MetadataReply, AcceptsBothUrlsIgnoringOtherKeys) {
  auto urls = parseMetadataReply(
      R"({"download_url":"https://h/api/files/a","signature_url":"https://h/api/files/b","x":1})");
  ASSERT_TRUE(urls.has_value());
  EXPECT_EQ(urls->downloadUrl, "https://h/api/files/a");
  EXPECT_EQ(urls->signatureUrl, "https://h/api/files/b");
}

TEST(MetadataReply, UnusableShapesAreRefused) {
  for (const char* text :
       {"[]", "{}", "\"x\"", "1", "null", R"({"download_url":"u"})", R"({"signature_url":"s"})",
        R"({"download_url":1,"signature_url":"s"})", R"({"download_url":"u","signature_url":null})"}) {
    EXPECT_FALSE(parseMetadataReply(text).has_value()) << text;
  }
}

TEST(MetadataReply, BodyThatIsNotJsonThrowsTheReadersError) {
  for (const char* text : {"not json", "", "{\"download_url\":"}) {
    EXPECT_THROW(parseMetadataReply(text), nlohmann::json::parse_error) << text;
  }
}

TEST(MetadataReply, ErrorTextOnlyFromAStringErrorKey) {
  EXPECT_EQ(metadataErrorText(R"({"error":"授权已过期"})"), "授权已过期");
  EXPECT_EQ(metadataErrorText(R"({"error":""})"), "");
  for (const char* text : {"<html>500</html>", "[]", R"({"error":3})", R"({"message":"x"})",
                           R"({"error":null})", ""}) {
    EXPECT_FALSE(metadataErrorText(text).has_value()) << text;
  }
}

TEST(ExtractReply, NeedsStringRootDir) {
  EXPECT_EQ(parseExtractReply(
                R"({"root_dir": "/w/extracted/ombrelvmmanager-mailbox-v1.2.0", "version": "1.2.0"})"
                "\n"),
            "/w/extracted/ombrelvmmanager-mailbox-v1.2.0");
  for (const char* text : {"", "ok", "[]", R"({"version":"1.2.0"})", R"({"root_dir":5})"}) {
    EXPECT_FALSE(parseExtractReply(text).has_value()) << text;
  }
}

TEST(InstalledVersion, DottedTriplesOfAnyLengthOnly) {
  const std::string longField(7, '9');
  const std::string huge(60000, '1');
  struct Case {
    std::string json;
    bool ok;
  };
  const Case cases[] = {
      {R"({"version":"1.2.0"})", true},
      {R"({"version":"0.0.0","name":"x"})", true},
      {R"({"version":")" + longField + R"(.0.0"})", true},
      {R"({"version":")" + huge + R"(.1.1"})", true},
      {R"({"version":"1.2"})", false},
      {R"({"version":"1.2.3.4"})", false},
      {R"({"version":"1..3"})", false},
      {R"({"version":".1.2.3"})", false},
      {R"({"version":"1.2.3."})", false},
      {R"({"version":"v1.2.3"})", false},
      {R"({"version":"1.2.3\n"})", false},
      {R"({"version":" 1.2.3"})", false},
      {R"({"version":"１.２.３"})", false},  // full-width digits
      {R"({"version":""})", false},
      {R"({"version":123})", false},
      {R"({"name":"x"})", false},
      {R"(["1.2.3"])", false},
      {"not json", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto got = installedVersionFromReleaseJson(c.json);
    EXPECT_EQ(got.has_value(), c.ok) << c.json.substr(0, 80);
  }
  EXPECT_EQ(installedVersionFromReleaseJson(R"({"version":"1.2.0"})"), "1.2.0");
}

TEST(MetadataRequestBody, NamesProductVersionAndPlatformOnly) {
  auto body = nlohmann::json::parse(metadataRequestBody("1.0.10", "linux-x86_64"));
  EXPECT_EQ(body, nlohmann::json({{"product", "OmbrelVMManager-Mailbox"},
                                  {"installer_version", "1.0.10"},
                                  {"platform", "linux-x86_64"}}));
}

}  // namespace
}  // namespace ombrel
