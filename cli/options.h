#pragma once
// The front end's command line, read into one value before anything runs.
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace ombrel {

// `skills`: only write the skills, with the installed release's core.
enum class CliAction { install, skills, status, exportDiagnostics, help, version };

struct CliOptions {
  CliAction action = CliAction::install;
  bool installBase = true;
  std::optional<std::vector<std::string>> skills;  // known hosts, at least one
  std::optional<std::string> exportPath;
  bool json = false;  // a failure also prints one JSON object on standard output
};

// Why a command line is misuse, in the user's language.
struct CliMisuse {
  std::string message;
  bool json = false;  // --json was among the arguments
};

// `--opt value` and `--opt=value` alike; --help and --version answer at once
// when they come before anything that is misuse.
std::variant<CliOptions, CliMisuse> parseCliArguments(const std::vector<std::string>& args);

// What --help prints (every option and every exit status) and --version.
const std::string& cliUsageText();
std::string cliVersionText();

}  // namespace ombrel
