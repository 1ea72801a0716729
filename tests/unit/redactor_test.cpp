#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "diagnostics/installer_diagnostics.h"
#include "support/test_env.h"

using ombrel::InstallerDiagnostics;

namespace {

const std::string kHome = "/Users/zhangwei";
const std::string kUser = "zhangwei";

std::string redact(const std::string& text, const std::string& home = kHome,
                   const std::string& user = kUser) {
  return InstallerDiagnostics::redactText(text, home, user);
}

const std::string kBody = "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7";

struct Leak {
  const char* name;
  std::string input;
  std::vector<std::string> mustNotSurvive;
};

TEST(RedactText, LeakCases) {
  const std::vector<Leak> cases = {
      {"email with plus tag and sub-domains", "contact li.si+vm@mail.corp.example.com.cn now",
       {"li.si+vm", "mail.corp", "@"}},
      {"signed download url",
       "GET https://dist.ombrel.example/api/files/1.0.3/tarball?lid=41&exp=1760000000&sig=SeCrEtSiG&token=tOkEn",
       {"SeCrEtSiG", "tOkEn", "1760000000"}},
      {"pkcs8 full", "-----BEGIN PRIVATE KEY-----\n" + kBody + "\n-----END PRIVATE KEY-----\nafter", {kBody}},
      {"pkcs8 truncated", "-----BEGIN PRIVATE KEY-----\n" + kBody, {kBody}},
      {"encrypted pkcs8 truncated", "x -----BEGIN ENCRYPTED PRIVATE KEY-----\n" + kBody + "\nmore", {kBody, "more"}},
      {"openssh truncated", "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmU=", {"b3BlbnNzaC1rZXkt"}},
      {"ssh signature truncated", "-----BEGIN SSH SIGNATURE-----\nU1NIU0lHAAAAAQAAADMAAAALc3No", {"U1NIU0lHAAAA"}},
      {"home and volume paths", "open /Users/zhangwei/Desktop/notes.txt /Volumes/Secret Disk",
       {"zhangwei", "Secret"}},
      {"other user's home", "see /Users/lisi/Documents/a.txt", {"lisi"}},
      {"authorization bearer", "Authorization: Bearer eyJhbGciOi.tok", {"eyJhbGciOi", "Bearer"}},
      {"bare bearer", "sent bearer abc.def-123 ok", {"abc.def-123"}},
      {"user name standing alone", "user zhangwei logged in (zhangwei).", {"zhangwei"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = redact(c.input);
    for (const auto& secret : c.mustNotSurvive) EXPECT_EQ(out.find(secret), std::string::npos) << out;
  }
}

struct Exact {
  const char* name;
  std::string input;
  std::string expected;
  std::string home = kHome;
  std::string user = kUser;
};

TEST(RedactText, ExactOutputs) {
  const std::vector<Exact> cases = {
      {"full block becomes one marker line; next line kept",
       "-----BEGIN PRIVATE KEY-----\n" + kBody + "\n-----END PRIVATE KEY-----\nordinary text",
       "[REDACTED_PRIVATE_KEY_BLOCK]\nordinary text"},
      {"begin and end on one line",
       "a\nx -----BEGIN RSA PRIVATE KEY-----abc-----END RSA PRIVATE KEY----- y\nb",
       "a\n[REDACTED_PRIVATE_KEY_BLOCK]\nb"},
      {"lost begin: base64 lines above the end line go, a normal line stays",
       "keep this line\nQUJDRA==\n" + kBody + "\n  ZZZZ  \n-----END PRIVATE KEY-----\ntail",
       "keep this line\n[REDACTED_PRIVATE_KEY_BLOCK]\ntail"},
      {"never-ending block drops the rest", "head\n-----BEGIN SSH SIGNATURE-----\nAAAA\nBBBB\n",
       "head\n[REDACTED_PRIVATE_KEY_BLOCK]"},
      {"public key header is not a private block", "-----BEGIN PUBLIC KEY-----\nAAAA",
       "-----BEGIN PUBLIC KEY-----\nAAAA"},
      {"lower-case begin is not a block", "-----begin private key-----\nAAAA",
       "-----begin private key-----\nAAAA"},
      {"download url keeps scheme host path",
       "https://dist.ombrel.example/api/files/1.0.3/tarball?lid=1&exp=2&sig=3&token=4",
       "https://dist.ombrel.example/api/files/1.0.3/tarball?[REDACTED_QUERY]"},
      {"secret values outside a url", "args: ?sig=abc &TOKEN=xyz &other=1",
       "args: ?sig=[REDACTED] &TOKEN=[REDACTED] &other=1"},
      {"fragment", "see http://h.example/p#frag\"x", "see http://h.example/p?[REDACTED_QUERY]\"x"},
      {"home prefix and volume", "open /Users/zhangwei/Desktop/a.txt /Volumes/Backup/x",
       "open ~/Desktop/a.txt /Volumes/[REDACTED]/x"},
      {"other user's home keeps the rest", "/Users/lisi/Documents/a.txt", "~/Documents/a.txt"},
      {"authorization header to end of line", "Authorization: Bearer abc def\nnext",
       "Authorization: [REDACTED]\nnext"},
      {"auth header case-insensitive", "authorization:Basic Zm9vOmJhcg==", "Authorization: [REDACTED]"},
      {"email", "mail li.si+vm@mail.corp.example.com.cn.", "mail [EMAIL_REDACTED]."},
      {"CRLF and CR become LF", "a\r\nb\rc\r\r\nd", "a\nb\nc\n\nd"},
      {"two-letter user name kept", "zw did zw things", "zw did zw things", "/home/zw", "zw"},
      {"stop-word user name kept", "admin Admin ADMIN", "admin Admin ADMIN", "/home/admin", "Admin"},
      {"name inside longer identifiers kept", "xzhangwei zhangwei_1 zhangwei2 _zhangwei",
       "xzhangwei zhangwei_1 zhangwei2 _zhangwei"},
      {"name between punctuation replaced", "(zhangwei) zhangwei-x /zhangwei/ zhangwei.",
       "([USER_REDACTED]) [USER_REDACTED]-x /[USER_REDACTED]/ [USER_REDACTED]."},
      {"user name match is case-sensitive", "ZhangWei zhangwei", "ZhangWei [USER_REDACTED]"},
      {"user name with pattern characters", "a.b+c at a.b+c", "[USER_REDACTED] at [USER_REDACTED]",
       "/nowhere", "a.b+c"},
      {"home replaced without boundary", "/home/zhangweiX", "~X", "/home/zhangwei", "nobodyhere"},
      {"empty home and user", "/home/x stays", "/home/x stays", "", ""},
      {"empty text", "", ""},
      {"trailing line feed kept", "a\n", "a\n"},
      {"non-ASCII text survives", "安装完成 ✓\n路径 /opt/应用", "安装完成 ✓\n路径 /opt/应用"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redact(c.input, c.home, c.user), c.expected);
  }
}

TEST(RedactText, HomeThroughSymlinkIsReplacedLongestFirst) {
  ombrel::test::TempDir t("redact");
  const std::string real = t.sub("real-home-directory");
  ombrel::test::makeDirs(real);
  const std::string link = t.sub("h");
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  const std::string out = redact("a " + real + "/x b " + link + "/y", link, "nobodyhere");
  EXPECT_EQ(out, "a ~/x b ~/y");
}

TEST(RedactText, ConcurrentCallsAgree) {
  const std::string input = "mail a@b.example.org /Users/zhangwei/x\n-----BEGIN PRIVATE KEY-----\nAAAA";
  const std::string expected = redact(input);
  std::vector<std::thread> threads;
  std::vector<int> ok(8, 0);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      int good = 0;
      for (int i = 0; i < 200; ++i) good += redact(input) == expected;
      ok[static_cast<std::size_t>(t)] = good;
    });
  for (auto& th : threads) th.join();
  for (int v : ok) EXPECT_EQ(v, 200);
}

TEST(RedactText, DefaultOverloadUsesThisUsersHome) {
  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  if (home.empty() || home == "/") GTEST_SKIP() << "no usable HOME";
  EXPECT_EQ(InstallerDiagnostics::redactText("x " + home + "/f"), "x ~/f");
}

}  // namespace
