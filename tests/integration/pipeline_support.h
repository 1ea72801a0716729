#pragma once
// Shared pieces of the pipeline suites: expected diagnostic events,
// tree snapshots, the debris check and one install attempt.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/constants.h"
#include "core/fs_util.h"
#include "diagnostics/installer_diagnostics.h"
#include "pipeline/installer_core.h"
#include "core/error_table.h"
#include "core/installer_error.h"
#include "core/platform_text.h"
#include "pipeline/user_message.h"
#include "support/stage_table.h"
#include "support/test_env.h"
#include "support/tmpfs_mount.h"

namespace ombrel::fault {

namespace fs = std::filesystem;
using nlohmann::json;

inline constexpr const char* kAddonHome = InstallerConstants::addonHomeInHome;

// One expected event; "elapsed" stands for any non-negative duration.
struct Ev {
  json j;
  Ev(const char* step, const char* status, const char* source) {
    j = {{"step", step},           {"status", status},         {"source", source},
         {"http_status", nullptr}, {"error_code", "none"},     {"bytes_downloaded", nullptr},
         {"expected_bytes", nullptr}, {"duration_ms", nullptr}, {"sha256_matched", nullptr}};
  }
  Ev& http(long s) { j["http_status"] = s; return *this; }
  Ev& code(const char* c) { j["error_code"] = c; return *this; }
  Ev& bytes(std::int64_t n) { j["bytes_downloaded"] = n; return *this; }
  Ev& elapsed() { j["duration_ms"] = "elapsed"; return *this; }
  Ev& sha(bool b) { j["sha256_matched"] = b; return *this; }
};

inline Ev authOk() { return std::move(Ev("mailbox_auth", "ok", "api").http(200).elapsed()); }
inline Ev downloadOk(std::int64_t bytes) {
  return std::move(Ev("mailbox_download", "ok", "api").http(200).bytes(bytes).elapsed());
}
inline Ev verifyOk() { return std::move(Ev("mailbox_verify", "ok", "local").sha(true)); }
inline Ev verifyFailed() {
  return std::move(Ev("mailbox_verify", "error", "local").code("mailbox_sig_verify_failed").sha(false));
}
inline Ev extractOk() { return Ev("mailbox_extract", "ok", "local"); }
inline Ev extractFailed() {
  return std::move(Ev("mailbox_extract", "error", "local").code("mailbox_extract_failed"));
}
inline Ev installOk() { return Ev("mailbox_install", "ok", "local"); }
inline Ev releaseCorrupt() {
  return std::move(Ev("mailbox_extract", "error", "local").code("mailbox_release_corrupt"));
}

// The events of a successful install in the stages before `before` (all of
// them by default), built from the stage list: each step's own expectation
// above, else the plain local ok a stage without fields records.
inline std::vector<Ev> successEvents(std::int64_t archiveBytes, InstallStage before = InstallStage::Done) {
  std::vector<Ev> out;
  for (DiagStep s : test::successSteps(before)) {
    switch (s) {
      case DiagStep::mailboxAuth: out.push_back(authOk()); break;
      case DiagStep::mailboxDownload: out.push_back(downloadOk(archiveBytes)); break;
      case DiagStep::mailboxVerify: out.push_back(verifyOk()); break;
      default: out.emplace_back(diagStepWire(s).data(), "ok", "local");
    }
  }
  return out;
}

// An install that failed in `stage`: the events before it, then `last`.
inline std::vector<Ev> failedIn(InstallStage stage, std::int64_t archiveBytes, Ev last) {
  std::vector<Ev> out = successEvents(archiveBytes, stage);
  out.push_back(std::move(last));
  return out;
}

inline json normalizedEvent(json e) {
  EXPECT_TRUE(e.contains("ts") && e["ts"].is_string()) << e.dump();
  e.erase("ts");
  if (e["duration_ms"].is_number_integer() && e["duration_ms"].get<std::int64_t>() >= 0)
    e["duration_ms"] = "elapsed";
  return e;
}

inline void expectEvents(InstallerDiagnostics& d, const std::vector<Ev>& want) {
  d.flush();
  std::vector<json> got;
  for (auto& e : d.memoryEventsSnapshot()) got.push_back(normalizedEvent(e));
  std::vector<json> expected;
  for (const auto& e : want) expected.push_back(e.j);
  EXPECT_EQ(json(got).dump(1), json(expected).dump(1));
}

// Everything under a directory, links not followed: relative path -> what it is.
inline std::map<std::string, std::string> treeSnapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(dir, ec))) return out;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), dir).string();
    if (it->is_symlink()) out[rel] = "link:" + fs::read_symlink(it->path()).string();
    else if (it->is_directory()) out[rel] = "dir";
    else out[rel] = "file:" + test::readFile(it->path().string());
  }
  return out;
}

// Entries of the temporary directory that an install or an export owns.
inline std::vector<std::string> qzkEntries(const std::string& tmpDir) {
  std::vector<std::string> out;
  for (const auto& name : test::listDir(tmpDir))
    if (name.rfind("qzk-", 0) == 0) out.push_back(name);
  return out;
}

struct Attempt {
  std::optional<InstallOutcome> outcome;
  std::string error;  // what the user would see
  bool installerError = false;
  std::string code;    // the error's code name, for an InstallerError
  std::string detail;  // what the log gets besides the sentence
  std::optional<DiagStep> step;
  std::optional<std::error_code> systemError;
  std::vector<std::string> logs;
};

// A loopback port nothing listens on: bound, noted, closed.
inline int deadPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The sentence the table gives `code` with `params`: tests compare through it.
inline std::string sentence(ErrorCode code, std::vector<std::string> params = {}) {
  return errorSentence(code, params);
}

// A small tmpfs (1 MiB) mounted on a fresh directory, to be filled up; mounting
// needs root, so callers skip when mounted() is false.
class SmallTmpfs {
 public:
  explicit SmallTmpfs(const std::string& dir) : dir_(dir) {
    test::makeDirs(dir_, 0700);
    mounted_ = test::mountTmpfs(dir_, "size=1m,mode=0700", true);
  }
  ~SmallTmpfs() {
    if (mounted_) test::detachMount(dir_);
  }
  bool mounted() const { return mounted_; }
  // Fills the file system, then frees `leave` bytes.
  void fill(std::size_t leave) {
    const std::string filler = joinPath(dir_, "filler");
    std::ofstream f(filler, std::ios::binary);
    const std::string block(4096, 'f');
    while (f.write(block.data(), block.size()) && f.flush()) {
    }
    f.close();
    std::error_code ec;
    const auto size = fs::file_size(filler, ec);
    fs::resize_file(filler, size > leave ? size - leave : 0, ec);
  }
  void empty() { fs::remove(joinPath(dir_, "filler")); }

 private:
  std::string dir_;
  bool mounted_ = false;
};

// The log line that carries an error's raw detail: the detail without the line ends closing it.
inline std::string detailLogLine(std::string detail) {
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
  return "详细信息：" + detail;
}

inline Attempt attemptInstall(InstallerCore& core) {
  Attempt r;
  try {
    r.outcome = core.installMailbox(false, [&](const std::string& l) { r.logs.push_back(l); });
  } catch (const InstallerError& e) {
    r.installerError = true;
    r.error = e.message();
    r.code = errorCodeName(e.code());
    r.detail = e.detail();
    r.step = e.stage();
  } catch (const std::system_error& e) {
    r.systemError = e.code();
    r.error = e.what();
  } catch (const std::exception& e) {
    r.error = e.what();
  }
  return r;
}

}  // namespace ombrel::fault
