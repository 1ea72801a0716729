// The child half of FetchTest.TlsKeyLogVariableIsIgnored: two fetches in a
// process started with SSLKEYLOGFILE set, optionally after libcurl was set up
// by someone else first. A program of its own, so it never shows up as a
// skipped case of the suite. Exit 0: both fetches answered "x".
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "core/fetch.h"
#include "tests/support/https_test_server.h"

int main() {
  using namespace ombrel;
  const char* target = std::getenv("OMBREL_FETCH_TEST_CHILD_CONNECT_TO");
  if (!target) {
    std::fprintf(stderr, "run by FetchTest.TlsKeyLogVariableIsIgnored only\n");
    return 2;
  }
  if (std::getenv("OMBREL_FETCH_TEST_CHILD_PREINIT")) curl_global_init(CURL_GLOBAL_DEFAULT);
  try {
    InstallerConfig cfg = test::httpsTestConfig(test::sharedTestPki());
    cfg.connectTo = {target};
    for (int i = 0; i < 2; ++i) {
      HttpRequest req;
      req.url = "https://dist.test/x";
      if (syncRequest(cfg, req, true, 100).first != "x") return 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
