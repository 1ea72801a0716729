#pragma once
// The unattended front end: runs the same InstallerCore as the window, prints
// progress on `err` and the outcome as one JSON object on `out`.
#include <iosfwd>
#include <string>
#include <vector>

#include "core/installer_config.h"

namespace ombrel {

// Returns the exit status: 0 success, 1 failure (the error's message is the
// last line on `err`), 2 misuse. `errIsTerminal` turns on the stage display.
int runCli(const std::vector<std::string>& args, const InstallerConfig& cfg, std::ostream& out,
           std::ostream& err, bool errIsTerminal);

}  // namespace ombrel
