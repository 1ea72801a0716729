// ombrel-dist-server: the local distribution service as a program, for the
// demo and for manual runs. Runs until SIGTERM or SIGINT.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <string>

#include "sample/service/distribution_service.h"

namespace {

// Turns the command line into service options and a misbehaviour mode, then runs the service on
// the main thread's behalf until a stop signal arrives. The ready file appears only after start()
// has returned, so whoever waits for it finds a listening port. Exit status is 2 for bad
// arguments, 1 for a later failure, and 0 after a signal, --help or --print-pubkeys.
void usage(std::ostream& os) {
  os << "usage: ombrel-dist-server --state DIR [--host NAME] [--port N] [--release-version V]\n"
        "                          [--releases-dir DIR] [--base-image FILE] [--misbehaviour NAME]\n"
        "                          [--ready-file PATH] [--print-pubkeys]\n";
}

// The rename within one directory is atomic, so a process polling for path never reads a
// half-written port.
void writeReadyFile(const std::string& path, int port) {
  std::string tmp = path + ".tmp-" + std::to_string(::getpid());
  {
    // The inner block closes the stream, flushing its buffer before the rename.
    std::ofstream out(tmp, std::ios::trunc);
    out << port << "\n";
    if (!out) throw std::runtime_error("cannot write " + tmp);
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) throw std::runtime_error("cannot write " + path);
}

}  // namespace

int main(int argc, char** argv) {
  ombrel::sample::ServiceOptions opt;
  std::string readyFile;
  bool printPubkeys = false;
  ombrel::sample::Misbehaviour mode = ombrel::sample::Misbehaviour::none;
  try {
    for (int i = 1; i < argc; ++i) {
      std::string a = argv[i];
      // Advances the loop's own index: for "--port 8080" at i = 1 it returns argv[2] and leaves i
      // at 2, so the loop resumes at argv[3].
      auto value = [&]() -> std::string {
        if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
        return argv[++i];
      };
      if (a == "--state") opt.stateDir = value();
      else if (a == "--host") opt.host = value();
      else if (a == "--port") opt.port = std::stoi(value());
      else if (a == "--release-version") opt.releaseVersion = value();
      else if (a == "--releases-dir") opt.releasesDir = value();
      else if (a == "--base-image") opt.baseImagePath = value();
      else if (a == "--misbehaviour") mode = ombrel::sample::parseMisbehaviour(value());
      else if (a == "--ready-file") readyFile = value();
      else if (a == "--print-pubkeys") printPubkeys = true;
      else if (a == "--help" || a == "-h") {
        usage(std::cout);
        return 0;
      } else {
        throw std::invalid_argument("unknown option " + a);
      }
    }
    if (opt.stateDir.empty()) throw std::invalid_argument("--state is required");
    // Zero passes because it asks for a random free port.
    if (opt.port < 0 || opt.port > 65535) throw std::invalid_argument("--port out of range");
  } catch (const std::exception& e) {
    std::cerr << "ombrel-dist-server: " << e.what() << "\n";
    usage(std::cerr);
    return 2;
  }

  try {
    // Signals are taken synchronously below; the server threads never see them.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    // New threads inherit this mask, so it must be set before the service exists.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    ombrel::sample::DistributionService svc(opt);
    // The constructor has already made the keys and CA, so they can be printed without binding a
    // port.
    if (printPubkeys) {
      std::cout << "active=" << svc.activePubkey() << "\n"
                << "standby=" << svc.standbyPubkey() << "\n"
                << "ca=" << svc.caCertPath() << "\n";
      return 0;
    }
    svc.setMisbehaviour(mode);
    svc.start();
    if (!readyFile.empty()) writeReadyFile(readyFile, svc.port());
    std::cerr << "ombrel-dist-server: " << svc.apiBase() << " on 127.0.0.1:" << svc.port()
              << " (connect-to " << svc.connectTo() << ")\n";
    int sig = 0;
    // A signal that came during startup stayed pending and is taken here at once.
    sigwait(&set, &sig);
    svc.stop();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "ombrel-dist-server: " << e.what() << "\n";
    return 1;
  }
}
