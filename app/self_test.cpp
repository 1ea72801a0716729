#include "app/self_test.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "app/installer_app.h"
#include "core/constants.h"
#include "core/download_url.h"
#include "core/fs_util.h"
#include "core/installer_error.h"
#include "core/probes.h"
#include "core/process_runner.h"
#include "diagnostics/diag_names.h"

namespace ombrel {

namespace {

// Ends the self-test with false after its line has been printed.
struct SelfTestStop {};

// The textual form of an error: an InstallerError shows its case and text.
std::string describeError(const std::exception& e) {
  if (auto* ie = dynamic_cast<const InstallerError*>(&e)) {
    return "message(\"" + ie->message() + "\")";
  }
  return e.what();
}

// A path made absolute once, against the working directory at start.
std::string absoluteOnce(const std::string& path) {
  if (path.empty()) return path;
  std::string out = std::filesystem::absolute(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// The missing directories on the way to the temporary directory, created
// private and removed again on every way out, deepest first. rmdir only: a
// directory someone else put something into meanwhile stays.
struct CreatedDirs {
  std::vector<std::string> made;
  ~CreatedDirs() {
    for (auto it = made.rbegin(); it != made.rend(); ++it) ::rmdir(it->c_str());
  }
  void ensure(const std::string& absolutePath) {
    std::string prefix;
    for (const auto& part : std::filesystem::path(absolutePath)) {
      prefix = prefix.empty() ? part.string() : joinPath(prefix, part.string());
      if (prefix == "/") continue;
      struct stat st {};
      if (::lstat(prefix.c_str(), &st) == 0) continue;
      if (errno != ENOENT) throwErrno("cannot create directory", prefix);
      if (::mkdir(prefix.c_str(), 0700) != 0) {
        if (errno == EEXIST) continue;
        throwErrno("cannot create directory", prefix);
      }
      made.push_back(prefix);
    }
  }
};

std::string readWholeFile(const std::string& path, bool& ok) {
  std::ifstream f(path, std::ios::binary);
  ok = static_cast<bool>(f);
  if (!ok) return {};
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

constexpr const char* kFakeUser = "qzkselftestuser";

struct RedactorCase {
  const char* name;
  std::string input;
  std::string protectedText;
};

std::vector<RedactorCase> redactorCases(const std::string& host) {
  const std::string body = "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7";
  const std::string opensshBody = "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAAB";
  const std::string sshsigBody = "U1NIU0lHAAAAAQAAADMAAAALc3NoLWVkMjU1MTkAAAAgqzkSelfTest";
  return {
      {"email_plus", "contact qa.team+diag@mail.support.example.co.uk", "qa.team+diag@mail.support.example.co.uk"},
      {"url_sig",
       "https://" + host + "/api/files/1.0.1/tarball?lid=L7Q2&exp=1767225600&sig=Zq9SelfTestSigValue&token=tk-4411",
       "Zq9SelfTestSigValue"},
      {"pkcs8_full", "-----BEGIN PRIVATE KEY-----\n" + body + "\n-----END PRIVATE KEY-----\ntrailer", body},
      {"pkcs8_trunc", "-----BEGIN PRIVATE KEY-----\n" + body, body},
      {"openssh_trunc", "-----BEGIN OPENSSH PRIVATE KEY-----\n" + opensshBody, opensshBody},
      {"sshsig_trunc", "-----BEGIN SSH SIGNATURE-----\n" + sshsigBody, sshsigBody},
      {"user_path",
       std::string("/Users/") + kFakeUser + "/Desktop/plan.txt /Volumes/ProjectDisk/build.log", kFakeUser},
      {"bearer", "Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.selftest.token", "eyJhbGciOiJIUzI1NiJ9.selftest.token"},
  };
}

// A failed check: its line, then the run stops.
[[noreturn]] void fail(std::ostream& err, const std::string& line) {
  err << "SELF-TEST FAIL: " << line << "\n";
  err.flush();
  throw SelfTestStop{};
}

// The trusted download form is accepted (a throw is an error line); each
// untrusted form is rejected.
void checkUrlRule(const InstallerConfig& cfg, const SelfTestHooks& hooks, std::ostream& err) {
  auto validate = [&](const std::string& url) {
    return hooks.validateUrl ? hooks.validateUrl(cfg, url) : validateDownloadUrl(cfg, url);
  };
  const std::string host = cfg.apiHost();
  const std::string path = "/api/files/1.0.1/tarball";
  validate("https://" + host + path + "?lid=1&exp=2&sig=3");
  const std::vector<std::string> bad = {
      "http://" + host + path,
      "https://" + host + ".attacker-mirror.example" + path,
      "https://" + host + "@attacker-mirror.example" + path,
      "https://" + host + ":8443" + path,
      "https://" + host + "/downloads/other.tar.gz",
  };
  for (const auto& url : bad) {
    bool accepted = true;
    try {
      validate(url);
    } catch (const std::exception&) {
      accepted = false;
    }
    if (accepted) fail(err, "Accepted bad URL " + url);
  }
}

void checkRedactor(const InstallerConfig& cfg, const SelfTestHooks& hooks, std::ostream& err) {
  const std::string fakeHome = std::string("/Users/") + kFakeUser;
  for (const auto& c : redactorCases(cfg.apiHost())) {
    const std::string redacted = hooks.redact ? hooks.redact(c.input, fakeHome, kFakeUser)
                                              : InstallerDiagnostics::redactText(c.input, fakeHome, kFakeUser);
    if (redacted.find(c.protectedText) != std::string::npos) fail(err, std::string("Redactor leaked ") + c.name);
  }
}

// Records an event, exports, tampers with the log on disk, exports over the
// first archive, unpacks it and looks for what must not be there.
void checkDiagnosticsRoundTrip(const InstallerConfig& cfg, const SelfTestHooks& hooks, const std::string& work,
                               std::ostream& err) {
  const std::string cacheDir = joinPath(work, "diag-cache");
  InstallerDiagnostics recorder(cfg, cacheDir);
  auto exportBundle = [&](const std::optional<std::string>& to, bool overwrite) {
    return hooks.exportBundle ? hooks.exportBundle(recorder, to, overwrite) : recorder.exportBundle(to, overwrite);
  };
  recorder.record(DiagStep::baseDownload, DiagStatus::ok, DiagSource::cdn,
              DiagFields{.httpStatus = 200,
                         .errorCode = DiagErrorCode::none,
                         .bytesDownloaded = 1024,
                         .expectedBytes = 1024,
                         .durationMs = 120,
                         .sha256Matched = true});
  const std::string zipPath = joinPath(work, "out-diag.zip");
  exportBundle(zipPath, false);

  const std::string logName(diag::kLogFileName);
  const std::string logPath = joinPath(cacheDir, logName);
  const std::string leakEmail = "selftest.leak+probe@private-mail.example.org";
  const std::string marker = "QZK_SELFTEST_MARKER_7F3A";
  {
    struct stat st {};
    if (::lstat(logPath.c_str(), &st) != 0) fail(err, "Expected disk " + logName + " missing");
    std::ofstream log(logPath, std::ios::binary | std::ios::app);
    if (!log) fail(err, "Expected disk " + logName + " missing");
    nlohmann::json tampered = {{"step", "base_download"},
                               {"status", "ok"},
                               {"source", "cdn"},
                               {"ts", "2026-12-08T00:00:00Z"},
                               {"extra_leak", "owner " + leakEmail}};
    log << tampered.dump() << "\n";
    log << "NOT_JSON -----BEGIN PRIVATE KEY----- " << marker << "\n";
  }

  const DiagExportResult second = exportBundle(zipPath, true);
  if (second.sizeBytes < 1 || second.usedFallback) fail(err, "Diagnostics ZIP overwrite export failed");

  const std::string unzipped = joinPath(work, "unzipped");
  std::filesystem::create_directories(unzipped);
  std::filesystem::permissions(unzipped, std::filesystem::perms::owner_all);

  const std::vector<std::string> unpackArgs =
      cfg.zipWithDitto ? std::vector<std::string>{"-x", "-k", zipPath, unzipped}
                       : std::vector<std::string>{"-q", zipPath, "-d", unzipped};
  const ProcessResult unpack = runProcess(cfg.unzipTool, unpackArgs);
  if (unpack.status != 0) fail(err, "ditto failed to extract exported diagnostics zip");

  std::string collected;
  for (std::string_view memberName : diag::kBundleMembers) {
    const std::string member(memberName);
    bool ok = false;
    std::string text = readWholeFile(joinPath(unzipped, member), ok);
    if (!ok || !isValidUtf8(text)) fail(err, "Missing expected member " + member + " in diagnostics zip");
    collected += text;
    collected += "\n";
  }
  for (const std::string& probe : {leakEmail, marker, std::string("BEGIN PRIVATE KEY")}) {
    if (collected.find(probe) != std::string::npos) fail(err, "Exported ZIP leaked " + probe);
  }
}

bool runCases(const InstallerConfig& given, const SelfTestHooks& hooks, std::ostream& out, std::ostream& err) {
  // Relative TMPDIR and HOME mean the working directory at start, for every
  // later step and child process alike.
  InstallerConfig cfg = given;
  cfg.tmpDir = absoluteOnce(given.tmpDir);
  cfg.homeDir = absoluteOnce(given.homeDir);

  checkUrlRule(cfg, hooks, err);

  // A private work directory, removed on every way out, and with it any part
  // of the temporary directory's path that had to be made for it.
  CreatedDirs created;
  created.ensure(cfg.tmpDir);
  ScopedTempDir work(makePrivateTempDir(cfg, "qzk-selftest"));

  checkRedactor(cfg, hooks, err);
  checkDiagnosticsRoundTrip(cfg, hooks, work.path(), err);
  // What stays behind is said, never a failed self-test.
  if (const TreeRemovalReport left = work.remove(); !left.complete()) {
    err << "未能完全删除临时目录：" << left.describe() << "\n";
    err.flush();
  }

  nlohmann::json result = {{"self_test", "ok"},
                           {"installer_version", InstallerConstants::installerVersion()},
                           {"base_app_version", InstallerConstants::baseAppVersion()},
                           {"base_app_sha256", cfg.baseAppSha256},
                           {"base_app_size", cfg.baseAppSize}};
  const std::string line = result.dump();
  if (isValidUtf8(line)) {
    out << line << "\n";
    out.flush();
  }
  return true;
}

}  // namespace

bool runSelfTestsWith(const InstallerConfig& cfg, const SelfTestHooks& hooks, std::ostream& out,
                      std::ostream& err) {
  try {
    return runCases(cfg, hooks, out, err);
  } catch (const SelfTestStop&) {
    return false;
  } catch (const std::exception& e) {
    err << "SELF-TEST ERROR: " << describeError(e) << "\n";
    err.flush();
    return false;
  }
}

bool OmbrelVMInstallerApp::runSelfTests() {
  return runSelfTestsWith(InstallerConfig::compiledIn(), {}, std::cout, std::cerr);
}

}  // namespace ombrel
