// The child half of the stand-in library's cases: loads libcurl through the
// stand-in named by argv[1], fetches once from a server of its own and prints
// one line: the error's code name (or "ok") and how many requests the server
// saw. A program of its own: the table is loaded once per process.
#include <atomic>
#include <cstdio>
#include <exception>
#include <string>

#include "core/curl_api.h"
#include "core/fetch.h"
#include "pipeline/user_message.h"
#include "tests/support/https_test_server.h"

int main(int argc, char** argv) {
  using namespace ombrel;
  if (argc != 2) {
    std::fprintf(stderr, "run by the CurlStandIn cases only\n");
    return 2;
  }
  useCurlLibraryForTesting(argv[1]);
  const pki::LocalPki pki = test::sharedTestPki();
  std::atomic<int> requests{0};
  test::HttpsTestServer server(pki);
  server.http().Get("/x", [&](const httplib::Request&, httplib::Response& res) {
    ++requests;
    res.set_content("x", "text/plain");
  });
  server.start();
  InstallerConfig cfg = test::httpsTestConfig(pki);
  cfg.connectTo = {server.connectTo("dist.test")};
  std::string code = "ok";
  try {
    HttpRequest req;
    req.url = "https://dist.test/x";
    if (syncRequest(cfg, req, true, 100).first != "x") code = "wrong body";
  } catch (const InstallerError& e) {
    code = std::string(errorCodeName(e.code()));
    std::fprintf(stderr, "%s | %s\n", e.what(), e.detail().c_str());
  } catch (const std::exception& e) {
    code = e.what();
  }
  server.stop();
  std::printf("%s %d\n", code.c_str(), requests.load());
  return 0;
}
