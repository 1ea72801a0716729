// ombrel-mailbox-install: the unattended front end.
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "cli/cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return ombrel::runCli(args, ombrel::InstallerConfig::compiledIn(), std::cout, std::cerr,
                        ::isatty(STDERR_FILENO) == 1);
}
