// The Ansible role against 20 hosts at once. Each host is a local connection
// with its own home and temporary directory; the front end they run is a real
// process talking to the loopback distribution service.
#include <sys/stat.h>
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
                    "    - ombrel_mailbox\n"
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
    std::vector<std::string> args = {ansible_, "-i", root_.sub("inventory.json"), "-f", "20", "-e", extra.dump()};
    args.insert(args.end(), flags.begin(), flags.end());
    args.push_back(playbook);
    return runTo(args, env, std::chrono::seconds(240));
  }

  json facts(int i) { return json::parse(test::readFile(root_.sub("facts/" + hostName(i) + ".json"))); }

  test::TempDir root_{"fleet"};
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

  // A host with the release but without a requested skill gets an install;
  // --diff shows the skill arriving.
  removeTreeNoThrow(skillFolder(2));
  ASSERT_EQ(statusOf(bin_, home(2), tmp(2))["version"], "1.2.0");
  svc_->resetRequestCounts();
  ProcessRun skill = play(json::object(), {"--diff"});
  auto rs = recap(skill.output);
  ASSERT_EQ(skill.status, 0) << skill.output;
  EXPECT_EQ(rs["host02"]["changed"], 1) << skill.output;
  EXPECT_EQ(total(rs, "changed"), 1) << skill.output;
  EXPECT_EQ(svc_->requestCount("/api/download"), 1);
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

// The device-management script, run as a normal user against the same service:
// the user's own install succeeds and the log ends with the outcome; root with
// nobody at the console is told to try later.
class MdmScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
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
  const std::string notExecutable = root_.sub("bin/not-executable");
  test::writeFile(notExecutable, "#!/bin/sh\nexit 0\n", 0644);
  const std::vector<Case> cases = {
      {{"--bin", root_.sub("missing")}, true, 4, "the front end is not installed"},
      {{"--bin", notExecutable}, true, 4, "the front end is not installed (or not executable)"},
      {{"--bin", misuse}, true, 2, "ombrel-mailbox-install: unknown argument"},
      {{"--bin", hungUp}, true, 129, "the front end was interrupted (exit 129)"},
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
}

}  // namespace
}  // namespace ombrel
