// The proxy source's rules as tables: the environment as curl reads it, the
// no-proxy list, and the Mac's settings (manual proxy with its exceptions,
// an automatic-configuration answer) given as plain values.
#include "core/proxy_source.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace ombrel {
namespace {

EnvLookup envOf(const std::map<std::string, std::string>& vars) {
  return [vars](const char* name) -> const char* {
    const auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  };
}

TEST(ProxyFromEnvironment, ReadsTheVariablesAsCurlDoesForHttps) {
  const std::string url = "https://dist.ombrel.test/api/download";
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    std::string proxy;   // "" : direct
    std::string origin;  // which variable decided
  } cases[] = {
      {"nothing set", {}, "", ""},
      {"https_proxy", {{"https_proxy", "http://p.corp:3128"}}, "http://p.corp:3128/", "https_proxy"},
      {"HTTPS_PROXY", {{"HTTPS_PROXY", "http://p.corp:3128"}}, "http://p.corp:3128/", "HTTPS_PROXY"},
      {"lower case first", {{"https_proxy", "http://low:1"}, {"HTTPS_PROXY", "http://up:2"}}, "http://low:1/",
       "https_proxy"},
      {"all_proxy after the scheme's own",
       {{"all_proxy", "http://all:1"}, {"HTTPS_PROXY", "http://own:2"}}, "http://own:2/", "HTTPS_PROXY"},
      {"ALL_PROXY alone", {{"ALL_PROXY", "socks5h://s.corp:1080"}}, "socks5h://s.corp:1080/", "ALL_PROXY"},
      {"http_proxy is for http only", {{"http_proxy", "http://p:1"}, {"HTTP_PROXY", "http://p:1"}}, "", ""},
      {"blank counts as unset", {{"https_proxy", "  \n"}, {"ALL_PROXY", "http://all:1"}}, "http://all:1/",
       "ALL_PROXY"},
      {"no scheme means http", {{"https_proxy", "p.corp:8080"}}, "http://p.corp:8080/", "https_proxy"},
      {"no_proxy names the host", {{"https_proxy", "http://p:1"}, {"no_proxy", "dist.ombrel.test"}}, "",
       "no_proxy"},
      {"NO_PROXY star", {{"https_proxy", "http://p:1"}, {"NO_PROXY", "*"}}, "", "NO_PROXY"},
      {"no_proxy elsewhere", {{"https_proxy", "http://p:1"}, {"no_proxy", "example.com"}}, "http://p:1/",
       "https_proxy"},
      {"lower no_proxy wins", {{"https_proxy", "http://p:1"}, {"no_proxy", "x.test"}, {"NO_PROXY", "*"}},
       "http://p:1/", "https_proxy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProxyRoute r = proxyFromEnvironment(url, envOf(c.vars));
    EXPECT_EQ(r.proxy, c.proxy);
    EXPECT_EQ(r.origin, c.origin);
    EXPECT_EQ(r.invalid, "");
  }
}

TEST(ProxyFromEnvironment, CredentialsLeaveTheUrlDecodedAndBadSettingsNameOnlyTheirVariable) {
  const ProxyRoute r = proxyFromEnvironment(
      "https://dist.test/", envOf({{"https_proxy", "http://us%40er:p%3Ass%20w@p.corp:3128"}}));
  EXPECT_EQ(r.proxy, "http://p.corp:3128/");
  EXPECT_EQ(r.user, "us@er");
  EXPECT_EQ(r.password, "p:ss w");

  for (const char* bad : {"ftp://p.corp:21", "http://", "http://[::1", "file:///etc/passwd"}) {
    SCOPED_TRACE(bad);
    const ProxyRoute b = proxyFromEnvironment("https://dist.test/", envOf({{"HTTPS_PROXY", bad}}));
    EXPECT_EQ(b.invalid, "HTTPS_PROXY");
  }
}

TEST(NoProxy, DomainsSuffixesStarAndAddresses) {
  struct Case {
    const char* list;
    const char* host;
    bool match;
  } cases[] = {
      {"dist.test", "dist.test", true},
      {"dist.test", "DIST.TEST", true},
      {"dist.test", "dist.test.", true},
      {"test", "dist.test", true},
      {".test", "dist.test", true},
      {".test", "test", true},
      {"st.test", "dist.test", false},
      {"dist.test", "test", false},
      {"a.test, b.test", "b.test", true},
      {"a.test b.test", "b.test", true},
      {"*", "anything.example", true},
      {" * ", "anything.example", true},
      {"*.test", "dist.test", false},  // curl has no wildcards but the lone star
      {"", "dist.test", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.0/8", "127.9.9.9", true},
      {"10.0.0.0/8", "127.0.0.1", false},
      {"::1", "[::1]", true},
      {"[::1]", "::1", true},
      {"127.0.0.1", "localhost", false},
      {"localhost", "127.0.0.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.list) + " / " + c.host);
    EXPECT_EQ(noProxyMatches(c.list, c.host), c.match);
  }
}

TEST(SystemProxy, ExceptionListsAsTheMacReadsThem) {
  SystemProxySettings s;
  s.exceptions = {"*.local", "169.254/16", "internal.corp", ".lab.corp", "10.1.2.3"};
  struct Case {
    const char* host;
    bool simpleExcluded;
    bool match;
  } cases[] = {
      {"printer.local", false, true},
      {"local", false, false},
      {"169.254.3.4", false, true},
      {"169.255.3.4", false, false},
      {"internal.corp", false, true},
      {"www.internal.corp", false, false},
      {"a.lab.corp", false, true},
      {"10.1.2.3", false, true},
      {"dist.ombrel.test", false, false},
      {"intranet", false, false},
      {"intranet", true, true},
      {"dist.ombrel.test", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    s.excludeSimpleHostnames = c.simpleExcluded;
    EXPECT_EQ(systemExceptionMatches(s, c.host), c.match);
  }
}

TEST(SystemProxy, AutomaticConfigurationAnswers) {
  struct Case {
    const char* answer;
    std::string proxy;
  } cases[] = {
      {"DIRECT", ""},
      {"PROXY p.corp:8080; DIRECT", "http://p.corp:8080/"},
      {"proxy p.corp:8080", "http://p.corp:8080/"},
      {"  PROXY   p.corp:8080 ;DIRECT", "http://p.corp:8080/"},
      {"HTTPS tls.corp:443", "https://tls.corp:443/"},
      {"SOCKS5 s.corp:1080; PROXY p.corp:1", "socks5h://s.corp:1080/"},
      {"PROXY [fd00::1]:3128; DIRECT", "http://[fd00::1]:3128/"},  // as the Mac's answer spells IPv6
      {"BOGUS x:1; PROXY p.corp:3128", "http://p.corp:3128/"},
      {"PROXY; PROXY p.corp:3128", "http://p.corp:3128/"},
      {"PROXY u:pw@p.corp:1; DIRECT", ""},  // no credentials from a script
      {"", ""},
      {"garbage", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    const ProxyRoute r = routeFromPacAnswer(c.answer);
    EXPECT_EQ(r.proxy, c.proxy);
    EXPECT_EQ(r.invalid, "");
    EXPECT_EQ(r.user, "");
  }
}

TEST(SystemProxy, SettingsChooseTheScriptThenTheManualProxyThenDirect) {
  const std::string url = "https://dist.ombrel.test/x";
  SystemProxySettings manual;
  manual.httpsEnabled = true;
  manual.httpsHost = "p.corp";
  manual.httpsPort = 3128;
  std::string askedScript, askedUrl;
  const PacRunner pacAnswering = [&](const std::string& pac, const std::string& u) -> std::optional<std::string> {
    askedScript = pac;
    askedUrl = u;
    return "PROXY pac.corp:8080; DIRECT";
  };
  const PacRunner pacFailing = [](const std::string&, const std::string&) { return std::optional<std::string>(); };

  EXPECT_EQ(proxyFromSystemSettings(manual, url, pacAnswering).proxy, "http://p.corp:3128/");
  EXPECT_EQ(askedScript, "") << "no script configured";

  SystemProxySettings both = manual;
  both.autoConfigEnabled = true;
  both.autoConfigUrl = "http://wpad.corp/proxy.pac";
  EXPECT_EQ(proxyFromSystemSettings(both, url, pacAnswering).proxy, "http://pac.corp:8080/");
  EXPECT_EQ(askedScript, "http://wpad.corp/proxy.pac");
  EXPECT_EQ(askedUrl, url);
  EXPECT_EQ(proxyFromSystemSettings(both, url, pacFailing).proxy, "http://p.corp:3128/") << "falls back to manual";

  SystemProxySettings excepted = manual;
  excepted.exceptions = {"*.ombrel.test"};
  EXPECT_TRUE(proxyFromSystemSettings(excepted, url, pacAnswering).direct());
  SystemProxySettings off = manual;
  off.httpsEnabled = false;
  EXPECT_TRUE(proxyFromSystemSettings(off, url, pacAnswering).direct());
  SystemProxySettings v6 = manual;
  v6.httpsHost = "fd00::1";
  EXPECT_EQ(proxyFromSystemSettings(v6, url, pacAnswering).proxy, "http://[fd00::1]:3128/");
}

}  // namespace
}  // namespace ombrel
