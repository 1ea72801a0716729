// libcurl is loaded on the first request: the table resolves every function,
// and the shipped programs do not name the library among those the loader
// maps at start.
#include "core/curl_api.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/process_runner.h"
#include "support/test_env.h"

namespace ombrel {
namespace {

// The table is walked as a plain array of pointers, which works as long as CurlApi holds nothing
// but pointer-sized function pointers. A member of another type or size would shift or falsify the
// slots read here.
TEST(CurlApi, ResolvesEveryFunctionOfTheTable) {
  const CurlApi& api = curlApi();
  const void* const* slot = reinterpret_cast<const void* const*>(&api);
  // The bound comes from the size of the struct, so a function added to the table is covered
  // without touching this test. The index printed is its position in declaration order.
  for (size_t i = 0; i < sizeof(CurlApi) / sizeof(void*); ++i) EXPECT_NE(slot[i], nullptr) << "entry " << i;
  EXPECT_STREQ(api.easy_strerror(CURLE_OK), "No error");
  EXPECT_EQ(&curlApi(), &api) << "loaded once";
}

TEST(CurlApi, ShippedProgramsDoNotMapLibcurlAtStart) {
  for (const char* name : {"ombrel-installer", "ombrel-mailbox-install"}) {
    SCOPED_TRACE(name);
    const std::string program = std::string(OMBREL_BINARY_DIR) + "/" + name;
    // A build tree without the programs skips the case, since there is no dynamic section to read.
    if (::access(program.c_str(), X_OK) != 0) GTEST_SKIP() << program << " is not built";
    RunOptions opts;
    opts.env = minimalEnv("/", "/tmp");
    const ProcessResult r = runProcess("/usr/bin/readelf", {"-d", program}, opts);
    ASSERT_EQ(r.status, 0) << r.err;
    // This has to hold for the next check to mean anything: empty or unexpected readelf output
    // would also contain no "libcurl".
    EXPECT_NE(r.out.find("(NEEDED)"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("libcurl"), std::string::npos) << r.out;
  }
}

// The check at load, on the library's own words.
TEST(CurlLibraryVerdict, OnlyThisProgramsOpenSslAndARecentEnoughVersionPass) {
  // The cases start from what the loaded library reports, so they hold on whichever OpenSSL
  // release the machine has.
  const curl_version_info_data* real = curlApi().version_info(CURLVERSION_NOW);
  ASSERT_NE(real, nullptr);
  const std::string mine = real->ssl_version;
  struct Case {
    const char* name;
    unsigned version;
    std::string ssl;
    bool ok;
    // Tells the two refusals apart: a wrong backend gives ok and tooOld both false, a low version
    // gives ok false and tooOld true.
    bool tooOld;
  } cases[] = {
      {"the system's libcurl", real->version_num, mine, true, false},
      {"with an idle second backend", real->version_num, mine + " (SecureTransport)", true, false},
      {"an idle backend listed first", real->version_num, "(SecureTransport) " + mine, true, false},
      {"LibreSSL (Apple's libcurl)", real->version_num, "LibreSSL/3.3.6", false, false},
      {"SecureTransport first", real->version_num, "SecureTransport (" + mine + ")", false, false},
      {"GnuTLS", real->version_num, "GnuTLS/3.7.9", false, false},
      {"another OpenSSL release", real->version_num, "OpenSSL/1.1.1w", false, false},
      {"an OpenSSL whose version only starts alike", real->version_num, mine + "1", false, false},
      {"no TLS at all", real->version_num, "", false, false},
      {"the lowest version", kMinCurlVersion, mine, true, false},
      {"one below it", kMinCurlVersion - 1, mine, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy is changed, because the data behind the pointer belongs to libcurl.
    curl_version_info_data info = *real;
    info.version_num = c.version;
    // libcurl reports a build without TLS as a null ssl_version, so the empty string stands for
    // null here. The other pointers stay valid during the call because cases owns the strings.
    info.ssl_version = c.ssl.empty() ? nullptr : c.ssl.c_str();
    const CurlLibraryVerdict v = judgeCurlLibrary(info);
    EXPECT_EQ(v.ok, c.ok) << v.found;
    EXPECT_EQ(v.tooOld, c.tooOld);
  }
}

// The stand-in library in front of the real one, loaded through the same
// table in a child process: each refused option that guards the request
// fails it with its code before anything is sent; a wrong backend or an old
// version refuses before any request.
struct StandInRun {
  std::string code;
  // Stays -1 when the child's line cannot be read, so a child that died early cannot pass for one
  // that made 0 requests.
  int requests = -1;
};

// Runs one child per call, since a process loads its table once and could not switch libraries or
// refusals. The failures inside are EXPECTs because gtest's ASSERT macros need a function
// returning void.
StandInRun runWithStandIn(const std::vector<std::pair<std::string, std::string>>& vars) {
  RunOptions o;
  o.env = minimalEnv("/", "/tmp");
  for (const auto& [k, v] : vars) (*o.env)[k] = v;
  const ProcessResult r = runProcess(OMBREL_CURL_STANDIN_CHILD, {OMBREL_CURL_STANDIN}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  StandInRun out;
  char code[128] = {0};
  // Both fields must parse or the defaults stay. "ok 1" gives ok and 1, while "wrong body 1" stops
  // at "body" after one field and leaves an empty code and -1.
  if (std::sscanf(r.out.c_str(), "%127s %d", code, &out.requests) == 2) out.code = code;
  return out;
}

TEST(CurlStandIn, EachGuardingOptionThatIsRefusedFailsTheRequestBeforeItIsSent) {
  // Carries a user and password so that the proxy's credential options are set too. The expected
  // code shows that the refusal came first, not a failure to reach this address.
  const std::string proxy = "http://someone:pw@127.0.0.1:9";
  struct Case {
    const char* name;
    CURLoption option;
    bool viaProxy;
  } cases[] = {
      {"protocols", CURLOPT_PROTOCOLS_STR, false},
      {"redirect protocols", CURLOPT_REDIR_PROTOCOLS_STR, false},
      {"peer verification", CURLOPT_SSL_VERIFYPEER, false},
      {"host verification", CURLOPT_SSL_VERIFYHOST, false},
      {"the CA file", CURLOPT_CAINFO, false},
      {"the key-log hook", CURLOPT_SSL_CTX_FUNCTION, false},
      {"the connect-to mapping", CURLOPT_CONNECT_TO, false},
      {"the whole-transfer limit", CURLOPT_TIMEOUT_MS, false},
      {"the connection limit", CURLOPT_CONNECTTIMEOUT_MS, false},
      {"the empty no-proxy list", CURLOPT_NOPROXY, false},
      {"the proxy", CURLOPT_PROXY, true},
      {"the tunnel's head kept from the answer", CURLOPT_SUPPRESS_CONNECT_HEADERS, true},
      {"the proxy's user", CURLOPT_PROXYUSERNAME, true},
      {"the header callback", CURLOPT_HEADERFUNCTION, false},
      {"the request's headers", CURLOPT_HTTPHEADER, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> vars = {{"OMBREL_STANDIN_REFUSE", std::to_string(c.option)}};
    if (c.viaProxy) vars.emplace_back("https_proxy", proxy);
    const StandInRun r = runWithStandIn(vars);
    EXPECT_EQ(r.code, "transfer_option_refused");
    EXPECT_EQ(r.requests, 0);
  }
  // A speed hint alone may be refused.
  const StandInRun hint = runWithStandIn({{"OMBREL_STANDIN_REFUSE", std::to_string(CURLOPT_BUFFERSIZE)}});
  EXPECT_EQ(hint.code, "ok");
  EXPECT_EQ(hint.requests, 1);
  const StandInRun plain = runWithStandIn({});
  EXPECT_EQ(plain.code, "ok") << "the stand-in itself forwards faithfully";
  EXPECT_EQ(plain.requests, 1);
}

TEST(CurlStandIn, AnotherTlsBackendOrAnOldVersionRefusesBeforeAnyRequest) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> vars;
    const char* code;
  } cases[] = {
      {"LibreSSL", {{"OMBREL_STANDIN_SSL", "LibreSSL/3.3.6"}}, "curl_tls_backend_mismatch"},
      {"SecureTransport", {{"OMBREL_STANDIN_SSL", "SecureTransport"}}, "curl_tls_backend_mismatch"},
      {"7.84.0", {{"OMBREL_STANDIN_VERSION", "0x075400"}}, "curl_too_old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StandInRun r = runWithStandIn(c.vars);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.requests, 0);
  }
}

}  // namespace
}  // namespace ombrel
