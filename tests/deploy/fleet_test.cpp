// The Ansible role against 20 hosts at once. Each host is a local connection
// with its own home and temporary directory; the front end they run is a real
// process talking to the loopback distribution service.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/fs_util.h"
#include "core/process_runner.h"
#include "sample/service/distribution_service.h"
#include "support/service_env.h"
#include "support/test_env.h"

namespace ombrel {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
constexpr int kHosts = 20;
const std::string kRoles = OMBREL_SOURCE_DIR "/deploy/ansible/roles";

std::string findProgram(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    std::string p = std::string(dir) + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

std::string hostName(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "host%02d", i);
  return buf;
}

struct ProcessRun {
  int status = -1;     // exit status, 128 + signal, or -1 when it did not finish in time
  std::string output;  // standard output, then standard error
  std::string out, err;
};

// Runs a program through the product's own runner, with exactly `env`.
ProcessRun runTo(const std::vector<std::string>& args, const EnvMap& env, std::chrono::seconds limit) {
  ProcessRun r;
  try {
    ProcessResult p = runProcess(args.at(0), std::vector<std::string>(args.begin() + 1, args.end()),
                                 RunOptions{.env = env, .timeoutSeconds = static_cast<double>(limit.count())});
    r.status = p.status;
    r.output = p.out + p.err;
    r.out = p.out;
    r.err = p.err;
  } catch (const std::exception& e) {
    r.output = std::string("did not run to its end: ") + e.what();
  }
  return r;
}

// "host07 : ok=7 changed=1 unreachable=0 failed=0 ..." -> per-host counters.
std::map<std::string, std::map<std::string, int>> recap(const std::string& out) {
  std::map<std::string, std::map<std::string, int>> hosts;
  const auto at = out.find("PLAY RECAP");
  if (at == std::string::npos) return hosts;
  std::istringstream in(out.substr(at));
  std::string line;
  static const std::regex row(R"(^(\S+)\s*:\s*(.*)$)");
  static const std::regex field(R"((\w+)=(\d+))");
  while (std::getline(in, line)) {
    std::smatch m;
    if (!std::regex_match(line, m, row) || m[1] == "PLAY") continue;
    const std::string rest = m[2];
    for (auto it = std::sregex_iterator(rest.begin(), rest.end(), field); it != std::sregex_iterator(); ++it)
      hosts[m[1]][(*it)[1]] = std::stoi((*it)[2]);
  }
  return hosts;
}

int total(const std::map<std::string, std::map<std::string, int>>& r, const std::string& key) {
  int n = 0;
  for (const auto& [host, counters] : r) {
    auto it = counters.find(key);
    if (it != counters.end()) n += it->second;
  }
  return n;
}

// The "msg" of a host's failure line: fatal: [host07]: FAILED! => {...}
std::string failureMessage(const std::string& out, const std::string& host) {
  const std::string tag = "fatal: [" + host + "]: FAILED! => ";
  auto at = out.find(tag);
  if (at == std::string::npos) return {};
  auto end = out.find('\n', at);
  try {
    return json::parse(out.substr(at + tag.size(), end - at - tag.size())).value("msg", "");
  } catch (const std::exception&) {
    return {};
  }
}

// The last non-empty line of a log, without the policy script's prefix and time.
std::string lastLogLine(const std::string& out) {
  std::string last;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);)
    if (l.find_first_not_of(" \t") != std::string::npos) last = l;
  static const std::regex prefix(R"(^\[ombrel-mailbox\] \S+ )");
  return std::regex_replace(last, prefix, "");
}

// A loopback distribution service and, under `root`, the front end a
// deployment engine runs: a wrapper that hands the test build its settings.
struct ServiceAndFrontEnd {
  std::unique_ptr<sample::DistributionService> svc;
  std::string settings, bin, caFile;
};

// With `callLog`, the wrapper notes each call there first.
ServiceAndFrontEnd startServiceAndFrontEnd(const test::TempDir& root, const std::string& callLog = {}) {
  ServiceAndFrontEnd out;
  sample::ServiceOptions o;
  o.stateDir = root.sub("service");
  out.svc = std::make_unique<sample::DistributionService>(o);
  out.svc->start();
  InstallerConfig cfg;
  test::useService(cfg, *out.svc);
  out.caFile = cfg.caFile;
  out.settings = root.sub("service-settings.json");
  test::writeFile(out.settings, json{{"api_base", cfg.apiBase},
                                     {"ca_file", cfg.caFile},
                                     {"connect_to", cfg.connectTo.at(0)},
                                     {"pubkey_active", cfg.releasePubkeyActive},
                                     {"pubkey_standby", cfg.releasePubkeyStandby}}
                                    .dump());
  out.bin = root.sub("bin/ombrel-mailbox-install");
  test::writeFile(out.bin,
                  "#!/bin/sh\n" + (callLog.empty() ? std::string() : "echo \"$*\" >>'" + callLog + "'\n") +
                      "exec '" OMBREL_FLEET_CLI "' --service-settings '" + out.settings + "' \"$@\"\n",
                  0755);
  return out;
}

// A host's state as the front end's --status reports it.
json statusOf(const std::string& bin, const std::string& home, const std::string& tmp) {
  ProcessRun r = runTo({bin, "--status"}, {{"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}, {"HOME", home}, {"TMPDIR", tmp}},
                       std::chrono::seconds(60));
  try {
    return json::parse(r.output.substr(0, r.output.find('\n')));
  } catch (const std::exception&) {
    ADD_FAILURE() << "no status reply: " << r.output;
    return json::object();
  }
}

class FleetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ansible_ = findProgram("ansible-playbook");
    if (ansible_.empty()) GTEST_SKIP() << "ansible-playbook is not installed (scripts/bootstrap installs it)";
    ServiceAndFrontEnd started = startServiceAndFrontEnd(root_, root_.sub("front-end-calls.log"));
    svc_ = std::move(started.svc);
    bin_ = started.bin;
  }

  // An inventory of `n` local hosts, each with its own home (with a Claude
  // Code folder) and temporary directory. The suite runs as whoever runs it,
  // root included, so root is allowed here and refused in a case of its own.
  void useHosts(int n, const json& hostVars = json::object()) {
    hosts_ = n;
    json hosts = json::object();
    for (int i = 1; i <= n; ++i) {
      const std::string h = hostName(i);
      test::makeDirs(joinPath(home(i), ".claude"), 0755);
      test::makeDirs(tmp(i), 0700);
      hosts[h] = {{"ombrel_mailbox_environment", {{"HOME", home(i)}, {"TMPDIR", tmp(i)}}}};
      if (hostVars.contains(h)) hosts[h].update(hostVars[h]);
    }
    json vars = {{"ansible_connection", "local"},
                 {"ansible_python_interpreter", "/usr/bin/python3"},
                 {"ombrel_mailbox_install_bin", bin_},
                 {"ombrel_mailbox_install_base", false},
                 {"ombrel_mailbox_skills", json::array({"claude-code"})}};
    if (::geteuid() == 0) vars["ombrel_mailbox_allow_root"] = true;
    test::writeFile(root_.sub("inventory.json"), json{{"all", {{"hosts", hosts}, {"vars", vars}}}}.dump(2));
  }

  std::string home(int i) const { return root_.sub("hosts/" + hostName(i) + "/home"); }
  std::string tmp(int i) const { return root_.sub("hosts/" + hostName(i) + "/tmp"); }
  std::string installed(int i) const {
    return home(i) + "/Library/Application Support/OmbrelVMManager-Mailbox/current";
  }
  std::string skillFolder(int i) const { return home(i) + "/.claude/skills/ombrel-mailbox"; }
  bool frontEndRan() const { return fs::exists(root_.sub("front-end-calls.log")); }

  // One playbook run over every host; `extra` is a JSON object of extra vars,
  // `flags` further ansible-playbook options (--check, --diff, --tags ...).
  ProcessRun play(const json& extra = json::object(), const std::vector<std::string>& flags = {}) {
    const std::string playbook = root_.sub("site.yml");
    test::writeFile(playbook,
                    "- hosts: all\n"
                    "  gather_facts: false\n"
                    "  roles:\n"
                    "    - " + role_ + "\n"
                    "  post_tasks:\n"
                    "    - name: Keep the facts the role set\n"
                    "      ansible.builtin.copy:\n"
                    "        dest: \"" + root_.sub("facts") + "/{{ inventory_hostname }}.json\"\n"
                    "        content: \"{{ {'version': ombrel_mailbox_installed_version,\n"
                    "                      'outcome': ombrel_mailbox_outcome | default(None)} | to_json }}\"\n"
                    "        mode: \"0600\"\n"
                    "      changed_when: false\n"
                    "      tags: [always]\n");
    test::makeDirs(root_.sub("facts"), 0700);
    const std::string ansibleHome = root_.sub("ansible-home");
    EnvMap env = {{"PATH", "/usr/bin:/bin"},
                  {"LANG", "C.UTF-8"},
                  {"HOME", ansibleHome},
                  {"ANSIBLE_HOME", ansibleHome},
                  {"ANSIBLE_LOCAL_TEMP", ansibleHome + "/tmp"},
                  {"ANSIBLE_REMOTE_TEMP", ansibleHome + "/remote"},
                  {"ANSIBLE_ROLES_PATH", kRoles},
                  {"ANSIBLE_NOCOLOR", "1"},
                  {"ANSIBLE_HOST_KEY_CHECKING", "False"},
                  {"ANSIBLE_RETRY_FILES_ENABLED", "False"},
                  {"ANSIBLE_PYTHON_INTERPRETER", "/usr/bin/python3"},
                  {"ANSIBLE_LOCALHOST_WARNING", "False"}};
    for (const auto& [k, v] : extraEnv_) env[k] = v;
    std::vector<std::string> args = {ansible_, "-i", root_.sub("inventory.json"), "-f", "20", "-e", extra.dump()};
    args.insert(args.end(), flags.begin(), flags.end());
    args.push_back(playbook);
    return runTo(args, env, std::chrono::seconds(240));
  }

  json facts(int i) { return json::parse(test::readFile(root_.sub("facts/" + hostName(i) + ".json"))); }

  // Fresh hosts for the next case: nothing installed, nothing run yet.
  void resetHosts(int n, const json& hostVars = json::object()) {
    removeTreeNoThrow(root_.sub("hosts"));
    removeTreeNoThrow(root_.sub("front-end-calls.log"));
    useHosts(n, hostVars);
  }
  // The release installed on host i by the front end itself, without skills.
  void installDirectly(int i) {
    ProcessRun r = runTo({bin_, "--no-install-base"},
                         {{"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}, {"HOME", home(i)}, {"TMPDIR", tmp(i)}},
                         std::chrono::seconds(120));
    ASSERT_EQ(r.status, 0) << r.output;
    removeTreeNoThrow(root_.sub("front-end-calls.log"));
  }

  test::TempDir root_{"fleet"};
  std::string role_ = "ombrel_mailbox";
  EnvMap extraEnv_;
  std::string ansible_, bin_;
  int hosts_ = 0;
  std::unique_ptr<sample::DistributionService> svc_;
};

TEST_F(FleetTest, InstallsOnceIsIdempotentAndFailsOnlyTheBrokenHost) {
  useHosts(kHosts);
  // First run: every host installs.
  ProcessRun first = play();
  auto r1 = recap(first.output);
  ASSERT_EQ(first.status, 0) << first.output;
  ASSERT_EQ(r1.size(), static_cast<size_t>(kHosts)) << first.output;
  EXPECT_EQ(total(r1, "changed"), kHosts) << first.output;
  EXPECT_EQ(total(r1, "failed"), 0) << first.output;
  // One download grant, one archive and one signature per host.
  EXPECT_EQ(svc_->requestCount("/api/download"), kHosts);
  EXPECT_EQ(svc_->requestCount("/api/files/"), 2 * kHosts);
  for (int i = 1; i <= kHosts; ++i) {
    json f = facts(i);
    EXPECT_EQ(f["version"], "1.2.0") << hostName(i);
    EXPECT_EQ(f["outcome"]["status"], "installed") << hostName(i);
  }

  // Second run: nothing to do, nothing downloaded.
  svc_->resetRequestCounts();
  ProcessRun second = play();
  auto r2 = recap(second.output);
  ASSERT_EQ(second.status, 0) << second.output;
  EXPECT_EQ(total(r2, "changed"), 0) << second.output;
  EXPECT_EQ(svc_->requestCount("/api/files/"), 0);
  EXPECT_EQ(svc_->requestCount("/api/download"), 0);
  EXPECT_EQ(facts(3)["version"], "1.2.0");

  // Third run: a newer release is wanted; one host's home is broken.
  svc_->setReleaseVersion("1.3.0");
  const std::string broken = home(7);
  const std::string addonParent = joinPath(broken, "Library");
  test::makeDirs(broken, 0755);
  removeTreeNoThrow(addonParent);
  test::writeFile(addonParent, "not a folder\n");
  ProcessRun third = play({{"ombrel_mailbox_version", "1.3.0"}});
  auto r3 = recap(third.output);
  EXPECT_NE(third.status, 0) << third.output;
  EXPECT_EQ(r3["host07"]["failed"], 1) << third.output;
  EXPECT_EQ(total(r3, "failed"), 1) << third.output;
  EXPECT_EQ(total(r3, "changed"), kHosts - 1) << third.output;
  for (int i = 1; i <= kHosts; ++i) {
    if (i == 7) continue;
    EXPECT_EQ(facts(i)["version"], "1.3.0") << hostName(i);
  }

  // The failure carries the front end's own last line, word for word.
  ProcessRun direct = runTo({bin_, "--no-install-base", "--skills", "claude-code"},
                            {{"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}, {"HOME", broken}, {"TMPDIR", tmp(7)}},
                            std::chrono::seconds(120));
  ASSERT_NE(direct.status, 0);
  std::string last;
  std::istringstream lines(direct.err);
  for (std::string l; std::getline(lines, l);)
    if (l.find_first_not_of(" \t\r") != std::string::npos) last = l;
  EXPECT_FALSE(last.empty());
  EXPECT_EQ(failureMessage(third.output, "host07"), last) << third.output;

  // Fourth run: a host whose installed core no longer answers is repaired;
  // the others stay as they are.
  const std::string entry = installed(5) + "/installer/entry.py";
  ASSERT_TRUE(fs::exists(entry));
  test::writeFile(entry, "import sys\nsys.exit(3)\n", 0644);
  svc_->resetRequestCounts();
  ProcessRun fourth = play({{"ombrel_mailbox_version", "1.3.0"}});
  auto r4 = recap(fourth.output);
  EXPECT_EQ(r4["host05"]["changed"], 1) << fourth.output;
  EXPECT_EQ(r4["host05"]["failed"], 0) << fourth.output;
  EXPECT_EQ(total(r4, "changed"), 1) << fourth.output;
  EXPECT_EQ(svc_->requestCount("/api/download"), 2);  // host05, and host07 trying again
  EXPECT_EQ(facts(5)["version"], "1.3.0");
}

// Check mode, a pin the service lacks, a host missing a requested skill and
// the status tag, on a few hosts (one given its skills as a plain string).
TEST_F(FleetTest, ReportsWhatWouldChangeAndWhatDid) {
  constexpr int n = 3;
  useHosts(n, {{"host03", {{"ombrel_mailbox_skills", "claude-code"}}}});

  // Check mode on fresh hosts: reported as would-change, nothing run.
  ProcessRun check = play(json::object(), {"--check", "--diff"});
  auto rc = recap(check.output);
  ASSERT_EQ(check.status, 0) << check.output;
  EXPECT_EQ(total(rc, "changed"), n) << check.output;
  EXPECT_EQ(total(rc, "failed"), 0) << check.output;
  EXPECT_NE(check.output.find("would change: nothing is installed; no skill yet in claude-code"), std::string::npos)
      << check.output;
  EXPECT_NE(check.output.find("+version: (the version the distribution service offers)"), std::string::npos)
      << check.output;
  EXPECT_EQ(svc_->requestCount("/api/"), 0);
  for (int i = 1; i <= n; ++i) EXPECT_FALSE(fs::exists(installed(i))) << hostName(i);

  ProcessRun install = play();
  ASSERT_EQ(install.status, 0) << install.output;
  EXPECT_EQ(total(recap(install.output), "changed"), n) << install.output;
  for (int i = 1; i <= n; ++i) EXPECT_TRUE(fs::exists(skillFolder(i))) << hostName(i);

  // A pin the service does not offer: every host fails, none changed, and
  // the message names the wanted and the offered version.
  svc_->resetRequestCounts();
  ProcessRun pinned = play({{"ombrel_mailbox_version", "1.3.0"}});
  auto rp = recap(pinned.output);
  EXPECT_NE(pinned.status, 0) << pinned.output;
  EXPECT_EQ(total(rp, "failed"), n) << pinned.output;
  EXPECT_EQ(total(rp, "changed"), 0) << pinned.output;
  for (int i = 1; i <= n; ++i) {
    const std::string msg = failureMessage(pinned.output, hostName(i));
    EXPECT_NE(msg.find("ombrel_mailbox_version is 1.3.0"), std::string::npos) << msg;
    EXPECT_NE(msg.find("offers 1.2.0"), std::string::npos) << msg;
    EXPECT_EQ(statusOf(bin_, home(i), tmp(i))["version"], "1.2.0") << hostName(i);
  }

  // A host with the release but without a requested skill gets it from the
  // installed release, nothing downloaded; --diff shows the skill arriving.
  removeTreeNoThrow(skillFolder(2));
  ASSERT_EQ(statusOf(bin_, home(2), tmp(2))["version"], "1.2.0");
  svc_->resetRequestCounts();
  ProcessRun skill = play(json::object(), {"--diff"});
  auto rs = recap(skill.output);
  ASSERT_EQ(skill.status, 0) << skill.output;
  EXPECT_EQ(rs["host02"]["changed"], 1) << skill.output;
  EXPECT_EQ(total(rs, "changed"), 1) << skill.output;
  EXPECT_EQ(svc_->requestCount("/api/"), 0);
  EXPECT_TRUE(fs::exists(skillFolder(2)));
  EXPECT_NE(skill.output.find("-skills: none\n+skills: claude-code"), std::string::npos) << skill.output;

  // The status tag reads and reports, and installs nowhere.
  removeTreeNoThrow(skillFolder(1));
  svc_->resetRequestCounts();
  ProcessRun status = play(json::object(), {"--tags", "status"});
  ASSERT_EQ(status.status, 0) << status.output;
  EXPECT_EQ(total(recap(status.output), "changed"), 0) << status.output;
  EXPECT_NE(status.output.find("\"core_answered\": true"), std::string::npos) << status.output;
  EXPECT_EQ(svc_->requestCount("/api/"), 0);
  EXPECT_FALSE(fs::exists(skillFolder(1)));

  // The install tag leaves a missing skill to the skills tag.
  ProcessRun releaseOnly = play(json::object(), {"--tags", "install"});
  ASSERT_EQ(releaseOnly.status, 0) << releaseOnly.output;
  EXPECT_EQ(total(recap(releaseOnly.output), "changed"), 0) << releaseOnly.output;
  EXPECT_EQ(svc_->requestCount("/api/"), 0);
  ProcessRun skillsOnly = play(json::object(), {"--tags", "skills"});
  auto rk = recap(skillsOnly.output);
  ASSERT_EQ(skillsOnly.status, 0) << skillsOnly.output;
  EXPECT_EQ(rk["host01"]["changed"], 1) << skillsOnly.output;
  EXPECT_EQ(total(rk, "changed"), 1) << skillsOnly.output;
  EXPECT_TRUE(fs::exists(skillFolder(1)));
}

// What a play gets wrong is refused on every host before the front end runs.
TEST_F(FleetTest, RefusesWrongVariablesBeforeAnyWork) {
  struct Case {
    const char* what;
    json extra;
    std::string message;
  };
  std::vector<Case> cases = {
      {"a misspelt variable", {{"ombrel_mailbox_verison", "1.3.0"}}, "unknown role variable(s): ombrel_mailbox_verison"},
      {"a misspelt variable with a double underscore", {{"ombrel_mailbox__skils", json::array({"codex"})}},
       "unknown role variable(s): ombrel_mailbox__skils"},
      {"a known name in capitals", {{"OMBREL_MAILBOX_VERSION", "1.2.0"}},
       "unknown role variable(s): OMBREL_MAILBOX_VERSION"},
      {"a known name in mixed case", {{"Ombrel_Mailbox_Skills", json::array({"codex"})}},
       "unknown role variable(s): Ombrel_Mailbox_Skills"},
      {"the prefix without its underscore", {{"ombrel_mailboxskills", json::array({"codex"})}},
       "unknown role variable(s): ombrel_mailboxskills"},
      {"an unknown skill host", {{"ombrel_mailbox_skills", json::array({"claude-code", "no-such-host"})}},
       "ombrel_mailbox_skills"},
      {"skills as a string naming an unknown host", {{"ombrel_mailbox_skills", "codex,cursr"}}, "ombrel_mailbox_skills"},
      {"a version that is not X.Y.Z", {{"ombrel_mailbox_version", "1.3"}}, "must be three dotted numbers"},
      {"a flag that is not a boolean", {{"ombrel_mailbox_install_base", "perhaps"}}, "ombrel_mailbox_install_base"},
      {"no front end at the path", {{"ombrel_mailbox_install_bin", "/nonexistent/ombrel-mailbox-install"}},
       "cannot run /nonexistent/ombrel-mailbox-install: "},
  };
  if (::geteuid() == 0)
    cases.push_back({"root, not allowed", {{"ombrel_mailbox_allow_root", false}}, "would run as root"});
  useHosts(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProcessRun r = play(c.extra);
    auto rr = recap(r.output);
    EXPECT_EQ(r.status, 2) << r.output;  // ansible-playbook: a host failed
    EXPECT_EQ(total(rr, "failed"), 2) << r.output;
    EXPECT_EQ(total(rr, "changed"), 0) << r.output;
    const std::string all = failureMessage(r.output, "host01") + r.output;
    EXPECT_NE(all.find(c.message), std::string::npos) << r.output;
    EXPECT_FALSE(frontEndRan()) << r.output;
  }
  EXPECT_EQ(svc_->requestCount("/api/"), 0);
}

// A front end that fails: the host fails with its reason, the last line of
// its message, or for misuse the first (a hint to --help follows it).
TEST_F(FleetTest, FailsTheHostWithTheFrontEndsReason) {
  const std::string notInstalled =
      "if [ \"$1\" = --status ]; then echo '{\"checklist\":[],\"core_answered\":false,"
      "\"installed\":false,\"skills\":[],\"version\":null}'; exit 0; fi\n";
  struct Case {
    const char* what;
    std::string stderrText;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a failed install", "正在下载签名发布包...\n\n下载发布包失败（HTTP 503）\n", 1, "下载发布包失败（HTTP 503）"},
      {"misuse", "ombrel-mailbox-install: 未知参数 --frobnicate\n请用 --help 查看用法。\n", 2,
       "ombrel-mailbox-install: 未知参数 --frobnicate"},
  };
  useHosts(1);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string fake = root_.sub("bin/fake-" + std::to_string(n++));
    test::writeFile(fake, "#!/bin/sh\n" + notInstalled + "printf '%s' '" + c.stderrText + "' >&2\nexit " +
                              std::to_string(c.status) + "\n", 0755);
    ProcessRun r = play({{"ombrel_mailbox_install_bin", fake}});
    auto rr = recap(r.output);
    EXPECT_EQ(rr["host01"]["failed"], 1) << r.output;
    EXPECT_EQ(rr["host01"]["changed"], 0) << r.output;
    EXPECT_EQ(failureMessage(r.output, "host01"), c.message) << r.output;
  }
}

// Each tag selected or skipped on its own, on fresh hosts and on hosts that
// have the release but lack the requested skill: the run does what the
// selection names, or fails every host saying why; it never succeeds having
// done nothing that was asked.
TEST_F(FleetTest, EachTagSelectedOrSkippedDoesWhatItNames) {
  constexpr int n = 2;
  enum Host { fresh, withRelease };
  struct Case {
    Host host;
    std::vector<std::string> flags;
    int status;           // of ansible-playbook
    bool release, skill;  // on every host afterwards
    std::string message;  // in the failure, when it fails
  };
  const std::string needsRelease = "need an installed release whose core answers";
  const std::string alwaysSkipped = "--skip-tags always";
  const std::vector<Case> cases = {
      {fresh, {"--skip-tags", "status"}, 0, true, true, ""},
      {fresh, {"--skip-tags", "install"}, 2, false, false, needsRelease},
      {fresh, {"--skip-tags", "skills"}, 0, true, false, ""},
      {fresh, {"--skip-tags", "always"}, 2, false, false, alwaysSkipped},
      {fresh, {"--tags", "status"}, 0, false, false, ""},
      {fresh, {"--tags", "install"}, 0, true, false, ""},
      {fresh, {"--tags", "skills"}, 2, false, false, needsRelease},
      {withRelease, {"--skip-tags", "status"}, 0, true, true, ""},
      {withRelease, {"--skip-tags", "install"}, 0, true, true, ""},
      {withRelease, {"--skip-tags", "skills"}, 0, true, false, ""},
      {withRelease, {"--tags", "status"}, 0, true, false, ""},
      {withRelease, {"--tags", "install"}, 0, true, false, ""},
      {withRelease, {"--tags", "skills"}, 0, true, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host == fresh ? "fresh: " : "installed: ") + c.flags[0] + " " + c.flags[1]);
    resetHosts(n);
    if (c.host == withRelease)
      for (int i = 1; i <= n; ++i) installDirectly(i);
    svc_->resetRequestCounts();
    ProcessRun r = play(json::object(), c.flags);
    auto rr = recap(r.output);
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_EQ(total(rr, "failed"), c.status == 0 ? 0 : n) << r.output;
    const bool changes = (c.host == fresh && c.release) || c.skill;
    EXPECT_EQ(total(rr, "changed"), changes ? n : 0) << r.output;
    for (int i = 1; i <= n; ++i) {
      EXPECT_EQ(fs::exists(installed(i)), c.release) << hostName(i);
      EXPECT_EQ(fs::exists(skillFolder(i)), c.skill) << hostName(i);
    }
    // A release already in place is never fetched again for a skill.
    if (c.host == withRelease) {
      EXPECT_EQ(svc_->requestCount("/api/"), 0);
    }
    if (!c.message.empty()) {
      EXPECT_NE(failureMessage(r.output, "host01").find(c.message), std::string::npos) << r.output;
    }
  }
}

// A requested skill whose tool is not on the host (Codex without ~/.codex),
// where the release is in place: the host fails with the core's own reason,
// on one line, and the release is neither downloaded nor reinstalled, on
// this run or the next.
TEST_F(FleetTest, AnAbsentToolFailsOnlyItsSkill) {
  resetHosts(1, {{"host01", {{"ombrel_mailbox_skills", json::array({"claude-code", "codex"})}}}});
  installDirectly(1);
  const std::string before = fs::read_symlink(installed(1)).string();
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "first run" : "second run");
    svc_->resetRequestCounts();
    removeTreeNoThrow(root_.sub("front-end-calls.log"));
    ProcessRun r = play();
    auto rr = recap(r.output);
    EXPECT_EQ(rr["host01"]["failed"], 1) << r.output;
    const std::string msg = failureMessage(r.output, "host01");
    EXPECT_EQ(msg.rfind("写入 AI 总控 Skill 失败：", 0), 0u) << msg;
    EXPECT_NE(msg.find("未检测到 Codex CLI"), std::string::npos) << msg;
    EXPECT_EQ(msg.find('\n'), std::string::npos) << msg;
    EXPECT_EQ(svc_->requestCount("/api/"), 0);
    EXPECT_EQ(fs::read_symlink(installed(1)).string(), before);
    const std::string calls = test::readFile(root_.sub("front-end-calls.log"));
    EXPECT_NE(calls.find("--skills-only --skills"), std::string::npos) << calls;
  }
  // The skill whose tool is there was written all the same.
  EXPECT_TRUE(fs::exists(skillFolder(1)));
}

// The role as operators install it: a collection built from deploy/ansible,
// installed from its tarball and from a requirements file, then used by its
// full name. The collection holds the role, not the repository.
TEST_F(FleetTest, TheRoleInstallsAsACollection) {
  const std::string galaxy = findProgram("ansible-galaxy");
  if (galaxy.empty()) GTEST_SKIP() << "ansible-galaxy is not installed (scripts/bootstrap installs it)";
  const std::string ansibleHome = root_.sub("ansible-home");
  const EnvMap env = {{"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}, {"HOME", ansibleHome},
                      {"ANSIBLE_HOME", ansibleHome}, {"ANSIBLE_NOCOLOR", "1"}};
  const std::string built = root_.sub("built");
  ProcessRun build = runTo({galaxy, "collection", "build", OMBREL_SOURCE_DIR "/deploy/ansible", "--output-path", built},
                           env, std::chrono::seconds(120));
  ASSERT_EQ(build.status, 0) << build.output;
  const auto tarballs = test::listDir(built);
  ASSERT_EQ(tarballs.size(), 1u);
  const std::string tarball = built + "/" + tarballs[0];
  EXPECT_EQ(tarballs[0].rfind("ombrel-mailbox-", 0), 0u) << tarballs[0];

  test::writeFile(root_.sub("requirements.yml"), "collections:\n  - name: " + tarball + "\n    type: file\n");
  struct Way {
    const char* what;
    std::vector<std::string> args;
  };
  const std::vector<Way> ways = {
      {"from the tarball", {tarball}},
      {"from requirements.yml", {"-r", root_.sub("requirements.yml")}},
  };
  int k = 0;
  for (const Way& w : ways) {
    SCOPED_TRACE(w.what);
    const std::string into = root_.sub("collections-" + std::to_string(k++));
    std::vector<std::string> args = {galaxy, "collection", "install", "-p", into};
    args.insert(args.end(), w.args.begin(), w.args.end());
    ProcessRun install = runTo(args, env, std::chrono::seconds(120));
    ASSERT_EQ(install.status, 0) << install.output;
    const std::string top = into + "/ansible_collections/ombrel/mailbox";
    ASSERT_TRUE(fs::exists(top + "/roles/ombrel_mailbox/tasks/main.yml")) << install.output;
    int files = 0;
    for (const auto& e : fs::recursive_directory_iterator(top)) files += e.is_regular_file() ? 1 : 0;
    EXPECT_LT(files, 20) << "more than the role was packed";
    EXPECT_FALSE(fs::exists(top + "/roles/ombrel_mailbox/ombrel_mailbox"));

    resetHosts(2);
    role_ = "ombrel.mailbox.ombrel_mailbox";
    extraEnv_ = {{"ANSIBLE_COLLECTIONS_PATH", into}, {"ANSIBLE_ROLES_PATH", root_.sub("no-roles")}};
    ProcessRun r = play();
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(total(recap(r.output), "changed"), 2) << r.output;
    for (int i = 1; i <= 2; ++i) EXPECT_EQ(facts(i)["version"], "1.2.0") << hostName(i);
  }
}

// The device-management script, run as a normal user against the same service:
// the user's own install succeeds and the log ends with the outcome; root with
// nobody at the console is told to try later.
class MdmScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The script runs as a normal user and reads itself and the front end
    // from this checkout: a checkout below a private folder is out of reach.
    if (::geteuid() == 0) {
      const ProcessRun reach =
          runTo({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/test", "-r",
                 OMBREL_SOURCE_DIR "/deploy/mdm/install-mailbox.sh", "-a", "-x", OMBREL_FLEET_CLI},
                {{"PATH", "/usr/bin:/bin"}}, std::chrono::seconds(10));
      if (reach.status != 0)
        GTEST_SKIP() << "a normal user cannot reach this checkout (a parent folder is private): " << OMBREL_SOURCE_DIR;
    }
    ServiceAndFrontEnd started = startServiceAndFrontEnd(root_);
    svc_ = std::move(started.svc);
    settings_ = started.settings;
    bin_ = started.bin;
    const std::string caFile = started.caFile;
    // A normal user must reach the wrapper, the settings and the CA.
    ::chmod(root_.path().c_str(), 0755);
    ::chmod(root_.sub("bin").c_str(), 0755);
    ::chmod(settings_.c_str(), 0644);
    for (std::string d = caFile; d.size() > root_.path().size(); d = d.substr(0, d.rfind('/')))
      ::chmod(d.c_str(), d == caFile ? 0644 : 0755);
    home_ = root_.sub("user/home");
    tmp_ = root_.sub("user/tmp");
    test::makeDirs(joinPath(home_, ".claude"), 0755);
    test::makeDirs(tmp_, 0700);
    ::chmod(root_.sub("user").c_str(), 0755);
    if (::geteuid() == 0) {
      for (const std::string& p : {home_, joinPath(home_, ".claude"), tmp_})
        ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0) << p;
    }
  }

  ProcessRun script(const std::vector<std::string>& extra, bool asUser,
                    const std::string& name = "install-mailbox.sh") {
    std::vector<std::string> args;
    if (asUser && ::geteuid() == 0)
      args = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/bash"};
    else
      args = {"/bin/bash"};
    args.push_back(OMBREL_SOURCE_DIR "/deploy/mdm/" + name);
    args.insert(args.end(), extra.begin(), extra.end());
    return runTo(args, {{"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}, {"HOME", home_}, {"TMPDIR", tmp_}},
                 std::chrono::seconds(120));
  }

  // The script started and left running, its standard output and error in
  // files, as an engine starts it and later signals it.
  pid_t startScript(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"/bin/bash"};
    if (::geteuid() == 0)
      args = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/bash"};
    args.push_back(OMBREL_SOURCE_DIR "/deploy/mdm/install-mailbox.sh");
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8", "HOME=" + home_, "TMPDIR=" + tmp_};
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, root_.sub("script.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, root_.sub("script.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    const int e = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    return e == 0 ? pid : -1;
  }

  // Processes still running the test's front end (their command line names
  // its settings file); zombies do not count.
  std::vector<pid_t> frontEndsRunning() const {
    std::vector<pid_t> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string cmdline, stat;
      try {
        cmdline = test::readFile(e.path().string() + "/cmdline");
        stat = test::readFile(e.path().string() + "/stat");
      } catch (const std::exception&) {
        continue;
      }
      const auto close = stat.rfind(')');
      if (close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0) continue;
      if (cmdline.find(settings_) != std::string::npos) out.push_back(std::stoi(name));
    }
    return out;
  }

  static constexpr uid_t kNobody = 65534;
  test::TempDir root_{"mdm"};
  std::unique_ptr<sample::DistributionService> svc_;
  std::string settings_, bin_, home_, tmp_;
};

TEST_F(MdmScriptTest, InstallsAsTheUserAndLogsTheOutcome) {
  ProcessRun r = script({"--bin", bin_, "--no-install-base", "--skills", "claude-code"}, true);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("[ombrel-mailbox] "), std::string::npos) << r.output;
  auto at = r.output.find("outcome: ");
  ASSERT_NE(at, std::string::npos) << r.output;
  json outcome = json::parse(r.output.substr(at + 9, r.output.find('\n', at) - at - 9));
  EXPECT_EQ(outcome["version"], "1.2.0");
  EXPECT_EQ(outcome["status"], "installed");
  struct stat st {};
  ASSERT_EQ(::stat(joinPath(home_, "Library/Application Support/OmbrelVMManager-Mailbox/current/release.json").c_str(), &st), 0);
  if (::geteuid() == 0) {
    EXPECT_EQ(st.st_uid, kNobody) << "installed as root instead of the user";
  }
  EXPECT_TRUE(test::listDir(tmp_).empty()) << "temporary files left behind";
}

TEST_F(MdmScriptTest, ExitCodesTellTheEngineWhatHappened) {
  struct Case {
    std::vector<std::string> args;
    bool asUser;
    int status;
    std::string lastWords;
  };
  // Stand-ins for a front end that misbehaves; each says nothing is
  // installed when asked for its status, so the script goes on to install.
  const std::string notInstalled =
      "if [ \"$1\" = --status ]; then echo '{\"checklist\":[],\"core_answered\":false,"
      "\"installed\":false,\"skills\":[],\"version\":null}'; exit 0; fi\n";
  const std::string misuse = root_.sub("bin/misuse");
  test::writeFile(misuse, "#!/bin/sh\n" + notInstalled + "echo 'ombrel-mailbox-install: unknown argument' >&2\nexit 2\n",
                  0755);
  const std::string hungUp = root_.sub("bin/hung-up");
  test::writeFile(hungUp, "#!/bin/sh\n" + notInstalled + "echo 'downloading...' >&2\nkill -HUP $$\n", 0755);
  // Installed, the skill there, the version wanted, but the core silent
  // (--status exits 1): that is a host to repair, not one as wanted.
  const std::string coreSilent = root_.sub("bin/core-silent");
  test::writeFile(coreSilent,
                  "#!/bin/sh\nif [ \"$1\" = --status ]; then echo '{\"checklist\":[],\"core_answered\":false,"
                  "\"installed\":true,\"skills\":[{\"host\":\"claude-code\",\"installed\":true}],"
                  "\"version\":\"1.2.0\"}'; exit 1; fi\necho \"repairing with $*\" >&2\nexit 1\n",
                  0755);
  const std::string notExecutable = root_.sub("bin/not-executable");
  test::writeFile(notExecutable, "#!/bin/sh\nexit 0\n", 0644);
  const std::vector<Case> cases = {
      {{"--bin", root_.sub("missing")}, true, 4, "the front end is not installed"},
      {{"--bin", notExecutable}, true, 4, "the front end is not installed (or not executable)"},
      {{"--bin", misuse}, true, 2, "ombrel-mailbox-install: unknown argument"},
      {{"--bin", hungUp}, true, 129, "the front end was interrupted (exit 129)"},
      {{"--bin", coreSilent, "--skills", "claude-code", "--wanted-version", "1.2.0"}, true, 1,
       "repairing with --install-base --skills claude-code"},
      {{"/", "Mac", "", "", misuse}, true, 2, "ombrel-mailbox-install: unknown argument"},
      // The front end knows the skill hosts: an unknown one is misuse, refused
      // before anything is asked of the service.
      {{"/", "Mac", "", "claude-code,no-such-host", bin_}, true, 2, "no-such-host"},
      {{"/", "Mac", "", "", bin_, "1.3"}, true, 2, "three dotted numbers"},
      {{"/", "Mac", "", "", bin_, "", "maybe"}, true, 2, "yes or no"},
      {{"/", "Mac"}, true, 2, "the mount point, the computer name and the user name first"},
      {{"--bin", bin_, "--frobnicate"}, true, 2, "unknown argument: --frobnicate"},
      {{"--bin", bin_, "--user", "root"}, false, 3, "nobody is logged in at the console"},
      {{"--bin", bin_, "--skills", "claude-code", "--user", "someone-else"}, true, 5, "cannot install for someone-else"},
  };
  for (const auto& c : cases) {
    ProcessRun r = script(c.args, c.asUser);
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_NE(lastLogLine(r.out).find(c.lastWords), std::string::npos) << r.output;
  }
  EXPECT_EQ(svc_->requestCount("/api/"), 0);
}

// As a device-management server calls a policy script: mount point,
// computer name and user first, the policy's parameters after, unused ones
// empty. The second run finds the host as wanted and asks nothing of the
// service; the extension attribute reports the version before and after.
TEST_F(MdmScriptTest, RunsAsAPolicyAndDoesNothingWhenAlreadyAsWanted) {
  const std::vector<std::string> policy = {"/", "Studio-Mac", "", "claude-code", bin_, "1.2.0", "no", "", "", "", ""};
  auto attribute = [&] { return script({"--bin", bin_}, true, "mailbox-version-ea.sh"); };
  ProcessRun before = attribute();
  EXPECT_EQ(before.status, 0);
  EXPECT_EQ(before.out, "<result>none</result>\n") << before.output;

  ProcessRun first = script(policy, true);
  ASSERT_EQ(first.status, 0) << first.output;
  EXPECT_NE(first.out.find("installing for "), std::string::npos) << first.output;
  EXPECT_EQ(lastLogLine(first.out).substr(lastLogLine(first.out).rfind(' ') + 1), "done") << first.output;
  EXPECT_EQ(svc_->requestCount("/api/download"), 1);
  EXPECT_TRUE(fs::exists(joinPath(home_, ".claude/skills/ombrel-mailbox/SKILL.md")));

  svc_->resetRequestCounts();
  ProcessRun second = script(policy, true);
  ASSERT_EQ(second.status, 0) << second.output;
  EXPECT_EQ(std::count(second.out.begin(), second.out.end(), '\n'), 1) << second.out;
  EXPECT_NE(second.out.find("already as wanted"), std::string::npos) << second.out;
  EXPECT_EQ(svc_->requestCount("/api/"), 0);

  ProcessRun after = attribute();
  EXPECT_EQ(after.out, "<result>1.2.0</result>\n") << after.output;

  // The same policy log, line for line, in the user's own log folder, owned by
  // the user.
  const std::string logFile = joinPath(home_, "Library/Logs/OmbrelVMManager-Mailbox/install-mailbox.log");
  ASSERT_TRUE(fs::exists(logFile));
  const std::string logged = test::readFile(logFile);
  EXPECT_EQ(logged, first.out + second.out);
  struct stat st {};
  ASSERT_EQ(::stat(logFile.c_str(), &st), 0);
  if (::geteuid() == 0) {
    EXPECT_EQ(st.st_uid, kNobody);
  }

  // A pin the service does not offer fails, naming both versions.
  std::vector<std::string> newer = policy;
  newer[5] = "1.3.0";
  ProcessRun pinned = script(newer, true);
  EXPECT_EQ(pinned.status, 1) << pinned.output;
  EXPECT_NE(lastLogLine(pinned.out).find("offers 1.2.0, but 1.3.0 is wanted"), std::string::npos) << pinned.output;

  // Only the skill missing: the installed release writes it, nothing is downloaded.
  removeTreeNoThrow(joinPath(home_, ".claude/skills"));
  svc_->resetRequestCounts();
  ProcessRun skill = script(policy, true);
  EXPECT_EQ(skill.status, 0) << skill.output;
  EXPECT_NE(skill.out.find("(no skill yet in claude-code): --skills-only --skills claude-code"), std::string::npos)
      << skill.output;
  EXPECT_EQ(svc_->requestCount("/api/"), 0);
  EXPECT_TRUE(fs::exists(joinPath(home_, ".claude/skills/ombrel-mailbox/SKILL.md")));
}

// An engine that stops the policy (its time-out, a shutdown) while the front
// end is in a transfer that hangs: the script ends the front end's process
// group, which removes its working folders, and exits 128 + the signal at
// once, leaving no front end behind.
TEST_F(MdmScriptTest, ASignalEndsTheFrontEndAndTheScript) {
  svc_->setMisbehaviour(sample::Misbehaviour::stallMeta);
  struct Case {
    int sig, status;
    const char* lastWords;
  };
  int seen = 0;
  for (const Case& c : {Case{SIGTERM, 143, "terminated"}, Case{SIGHUP, 129, "hung up"}, Case{SIGINT, 130, "interrupted"}}) {
    SCOPED_TRACE(c.lastWords);
    const pid_t pid = startScript({"--bin", bin_, "--no-install-base"});
    ASSERT_GT(pid, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (svc_->requestCount("/api/download") <= seen && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GT(svc_->requestCount("/api/download"), seen) << test::readFile(root_.sub("script.out"));
    ++seen;
    const auto signalled = std::chrono::steady_clock::now();
    ::kill(pid, c.sig);
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    const auto took = std::chrono::steady_clock::now() - signalled;
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), c.status) << test::readFile(root_.sub("script.out"));
    EXPECT_NE(lastLogLine(test::readFile(root_.sub("script.out"))).find(c.lastWords), std::string::npos)
        << test::readFile(root_.sub("script.out"));
    // Ended, not just disowned: allow the system a moment to reap what it inherited.
    for (int i = 0; i < 100 && !frontEndsRunning().empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(frontEndsRunning().empty());
    EXPECT_TRUE(test::listDir(tmp_).empty()) << "working folders left behind";
  }
}

// The per-user log folder is one the user cannot write: the install goes on
// and the policy's log says the per-user log is missing.
TEST_F(MdmScriptTest, ALogFolderTheUserCannotWriteIsSaidSo) {
  const std::string logs = joinPath(home_, "Library/Logs");
  test::makeDirs(joinPath(logs, "OmbrelVMManager-Mailbox"), 0755);
  ::chmod(joinPath(logs, "OmbrelVMManager-Mailbox").c_str(), 0555);
  if (::geteuid() == 0) {
    for (const std::string& p : {joinPath(home_, "Library"), logs}) ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0) << p;
  }
  // Run as root, the script runs as nobody, who cannot write a folder of
  // root's; otherwise the folder is the test user's own without write.
  ProcessRun r = script({"--bin", bin_, "--no-install-base"}, true);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.out.find("install-mailbox.log cannot be written"), std::string::npos) << r.output;
  EXPECT_NE(r.out.find("this log is only on standard output"), std::string::npos) << r.output;
  EXPECT_FALSE(fs::exists(joinPath(logs, "OmbrelVMManager-Mailbox/install-mailbox.log")));
}

}  // namespace
}  // namespace ombrel
