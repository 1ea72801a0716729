// The unattended front end with the distribution service's settings read from
// a file named on the command line, so real processes started by a deployment
// engine can reach the loopback service of a test. Test-only: the shipped
// program has every setting compiled in.
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/cli.h"

int main(int argc, char** argv) {
  if (argc < 3 || std::string(argv[1]) != "--service-settings") {
    std::cerr << "usage: fleet-mailbox-install --service-settings FILE [front-end arguments]\n";
    return 2;
  }
  nlohmann::json s;
  try {
    std::ifstream f(argv[2]);
    s = nlohmann::json::parse(f);
  } catch (const std::exception& e) {
    std::cerr << "fleet-mailbox-install: cannot read " << argv[2] << ": " << e.what() << "\n";
    return 2;
  }
  ombrel::InstallerConfig cfg = ombrel::InstallerConfig::compiledIn();
  cfg.apiBase = s.at("api_base").get<std::string>();
  cfg.caFile = s.at("ca_file").get<std::string>();
  cfg.connectTo = {s.at("connect_to").get<std::string>()};
  cfg.releasePubkeyActive = s.at("pubkey_active").get<std::string>();
  cfg.releasePubkeyStandby = s.at("pubkey_standby").get<std::string>();
  if (s.contains("python3")) cfg.python3 = s["python3"].get<std::string>();
  std::vector<std::string> args(argv + 3, argv + argc);
  return ombrel::runCliProgram(args, cfg);
}
