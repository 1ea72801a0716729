#pragma once
// The unattended front end: runs the same InstallerCore as the window, prints
// progress on `err` and the outcome as one JSON object on `out`.
#include <atomic>
#include <iosfwd>
#include <string>
#include <vector>

#include "core/installer_config.h"

namespace ombrel {

// How progress shows on standard error: `live` redraws a line with the stage
// and the bytes received (a terminal whose TERM is set and not dumb); `colour` adds
// bold (not when NO_COLOR is set).
struct CliDisplay {
  bool live = false;
  bool colour = false;
};
CliDisplay cliDisplay(bool errIsTerminal, const char* noColor, const char* term);

// What a run has reached, for the program's signal watcher, which may have
// to end the program while the run is stuck.
struct CliRunState {
  std::atomic<int> step{-1};  // the DiagStep a failure now is reported under; -1 none yet
  std::atomic<bool> json{false};  // --json: a failure also prints its object on standard output
};

// Returns the exit status: 0 success (also an install that was interrupted
// after its new release was in place: the outcome carries a warning), 1
// failure (the error's message is the last line on `err`), 2 misuse, 128 + N
// when interrupted by signal N (the process's cancel token was requested).
int runCli(const std::vector<std::string>& args, const InstallerConfig& cfg, std::ostream& out,
           std::ostream& err, CliDisplay display, CliRunState* state = nullptr);
// The same with a terminal's display (live and in colour) or a plain one.
int runCli(const std::vector<std::string>& args, const InstallerConfig& cfg, std::ostream& out,
           std::ostream& err, bool errIsTerminal);

// The whole program on this process's standard streams: SIGINT, SIGTERM and
// SIGHUP stop the running child's process group, remove the working
// directory and end the program with 128 + N and one line; SIGPIPE never
// ends it (a progress line that cannot be written is dropped); a result that
// cannot be written to standard output fails with exit status 1. Call it
// before the process has started any thread.
int runCliProgram(const std::vector<std::string>& args, const InstallerConfig& cfg);

// The line an interrupted program ends with, and its exit status. `left`:
// what the interrupted install left behind (interruptedInstallLeftovers).
std::string interruptionLine(int sig, const std::vector<std::string>& left = {});
int interruptionExitStatus(int sig);

}  // namespace ombrel
