// ombrel-mailbox-install: the unattended front end. Runs the same
// InstallerCore as the window, prints progress on standard error and the
// outcome as one JSON object on standard output.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.h"
#include "cli/skill_hosts.h"
#include "core/constants.h"
#include "core/installer_error.h"
#include "core/probes.h"
#include "core/process_runner.h"
#include "diagnostics/installer_diagnostics.h"
#include "pipeline/installer_core.h"
#include "pipeline/user_message.h"
#include "pipeline/status_reply.h"

namespace {

using nlohmann::json;
using ombrel::ChecklistItem;
using ombrel::SkillHostItem;
using ombrel::displayText;

constexpr const char* kUsage =
    "用法 / Usage: ombrel-mailbox-install [options]\n"
    "\n"
    "Installs the OmbrelVMManager mailbox add-on without a window.\n"
    "\n"
    "  --install-base       install the base application first when it is missing (default)\n"
    "  --no-install-base    never install the base application\n"
    "  --skills H1[,H2...]  after installing, write the skill into these skill hosts\n"
    "  --status             print the installed release's skill hosts and checklist, then exit\n"
    "  --export-diagnostics PATH\n"
    "                       export the redacted diagnostics bundle to PATH, then exit\n"
    "  --help               show this text\n"
    "\n"
    "Exit status: 0 success, 1 the install or the action failed, 2 misuse.\n";

json skillsJson(const std::vector<SkillHostItem>& skills) {
  json a = json::array();
  for (const auto& s : skills)
    a.push_back({{"host", s.host}, {"label", s.label}, {"detected", s.detected}, {"installed", s.installed}});
  return a;
}

json checklistJson(const std::vector<ChecklistItem>& items) {
  json a = json::array();
  for (const auto& c : items) a.push_back({{"id", c.id}, {"label", c.label}, {"done", c.done}});
  return a;
}

std::vector<std::string> splitHosts(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    if (comma > start) out.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

// A message ends with its last non-empty line, so that line is the last one
// on standard error.
std::string withoutTrailingEmptyLines(std::string text) {
  for (;;) {
    const auto nl = text.find_last_of('\n');
    const std::string_view tail = nl == std::string::npos ? std::string_view(text) : std::string_view(text).substr(nl + 1);
    if (tail.find_first_not_of(" \t") != std::string_view::npos || nl == std::string::npos) break;
    text.erase(nl);
  }
  return text;
}

std::string sizeText(std::int64_t bytes) {
  char buf[32];
  if (bytes < 1048576) std::snprintf(buf, sizeof buf, "%.1f KiB", static_cast<double>(bytes) / 1024.0);
  else std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(bytes) / 1048576.0);
  return buf;
}

// On a terminal each line carries the stage the core last announced; a stage
// without a line yet, and a download's byte count, show on their own until
// the next line replaces them. Elsewhere a download's progress is a plain
// line at most every few seconds.
class Progress {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kTerminalEvery = std::chrono::milliseconds(100);
  static constexpr auto kPlainEvery = std::chrono::seconds(5);

  Progress(std::ostream& err, bool tty) : err_(err), tty_(tty) {}
  void stage(ombrel::InstallStage s) {
    stage_ = s;
    if (!tty_) return;
    err_ << "\r\033[K";
    prefix();
    err_.flush();
    pending_ = true;
  }
  void line(const std::string& text) {
    if (tty_) {
      err_ << "\r\033[K";
      prefix();
    }
    pending_ = false;
    err_ << displayText(text) << "\n";
    err_.flush();
  }
  void bytes(std::int64_t received, std::int64_t expected) {
    const auto now = Clock::now();
    if (!started_ || received < lastReceived_) {
      started_ = true;
      start_ = now;
      lastShown_ = now;
      shownOnce_ = false;
    }
    lastReceived_ = received;
    const bool complete = expected >= 0 && received >= expected;
    if (tty_) {
      if (shownOnce_ && !complete && now - lastShown_ < kTerminalEvery) return;
      err_ << "\r\033[K";
      prefix();
      err_ << amount(received, expected);
      const double secs = std::chrono::duration<double>(now - start_).count();
      if (secs > 0.05) err_ << "，" << sizeText(static_cast<std::int64_t>(static_cast<double>(received) / secs)) << "/s";
      err_.flush();
      pending_ = true;
    } else {
      if (now - lastShown_ < kPlainEvery) return;
      err_ << "已下载 " << amount(received, expected) << "\n";
      err_.flush();
    }
    lastShown_ = now;
    shownOnce_ = true;
  }
  void error(const std::string& message) {
    if (pending_) err_ << "\r\033[K";
    pending_ = false;
    err_ << displayText(withoutTrailingEmptyLines(message)) << "\n";
    err_.flush();
  }

 private:
  void prefix() {
    if (!stage_) return;
    err_ << "\033[1m[" << static_cast<int>(*stage_) << "/" << ombrel::kInstallStageCount << " "
         << ombrel::stageName(*stage_) << "]\033[0m ";
  }
  static std::string amount(std::int64_t received, std::int64_t expected) {
    std::string t = sizeText(received);
    if (expected > 0) {
      t += " / " + sizeText(expected) + "（" + std::to_string(received * 100 / expected) + "%）";
    }
    return t;
  }

  std::ostream& err_;
  bool tty_;
  bool pending_ = false;  // a stage or a byte count shown without its line
  std::optional<ombrel::InstallStage> stage_;
  bool started_ = false, shownOnce_ = false;
  std::int64_t lastReceived_ = 0;
  Clock::time_point start_{}, lastShown_{};
};

// What --status reports: whether a release is installed, its version, and
// whether its install core answered the status request.
struct StatusReport {
  bool installed = false;
  std::optional<std::string> version;
  bool coreAnswered = false;
  ombrel::StatusLists lists;
};

StatusReport readStatus(const ombrel::InstallerCore& core, const ombrel::InstallerConfig& cfg) {
  using namespace ombrel;
  StatusReport r;
  const std::string entry = core.installedEntryPath();
  const std::string suffix = "/installer/entry.py";
  const std::string current = entry.substr(0, entry.size() - suffix.size());
  struct stat st {};
  if (::lstat(current.c_str(), &st) != 0) return r;
  r.installed = true;
  try {
    r.version = installedVersionFromReleaseJson(readRegularNoFollow(current + "/release.json", InstallerConstants::maxSmallReplyBytes, true));
  } catch (const std::exception&) {
    // Unreadable or untrusted: no version to report.
  }
  if (::stat(entry.c_str(), &st) != 0) return r;
  ProcessResult run;
  try {
    run = runProcess(cfg.python3, {"-I", entry, "status", "--protocol", "1", "--json"},
                     RunOptions{.env = defaultEnv(cfg), .timeoutSeconds = 90});
  } catch (const CancelledError&) {
    throw;
  } catch (const std::exception&) {
    return r;
  }
  if (run.status != 0) return r;
  if (auto lists = parseStatusReply(run.out)) {
    r.coreAnswered = true;
    r.lists = std::move(*lists);
  }
  return r;
}

}  // namespace

namespace ombrel {

int runCli(const std::vector<std::string>& args, const InstallerConfig& cfg, std::ostream& out,
           std::ostream& err, bool errIsTerminal) {
  auto misuse = [&](const std::string& why) {
    err << "ombrel-mailbox-install: " << displayText(why) << "\n" << "Try --help.\n";
    return 2;
  };
  bool installBase = true;
  bool baseChosen = false;
  bool status = false;
  std::optional<std::string> exportPath;
  std::optional<std::vector<std::string>> skills;

  const size_t argc = args.size();
  for (size_t i = 0; i < argc; ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return args[++i];
    };
    if (a == "--help" || a == "-h") {
      out << kUsage;
      return 0;
    } else if (a == "--install-base" || a == "--no-install-base") {
      if (baseChosen && installBase != (a == "--install-base"))
        return misuse("--install-base and --no-install-base contradict each other");
      installBase = (a == "--install-base");
      baseChosen = true;
    } else if (a == "--skills") {
      auto v = value();
      if (!v) return misuse("--skills needs a comma-separated list of hosts");
      auto hosts = splitHosts(*v);
      if (hosts.empty()) return misuse("--skills needs at least one host");
      // Refused here, before anything is downloaded: after the install the
      // release's core would refuse them with the new release already in.
      if (const auto unknown = unknownSkillHosts(hosts); !unknown.empty()) {
        std::string names;
        for (const auto& u : unknown) names += (names.empty() ? "" : "、") + u;
        return misuse("--skills 中有未知的 AI 总控 Skill 宿主：" + names + "（已知的宿主：" +
                      knownSkillHostKeys() + "）");
      }
      skills = hosts;
    } else if (a == "--status") {
      status = true;
    } else if (a == "--export-diagnostics") {
      auto v = value();
      if (!v || v->empty()) return misuse("--export-diagnostics needs a path");
      exportPath = *v;
    } else {
      return misuse("unknown argument: " + a);
    }
  }
  const int actions = (status ? 1 : 0) + (exportPath ? 1 : 0);
  if (actions > 1) return misuse("--status and --export-diagnostics cannot be combined");
  if (actions == 1 && (baseChosen || skills))
    return misuse("--status and --export-diagnostics take no install options");

  InstallerCore core(cfg);
  Progress progress(err, errIsTerminal);
  try {
    if (status) {
      const StatusReport r = readStatus(core, cfg);
      out << json{{"installed", r.installed},
                  {"version", r.version ? json(*r.version) : json(nullptr)},
                  {"core_answered", r.coreAnswered},
                  {"skills", skillsJson(r.lists.first)},
                  {"checklist", checklistJson(r.lists.second)}}
                 .dump()
          << "\n";
      if (r.installed && !r.coreAnswered) {
        progress.error("已安装的发布包的安装核心没有应答，无法读取状态");
        return 1;
      }
      return 0;
    }
    if (exportPath) {
      DiagExportResult r = core.diagnostics.exportBundle(*exportPath, true);
      if (r.usedFallback) progress.line("无法写入所选位置，诊断包已改存到备用目录：" + r.url);
      out << json{{"url", r.url},
                        {"filename", r.filename},
                        {"size_bytes", r.sizeBytes},
                        {"event_count", r.eventCount},
                        {"used_fallback", r.usedFallback}}
                       .dump()
                << "\n";
      return 0;
    }
    InstallObserver observer;
    observer.log = [&](const std::string& line) { progress.line(line); };
    observer.stage = [&](InstallStage s) { progress.stage(s); };
    observer.bytes = [&](std::int64_t received, std::int64_t expected) { progress.bytes(received, expected); };
    InstallOutcome outcome = core.installMailbox(installBase, observer);
    if (skills) {
      std::string joined;
      for (const auto& h : *skills) joined += (joined.empty() ? "" : ", ") + h;
      progress.line("正在写入 AI 总控 Skill：" + joined);
      outcome.checklist = core.integrateSelectedHosts(*skills);
      outcome.skills = core.fetchStatus().first;
      progress.line("AI 总控 Skill 已写入。");
    }
    json j = {{"version", outcome.version},
              {"status", outcome.status},
              {"cli_path", outcome.cliPath},
              {"base_app_path", outcome.baseAppPath ? json(*outcome.baseAppPath) : json(nullptr)},
              {"skills", skillsJson(outcome.skills)},
              {"checklist", checklistJson(outcome.checklist)},
              {"warnings", outcome.warnings}};
    out << j.dump() << "\n";
    out.flush();
    return 0;
  } catch (const std::exception& e) {
    // Interrupted: whatever failed on the way out, the signal is the news.
    if (const CancelToken* t = processCancelToken(); t && t->requested()) {
      progress.error(interruptionLine(t->reason()));
      return interruptionExitStatus(t->reason());
    }
    progress.error(userFacingMessage(e));
    return 1;
  }
}
}  // namespace ombrel
