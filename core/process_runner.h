#pragma once
// The one blocking child-process runner. No shell anywhere.
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ombrel {

using EnvMap = std::map<std::string, std::string>;

struct ProcessResult {
  int status = 0;   // the child's termination status as the platform reports it
  std::string out;  // standard output (bounded near 2 MiB)
  std::string err;  // standard error (bounded near 2 MiB)
};

// Every member has a default, so callers can name just what they set
// (RunOptions{.env = e, .timeoutSeconds = 30}).
struct RunOptions {
  std::optional<std::string> inputData = std::nullopt;      // bytes written to standard input
  std::optional<std::string> inputFilePath = std::nullopt;  // wins over inputData
  std::optional<EnvMap> env = std::nullopt;                 // absent: minimalEnv(platform home)
  double timeoutSeconds = 90;
};

// PATH, HOME, TMPDIR, LANG=C, LC_ALL=C. tmpdir absent: the per-user temp dir.
EnvMap minimalEnv(const std::string& home, const std::optional<std::string>& tmpdir = std::nullopt);

// Runs `executable` with `args`; throws the platform's error when the input
// file cannot be opened or the launch fails, InstallerError on timeout.
// A non-zero status is returned, not thrown.
ProcessResult runProcess(const std::string& executable, const std::vector<std::string>& args,
                         const RunOptions& options = {});

}  // namespace ombrel
