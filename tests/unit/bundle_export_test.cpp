#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#if defined(__linux__)
#include <sys/sysmacros.h>  // makedev; a Mac has it in <sys/types.h>
#endif
#include <sys/un.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <ctime>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/constants.h"
#include "core/fs_util.h"
#include "core/installer_error.h"
#include "core/process_runner.h"
#include "diagnostics/installer_diagnostics.h"
#include "support/test_env.h"

using nlohmann::json;
using namespace ombrel;
using namespace ombrel::test;

namespace {

// What a real ZIP reader (Python's zipfile) sees in an archive.
struct ZipView {
  std::vector<std::string> names;
  std::map<std::string, std::string> members;
};

ZipView readZip(const std::string& zip) {
  // Members go to numbered files (names are never used as paths); only the
  // list of names travels through standard output.
  static const char* script =
      "import sys, os, zipfile, json\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "infos = z.infolist()\n"
      "for n, i in enumerate(infos):\n"
      "    open(os.path.join(sys.argv[2], str(n)), 'wb').write(z.read(i))\n"
      "print(json.dumps([i.filename for i in infos]))\n";
  TempDir out("unzip");
  ProcessResult r = runProcess("/usr/bin/python3", {"-c", script, zip, out.path()});
  EXPECT_EQ(r.status, 0) << r.err;
  ZipView v;
  if (r.status != 0) return v;
  v.names = json::parse(r.out).get<std::vector<std::string>>();
  for (std::size_t n = 0; n < v.names.size(); ++n)
    v.members[v.names[n]] = readFile(out.sub(std::to_string(n)));
  return v;
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The timestamps the recorder gave, in file order; each must have the
// whole-second UTC form. Every other byte of a line is checked against a
// fixed expected text by the caller.
std::vector<std::string> timestamps(const std::string& eventFile) {
  static const std::regex shape("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z");
  std::vector<std::string> out;
  for (const auto& line : splitLines(eventFile)) {
    const std::size_t at = line.rfind("\"ts\":\"");
    std::string ts = at == std::string::npos ? "" : line.substr(at + 6, 20);
    EXPECT_TRUE(std::regex_match(ts, shape)) << line;
    out.push_back(ts);
  }
  return out;
}

bool exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

unsigned modeOf(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

std::string eventLine(std::int64_t durationMs) {
  json ev = {{"ts", "2026-01-02T03:04:05Z"}, {"step", "base_download"}, {"status", "ok"},
             {"source", "cdn"}, {"http_status", 200}, {"error_code", "none"},
             {"bytes_downloaded", 1}, {"expected_bytes", 1}, {"duration_ms", durationMs},
             {"sha256_matched", true}};
  return ev.dump();
}

std::vector<std::int64_t> durations(const std::string& eventFile) {
  std::vector<std::int64_t> out;
  for (const auto& l : splitLines(eventFile)) out.push_back(json::parse(l)["duration_ms"].get<std::int64_t>());
  return out;
}

struct ExportFixture : ::testing::Test {
  TempDir tmp{"diagexp"};
  InstallerConfig cfg = rootedConfig(tmp.path());
  std::string cache = tmp.sub("home/Library/Caches/OmbrelVMManager-Mailbox");
  std::string log = cache + "/installer-diagnostics.jsonl";
  std::string rotated = cache + "/installer-diagnostics.jsonl.1";
  std::string fallbackDir = cache + "/diagnostics";

  void expectNoStagingLeft() { EXPECT_TRUE(listDir(cfg.tmpDir).empty()); }
};

TEST_F(ExportFixture, BundleHoldsExactlyThreeCleanMembers) {
  InstallerDiagnostics d(cfg);
  EXPECT_EQ(d.cacheDir(), cache);
  d.record(DiagStep::baseDownload, DiagStatus::ok, DiagSource::cdn,
           DiagFields{.httpStatus = 200, .bytesDownloaded = 1024, .expectedBytes = 1024,
                      .durationMs = 120, .sha256Matched = true});
  d.record(DiagStep::mailboxAuth, DiagStatus::error, DiagSource::api,
           DiagFields{.httpStatus = 503, .errorCode = DiagErrorCode::mailboxAuthHttpError});
  d.flush();
  // Hostile lines appended by someone else: an extra key with personal data,
  // a non-JSON line with a key header, a foreign value, an array, invalid UTF-8.
  {
    std::string tampered = readFile(log);
    tampered +=
        "{\"step\":\"base_download\",\"status\":\"ok\",\"source\":\"cdn\",\"ts\":\"2026-12-08T00:00:00Z\","
        "\"extra_leak\":\"li.si+leak@corp.example.com\"}\n"
        "NOT_JSON -----BEGIN PRIVATE KEY----- MARKERWORD\n"
        "{\"step\":\"base_download\",\"status\":\"ok\",\"source\":\"/Users/someone\"}\n"
        "[1,2,3]\n"
        "{\"step\":\"base_verify\",\"status\":\"ok\",\"source\":\"local\",\"error_code\":\"\xff\xfe\"}\n"
        "   \n";
    writeFile(log, tampered, 0600);
  }
  const std::string out = tmp.sub("out/diag.zip");
  makeDirs(tmp.sub("out"));
  DiagExportResult r = d.exportBundle(out, false);
  EXPECT_EQ(r.url, out);
  EXPECT_EQ(r.filename, "diag.zip");
  EXPECT_FALSE(r.usedFallback);
  EXPECT_EQ(r.sizeBytes, static_cast<std::int64_t>(readFile(out).size()));
  EXPECT_EQ(r.eventCount, 4);
  EXPECT_EQ(modeOf(out), 0600u);
  expectNoStagingLeft();

  ZipView z = readZip(out);
  std::vector<std::string> names = z.names;
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"README.txt", "installer-diagnostics.jsonl", "summary.json"}));

  // The two recorded events, the hostile event with only its ten keys left,
  // and the invalid-UTF-8 error code as "unknown"; nothing else.
  const std::string& events = z.members["installer-diagnostics.jsonl"];
  const std::vector<std::string> ts = timestamps(events.substr(0, events.find("\n", events.find("\n") + 1) + 1));
  ASSERT_EQ(ts.size(), 2u);
  EXPECT_EQ(events,
            "{\"bytes_downloaded\":1024,\"duration_ms\":120,\"error_code\":\"none\",\"expected_bytes\":1024,"
            "\"http_status\":200,\"sha256_matched\":true,\"source\":\"cdn\",\"status\":\"ok\","
            "\"step\":\"base_download\",\"ts\":\"" + ts[0] + "\"}\n"
            "{\"bytes_downloaded\":null,\"duration_ms\":null,\"error_code\":\"mailbox_auth_http_error\","
            "\"expected_bytes\":null,\"http_status\":503,\"sha256_matched\":null,\"source\":\"api\","
            "\"status\":\"error\",\"step\":\"mailbox_auth\",\"ts\":\"" + ts[1] + "\"}\n"
            "{\"bytes_downloaded\":null,\"duration_ms\":null,\"error_code\":\"none\",\"expected_bytes\":null,"
            "\"http_status\":null,\"sha256_matched\":null,\"source\":\"cdn\",\"status\":\"ok\","
            "\"step\":\"base_download\",\"ts\":\"2026-12-08T00:00:00Z\"}\n"
            "{\"bytes_downloaded\":null,\"duration_ms\":null,\"error_code\":\"unknown\",\"expected_bytes\":null,"
            "\"http_status\":null,\"sha256_matched\":null,\"source\":\"local\",\"status\":\"ok\","
            "\"step\":\"base_verify\",\"ts\":\"\"}\n");
  for (const auto& [name, content] : z.members) {
    for (const char* probe : {"li.si+leak", "MARKERWORD", "PRIVATE KEY", "extra_leak", "/Users"})
      EXPECT_EQ(content.find(probe), std::string::npos) << name << " leaks " << probe;
  }

  const std::string& readme = z.members["README.txt"];
  auto rl = splitLines(readme);
  ASSERT_EQ(rl.size(), 11u);
  EXPECT_EQ(rl[0], "OmbrelVMManager-Mailbox 图形安装器脱敏诊断包 / Redacted Installer Diagnostics");
  EXPECT_EQ(rl[1], std::string(74, '='));
  EXPECT_EQ(rl[2], "");
  EXPECT_EQ(rl[3], "1. 包含文件 / Included files:");
  EXPECT_EQ(rl[7], "2. 明确不包含 / Explicitly excluded:");
  EXPECT_EQ(rl[8].rfind("   - ", 0), 0u);
  EXPECT_EQ(rl[10], "3. 仅在本地生成，绝不自动上传。请在发送给技术支持前按需复查内容。");
  EXPECT_NE(readme.back(), '\n');

  json s = json::parse(z.members["summary.json"]);
  EXPECT_EQ(s.size(), 13u);
  EXPECT_EQ(s["schema"], 1);
  EXPECT_EQ(s["product"], "OmbrelVMManager-Mailbox-Installer");
  EXPECT_EQ(s["installer_version"], "1.0.10");
  EXPECT_EQ(s["pinned_base_app_version"], "1.7.20");
  EXPECT_TRUE(std::regex_match(s["exported_at"].get<std::string>(),
                               std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z")));
  EXPECT_TRUE(std::regex_match(s["macos_version"].get<std::string>(), std::regex("[0-9]+\\.[0-9]+\\.[0-9]+")));
  EXPECT_EQ(s["arch"], InstallerDiagnostics::machineArch());
  EXPECT_TRUE(s["clt_ready"].is_boolean());
  EXPECT_EQ(s["base_app_installed"], false);
  EXPECT_TRUE(s["base_app_version"].is_null());
  EXPECT_TRUE(s["proxy_env_present"].is_boolean());
  EXPECT_EQ(s["event_count"], 4);
  EXPECT_EQ(s["redacted"], true);
  EXPECT_EQ(z.members["summary.json"], s.dump(2)) << "pretty-printed with sorted keys";

  // The unzip tool agrees: three entries at the root, no directories.
  ProcessResult l = runProcess(cfg.unzipTool, {"-Z1", out});
  EXPECT_EQ(l.status, 0);
  EXPECT_EQ(l.out, "README.txt\nsummary.json\ninstaller-diagnostics.jsonl\n");
}

TEST_F(ExportFixture, TailOfLargeLogSkipsItsFirstPieceAndRotatedComesFirst) {
  makeDirs(cache, 0700);
  writeFile(rotated, eventLine(1) + "\n" + eventLine(2) + "\n", 0600);
  // The last 1 MiB starts exactly at the start of event 1000's line: a whole
  // line, but still the first piece of a tail read, so it is dropped.
  std::string tail = eventLine(1000) + "\n";
  std::string after;
  for (int i = 1001; i <= 1010; ++i) after += eventLine(i) + "\n";
  const std::size_t fillerBytes = 1048576 - tail.size() - after.size();
  std::string filler;
  while (filler.size() + 1001 <= fillerBytes) filler += std::string(1000, 'f') + "\n";
  filler += std::string(fillerBytes - filler.size() - 1, 'g') + "\n";
  tail += filler + after;
  ASSERT_EQ(tail.size(), 1048576u);
  writeFile(log, "garbage\n" + eventLine(999) + "\n" + tail, 0600);

  InstallerDiagnostics d(cfg);
  DiagExportResult r = d.exportBundle(std::nullopt, false);
  EXPECT_TRUE(r.usedFallback);
  const std::string events = readZip(r.url).members["installer-diagnostics.jsonl"];
  std::vector<std::int64_t> want = {1, 2};
  for (int i = 1001; i <= 1010; ++i) want.push_back(i);
  EXPECT_EQ(durations(events), want);
  EXPECT_EQ(r.eventCount, 12);

  // A log of exactly 1 MiB is read whole.
  writeFile(log, tail, 0600);
  ::unlink(rotated.c_str());
  auto evs = InstallerDiagnostics::readLogFile(log);
  ASSERT_EQ(evs.size(), 11u);
  EXPECT_EQ(evs.front()["duration_ms"], 1000);
}

TEST_F(ExportFixture, UnusableLogsFallBackToSanitisedMemory) {
  InstallerDiagnostics d(cfg);
  d.record(DiagStep::baseVerify, DiagStatus::fallback, DiagSource::github,
           DiagFields{.errorCode = DiagErrorCode::baseSizeMismatch, .durationMs = 77});
  d.flush();
  // Move the real log away and leave only links behind: a symbolic link for
  // the current log and a hard link for the rotated one.
  const std::string moved = tmp.sub("moved.jsonl");
  ASSERT_EQ(::rename(log.c_str(), moved.c_str()), 0);
  writeFile(moved, eventLine(5) + "\n", 0600);
  ASSERT_EQ(::symlink(moved.c_str(), log.c_str()), 0);
  ASSERT_EQ(::link(moved.c_str(), rotated.c_str()), 0);

  DiagExportResult r = d.exportBundle(std::nullopt, false);
  const std::string events = readZip(r.url).members["installer-diagnostics.jsonl"];
  const std::vector<std::string> ts = timestamps(events);
  ASSERT_EQ(ts.size(), 1u);
  EXPECT_EQ(events,
            "{\"bytes_downloaded\":null,\"duration_ms\":77,\"error_code\":\"base_size_mismatch\","
            "\"expected_bytes\":null,\"http_status\":null,\"sha256_matched\":null,\"source\":\"github\","
            "\"status\":\"fallback\",\"step\":\"base_verify\",\"ts\":\"" + ts[0] + "\"}\n");
  EXPECT_EQ(readFile(moved), eventLine(5) + "\n") << "linked files are only read, never changed";
}

TEST_F(ExportFixture, NoEventsAtAllGiveAnEmptyEventFile) {
  InstallerDiagnostics d(cfg);
  DiagExportResult r = d.exportBundle(std::nullopt, false);
  EXPECT_EQ(r.eventCount, 0);
  ZipView z = readZip(r.url);
  EXPECT_EQ(z.names.size(), 3u);
  EXPECT_EQ(z.members["installer-diagnostics.jsonl"], "");
  EXPECT_EQ(json::parse(z.members["summary.json"])["event_count"], 0);
}

TEST_F(ExportFixture, ForeignOwnedLogIsNotRead) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to hand a file to another user";
  InstallerDiagnostics d(cfg);
  d.record(DiagStep::baseVerify, DiagStatus::ok, DiagSource::local, DiagFields{.durationMs = 3});
  d.flush();
  writeFile(log, eventLine(9) + "\n", 0600);
  ASSERT_EQ(::chown(log.c_str(), 12345, 12345), 0);
  d.record(DiagStep::baseVerify, DiagStatus::ok, DiagSource::local, DiagFields{.durationMs = 4});
  DiagExportResult r = d.exportBundle(std::nullopt, false);
  EXPECT_EQ(durations(readZip(r.url).members["installer-diagnostics.jsonl"]),
            (std::vector<std::int64_t>{3, 4}));
  EXPECT_EQ(readFile(log), eventLine(9) + "\n") << "a foreign log is neither read nor appended to";
}

TEST(BuildEventFile, CapKeepsExactlyTheLimitAndCutsAtALineAfterIt) {
  const std::size_t cap = static_cast<std::size_t>(InstallerDiagnostics::maxEventFileBytes);
  ASSERT_EQ(cap, 1572864u);
  const std::size_t l0 = eventLine(0).size() + 1;
  const std::size_t n = cap / l0;
  const std::size_t extra = cap - n * l0;  // this many events get a two-digit duration
  std::vector<json> events;
  for (std::size_t i = 0; i < n; ++i) events.push_back(json::parse(eventLine(i < extra ? 10 : 0)));
  const std::string exact = InstallerDiagnostics::buildEventFile(events);
  EXPECT_EQ(exact.size(), cap) << "kept whole";
  EXPECT_EQ(splitLines(exact).size(), n);

  events.front() = json::parse(eventLine(100));  // one byte more, in the first line
  const std::string cut = InstallerDiagnostics::buildEventFile(events);
  EXPECT_EQ(splitLines(cut).size(), n - 1) << "the partial first line is dropped";
  EXPECT_EQ(cut.size(), cap + 1 - (eventLine(100).size() + 1));
  EXPECT_EQ(cut.front(), '{');

  // A single line longer than the cap leaves nothing; no events, nothing.
  std::vector<json> huge = {json{{"ts", std::string(cap + 10, 'a')}}};
  EXPECT_EQ(InstallerDiagnostics::buildEventFile(huge), "");
  EXPECT_EQ(InstallerDiagnostics::buildEventFile({}), "");
}

TEST_F(ExportFixture, TwoFullLogsStayUnderTheEventFileCap) {
  makeDirs(cache, 0700);
  std::string a, b;
  int i = 0;
  while (a.size() < 1000000) a += eventLine(i++) + "\n";
  while (b.size() < 1000000) b += eventLine(i++) + "\n";
  writeFile(rotated, a, 0600);
  writeFile(log, b, 0600);
  InstallerDiagnostics d(cfg);
  DiagExportResult r = d.exportBundle(std::nullopt, false);
  const std::string events = readZip(r.url).members["installer-diagnostics.jsonl"];
  // Exactly the newest whole lines that fit, unchanged.
  std::string want;
  for (int k = i - 1; k >= 0 && want.size() + eventLine(k).size() + 1 <= 1572864u; --k)
    want.insert(0, eventLine(k) + "\n");
  EXPECT_TRUE(events == want) << events.size() << " bytes, want " << want.size();
  EXPECT_EQ(r.eventCount, static_cast<std::int64_t>(splitLines(want).size()));
}

TEST_F(ExportFixture, DeliveryPaths) {
  InstallerDiagnostics d(cfg);
  d.record(DiagStep::baseDetect, DiagStatus::skip);
  const std::string outDir = tmp.sub("out");
  makeDirs(outDir);
  const std::string existing = outDir + "/existing.zip";

  // Overwrite not allowed: the existing file stays, the archive goes to the fallback dir.
  writeFile(existing, "keep me");
  DiagExportResult r = d.exportBundle(existing, false);
  EXPECT_TRUE(r.usedFallback);
  EXPECT_EQ(readFile(existing), "keep me");
  EXPECT_EQ(r.url, fallbackDir + "/" + r.filename);
  EXPECT_EQ(modeOf(fallbackDir), 0700u);
  EXPECT_EQ(modeOf(r.url), 0600u);
  EXPECT_EQ(readZip(r.url).names.size(), 3u);

  // Overwrite allowed: replaced in one step, no temporary left beside it.
  r = d.exportBundle(existing, true);
  EXPECT_FALSE(r.usedFallback);
  EXPECT_EQ(r.url, existing);
  EXPECT_EQ(readZip(existing).names.size(), 3u);
  EXPECT_EQ(listDir(outDir), std::vector<std::string>{"existing.zip"});

  // A symbolic link at the destination is replaced, its target untouched.
  const std::string target = tmp.sub("target.txt");
  writeFile(target, "target");
  const std::string linkDest = outDir + "/link.zip";
  ASSERT_EQ(::symlink(target.c_str(), linkDest.c_str()), 0);
  r = d.exportBundle(linkDest, false);
  EXPECT_TRUE(r.usedFallback) << "exclusive creation refuses the link";
  r = d.exportBundle(linkDest, true);
  EXPECT_FALSE(r.usedFallback);
  EXPECT_FALSE(std::filesystem::is_symlink(linkDest));
  EXPECT_EQ(readFile(target), "target");

  // Unwritable destinations all end in the fallback directory.
  const std::string fileAsDir = outDir + "/plain";
  writeFile(fileAsDir, "x");
  const std::string nonEmptyDir = outDir + "/dir.zip";
  makeDirs(nonEmptyDir + "/child");
  for (const auto& [dest, overwrite] :
       std::vector<std::pair<std::string, bool>>{{fileAsDir + "/a.zip", false},
                                                 {fileAsDir + "/a.zip", true},
                                                 {tmp.sub("missing/dir/a.zip"), true},
                                                 {nonEmptyDir, true}}) {
    SCOPED_TRACE(dest);
    r = d.exportBundle(dest, overwrite);
    EXPECT_TRUE(r.usedFallback);
    EXPECT_TRUE(exists(r.url));
  }
  EXPECT_TRUE(exists(nonEmptyDir + "/child"));
  for (const auto& name : listDir(outDir)) EXPECT_EQ(name.find(".qzk-diag-"), std::string::npos) << name;
  expectNoStagingLeft();
}

TEST_F(ExportFixture, UnusablePrivateDirectoriesAreReported) {
  struct Case {
    const char* name;
    std::optional<std::string> to;
    bool cacheIsLink;  // otherwise the fallback path is a plain file
    const char* message;
  };
  const std::string outDir = tmp.sub("out");
  makeDirs(outDir);
  writeFile(outDir + "/taken.zip", "x");
  const std::vector<Case> cases = {
      {"no destination, cache is a link", std::nullopt, true, "私有缓存目录校验失败，拒绝写入诊断包"},
      {"no destination, fallback is a file", std::nullopt, false, "私有诊断目录校验失败，拒绝写入诊断包"},
      {"failed destination keeps its error", outDir + "/taken.zip", true,
       "无法创建诊断压缩包文件（errno=17）"},
      {"failed destination, fallback is a file", outDir + "/taken.zip", false,
       "无法创建诊断压缩包文件（errno=17）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    removeTreeNoThrow(tmp.sub("home/Library"));
    makeDirs(tmp.sub("home/Library/Caches"));
    if (c.cacheIsLink) {
      makeDirs(tmp.sub("realcache"), 0700);
      ASSERT_EQ(::symlink(tmp.sub("realcache").c_str(), cache.c_str()), 0);
    } else {
      makeDirs(cache, 0700);
      writeFile(fallbackDir, "not a directory");
    }
    InstallerDiagnostics d(cfg);
    d.record(DiagStep::baseDetect, DiagStatus::skip);
    try {
      d.exportBundle(c.to, false);
      ADD_FAILURE() << "export succeeded";
    } catch (const InstallerError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
    expectNoStagingLeft();
    removeTreeNoThrow(tmp.sub("realcache"));
  }
}

// A stand-in for the system's archiving tool, with its command line: it
// refuses any other, then packs the staged members with Info-ZIP, or ends
// with `status` without packing.
std::string fakeDitto(const TempDir& tmp, int status = 0) {
  const std::string path = tmp.sub("tools/ditto");
  writeFile(path,
            "#!/bin/sh\n"
            "[ \"$#\" = 6 ] && [ \"$1 $2 $3 $4\" = \"-c -k --norsrc --noextattr\" ] || exit 64\n"
            "case \"$5\" in /*) ;; *) exit 65 ;; esac\n"
            "[ " + std::to_string(status) + " = 0 ] || exit " + std::to_string(status) + "\n"
            "cd \"$5\" && exec /usr/bin/zip -q -X \"$6\" README.txt summary.json installer-diagnostics.jsonl\n",
            0755);
  return path;
}

// Where the system's tool packs, it gets the staged directory and the
// archive's path, and the staging goes on every way out.
TEST_F(ExportFixture, SystemToolPacksTheStagedMembersAndItsFailureIsReported) {
  cfg.zipWithDitto = true;
  cfg.zipTool = fakeDitto(tmp);
  {
    InstallerDiagnostics d(cfg);
    d.record(DiagStep::baseDetect, DiagStatus::skip);
    const DiagExportResult r = d.exportBundle(std::nullopt, false);
    EXPECT_EQ(r.eventCount, 1);
    EXPECT_EQ(readZip(r.url).names,
              (std::vector<std::string>{"README.txt", "summary.json", "installer-diagnostics.jsonl"}));
    expectNoStagingLeft();
  }
  removeTreeNoThrow(fallbackDir);
  for (const auto& [tool, status] : std::vector<std::pair<std::string, int>>{
           {"/usr/bin/false", 1}, {fakeDitto(tmp, 3), 3}}) {
    SCOPED_TRACE(tool);
    cfg.zipTool = tool;
    InstallerDiagnostics d(cfg);
    try {
      d.exportBundle(std::nullopt, false);
      ADD_FAILURE() << "export succeeded";
    } catch (const InstallerError& e) {
      EXPECT_EQ(e.message(), "打包诊断压缩包失败（ditto 退出码 " + std::to_string(status) + "）");
    }
    expectNoStagingLeft();
    EXPECT_FALSE(exists(fallbackDir)) << "nothing delivered";
  }
}

// Without the system's tool the archive is built in memory: no staging at
// all, and members as the tool leaves them (no extra fields, regular files
// of mode 0600, deflated).
TEST_F(ExportFixture, InProcessArchiveHasPlainMembersAndNoStaging) {
  ASSERT_FALSE(cfg.zipWithDitto);
  InstallerDiagnostics d(cfg);
  d.record(DiagStep::baseDetect, DiagStatus::skip);
  const DiagExportResult r = d.exportBundle(std::nullopt, false);
  expectNoStagingLeft();
  static const char* script =
      "import sys, zipfile\n"
      "for i in zipfile.ZipFile(sys.argv[1]).infolist():\n"
      "    print(i.filename, len(i.extra), oct(i.external_attr >> 16), i.compress_type, i.create_system)\n";
  const ProcessResult p = runProcess("/usr/bin/python3", {"-c", script, r.url});
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(p.out,
            "README.txt 0 0o100600 8 3\n"
            "summary.json 0 0o100600 8 3\n"
            "installer-diagnostics.jsonl 0 0o100600 8 3\n");
}

TEST_F(ExportFixture, SixthFallbackExportPrunesOnlyMatchingArchives) {
  makeDirs(fallbackDir, 0700);
  const std::string p = "OmbrelVMManager-Mailbox-Installer-Diag-";
  const auto age = [&](const std::string& name, std::time_t secondsAgo) {
    const std::string path = fallbackDir + "/" + name;
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = std::time(nullptr) - secondsAgo;
    ts[0].tv_nsec = ts[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << name;
  };
  // Six matching archives, oldest first, one of them with an upper-case extension.
  const std::vector<std::string> archives = {p + "a.ZIP", p + "b.zip", p + "c.zip",
                                             p + "d.zip", p + "e.zip", p + "f.zip"};
  for (std::size_t i = 0; i < archives.size(); ++i) {
    writeFile(fallbackDir + "/" + archives[i], "zip");
    age(archives[i], 1000 - static_cast<std::time_t>(i) * 10);
  }
  // Never deleted: other names, hidden files, and matching names that are not regular files.
  const std::vector<std::string> others = {"notes.zip", p + "x.txt", "." + p + "hidden.zip",
                                           "ombrelvmmanager-mailbox-installer-diag-lower.zip"};
  for (const auto& o : others) {
    writeFile(fallbackDir + "/" + o, "other");
    age(o, 100000);
  }
  makeDirs(fallbackDir + "/" + p + "dir.zip");
  age(p + "dir.zip", 100000);
  ASSERT_EQ(::symlink("/nonexistent", (fallbackDir + "/" + p + "link.zip").c_str()), 0);
  age(p + "link.zip", 100000);

  InstallerDiagnostics d(cfg);
  DiagExportResult r = d.exportBundle(std::nullopt, false);
  auto left = listDir(fallbackDir);
  std::vector<std::string> expected = others;
  for (const auto& a : {p + "c.zip", p + "d.zip", p + "e.zip", p + "f.zip", r.filename,
                        p + "dir.zip", p + "link.zip"})
    expected.push_back(a);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
}

TEST(ExportStatics, FilenameVersionArchAndExclusiveWrite) {
  const std::string name = InstallerDiagnostics::defaultExportFilename();
  EXPECT_TRUE(std::regex_match(
      name, std::regex("OmbrelVMManager-Mailbox-Installer-Diag-[0-9]{8}-[0-9]{6}-[0-9a-f]{4}\\.zip")))
      << name;
  struct utsname u;
  ASSERT_EQ(::uname(&u), 0);
  EXPECT_EQ(InstallerDiagnostics::machineArch(), u.machine);
  const std::string v = InstallerDiagnostics::osVersionString();
  EXPECT_TRUE(std::regex_match(v, std::regex("[0-9]+\\.[0-9]+\\.[0-9]+"))) << v;
  EXPECT_EQ(v.substr(0, v.find('.')), std::string(u.release).substr(0, std::string(u.release).find('.')));

  TempDir t("excl");
  const std::string f = t.sub("a.zip");
  InstallerDiagnostics::writeExclusiveFile(f, "data");
  EXPECT_EQ(readFile(f), "data");
  EXPECT_EQ(modeOf(f), 0600u);
  try {
    InstallerDiagnostics::writeExclusiveFile(f, "other");
    ADD_FAILURE();
  } catch (const InstallerError& e) {
    EXPECT_EQ(e.message(), "无法创建诊断压缩包文件（errno=17）");
  }
  EXPECT_EQ(readFile(f), "data");
  const std::string dangling = t.sub("dangling.zip");
  ASSERT_EQ(::symlink(t.sub("created-through-link").c_str(), dangling.c_str()), 0);
  EXPECT_THROW(InstallerDiagnostics::writeExclusiveFile(dangling, "x"), InstallerError);
  EXPECT_FALSE(exists(t.sub("created-through-link")));
}

// Sets the six proxy variables for one scope and restores them afterwards.
struct ProxyEnv {
  static constexpr const char* names[6] = {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
                                           "http_proxy", "https_proxy", "all_proxy"};
  std::vector<std::optional<std::string>> saved;
  ProxyEnv() {
    for (const char* n : names) {
      const char* v = std::getenv(n);
      saved.push_back(v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(n);
    }
  }
  ~ProxyEnv() {
    for (std::size_t i = 0; i < 6; ++i) {
      if (saved[i]) ::setenv(names[i], saved[i]->c_str(), 1);
      else ::unsetenv(names[i]);
    }
  }
};

TEST(HasProxyEnv, OnlyNonBlankValuesCount) {
  ProxyEnv guard;
  EXPECT_FALSE(InstallerDiagnostics::hasProxyEnv());
  for (const char* n : ProxyEnv::names) {
    SCOPED_TRACE(n);
    for (const char* blank : {"", "  ", " \t\r\n "}) {
      ::setenv(n, blank, 1);
      EXPECT_FALSE(InstallerDiagnostics::hasProxyEnv()) << "blank";
    }
    ::setenv(n, " http://proxy.example:3128 ", 1);
    EXPECT_TRUE(InstallerDiagnostics::hasProxyEnv());
    ::unsetenv(n);
  }
  ::setenv("Http_Proxy", "http://p.example", 1);
  EXPECT_FALSE(InstallerDiagnostics::hasProxyEnv()) << "names are case-sensitive";
  ::unsetenv("Http_Proxy");
}

TEST_F(ExportFixture, SummaryReportsProxyPresenceNeverItsValue) {
  ProxyEnv guard;
  InstallerDiagnostics d(cfg);
  ::setenv("HTTPS_PROXY", "   ", 1);
  json s = json::parse(readZip(d.exportBundle(std::nullopt, false).url).members["summary.json"]);
  EXPECT_EQ(s["proxy_env_present"], false);
  ::setenv("all_proxy", "socks5://secret-proxy.example:1080", 1);
  ZipView z = readZip(d.exportBundle(std::nullopt, false).url);
  EXPECT_EQ(json::parse(z.members["summary.json"])["proxy_env_present"], true);
  for (const auto& [name, content] : z.members)
    EXPECT_EQ(content.find("secret-proxy"), std::string::npos) << name;
}

}  // namespace

namespace {

// The base application as the export's probe finds it, with this version text.
// `versionEntry`: the version's key and value as they stand in the property list.
void placeBaseAppWith(const InstallerConfig& cfg, const std::string& versionEntry) {
  writeFile(cfg.systemApplicationsDir + "/Ombrel VM 管理器.app/Contents/Info.plist",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
            "<key>CFBundleIdentifier</key><string>" + std::string(InstallerConstants::baseAppBundleId) +
                "</string>" + versionEntry + "</dict></plist>\n");
}

void placeBaseApp(const InstallerConfig& cfg, const std::string& version) {
  placeBaseAppWith(cfg, "<key>CFBundleShortVersionString</key><string>" + version + "</string>");
}

TEST_F(ExportFixture, BaseAppVersionIsReportedOnlyWhenItIsAPlainVersion) {
  struct Case {
    const char* name;
    std::string version;
    json want;
    bool installed = true;
  };
  const std::vector<Case> cases = {
      {"plain", "1.7.20", "1.7.20"},
      {"one number", "2", "2"},
      {"longest allowed", std::string(16, '1') + "." + std::string(15, '2'), std::string(16, '1') + "." + std::string(15, '2')},
      {"one too long", std::string(33, '1'), nullptr},
      {"free text", "1.7 /Users/alice alice@example.com", nullptr},
      {"3 MiB of text", std::string(3 * 1048576, '7'), nullptr},
      // Text that does not decode makes the whole Info.plist unreadable, as
      // on a Mac: no application is found there.
      {"invalid UTF-8", "1.7\xff\xfe", nullptr, false},
      {"empty", "", nullptr},
      {"leading dot", ".1", nullptr},
      {"trailing dot", "1.", nullptr},
      {"double dot", "1..2", nullptr},
      {"suffix", "1.7.20-beta", nullptr},
      {"space", "1.7 ", nullptr},
      {"full-width digits", "\xef\xbc\x91.\xef\xbc\x92", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    placeBaseApp(cfg, c.version);
    InstallerDiagnostics d(cfg);
    DiagExportResult r = d.exportBundle(std::nullopt, false);
    const ZipView z = readZip(r.url);
    const json s = json::parse(z.members.at("summary.json"));
    EXPECT_EQ(s["base_app_installed"], c.installed);
    EXPECT_EQ(s["base_app_version"], c.want);
    for (const auto& [name, content] : z.members)
      EXPECT_EQ(content.find("alice"), std::string::npos) << name;
  }
}

// Without a version of its own (the key missing or not a string) the
// application is installed with no known version: null, not the "0.0.0" the
// probe answers with then. A bundle that says "0.0.0" says so.
TEST_F(ExportFixture, BaseAppWithoutAStringVersionHasANullVersion) {
  const std::vector<std::pair<std::string, json>> cases = {
      {"", nullptr},
      {"<key>CFBundleShortVersionString</key><integer>3</integer>", nullptr},
      {"<key>CFBundleShortVersionString</key><true/>", nullptr},
      {"<key>CFBundleShortVersionString</key><array><string>1.2</string></array>", nullptr},
      {"<key>CFBundleVersion</key><string>1.2</string>", nullptr},
      {"<key>CFBundleShortVersionString</key><string>0.0.0</string>", "0.0.0"},
  };
  for (const auto& [entry, want] : cases) {
    SCOPED_TRACE(entry);
    placeBaseAppWith(cfg, entry);
    InstallerDiagnostics d(cfg);
    const json s = json::parse(readZip(d.exportBundle(std::nullopt, false).url).members.at("summary.json"));
    EXPECT_EQ(s["base_app_installed"], true);
    EXPECT_EQ(s["base_app_version"], want);
  }
}

// A relative temporary directory whose name starts with "-" is handed to the
// ZIP tool as an absolute path, never as something it could read as an option.
TEST_F(ExportFixture, RelativeTemporaryDirectoryStartingWithADash) {
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
  makeDirs("-tmpd", 0700);
  cfg.tmpDir = "-tmpd";
  cfg.zipWithDitto = true;  // the tool's path stages; its stand-in refuses a relative path
  cfg.zipTool = fakeDitto(tmp);
  InstallerDiagnostics d(cfg);
  d.record(DiagStep::baseDetect, DiagStatus::skip);
  std::optional<DiagExportResult> r;
  try {
    r = d.exportBundle(std::nullopt, false);
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  EXPECT_TRUE(listDir(tmp.sub("-tmpd")).empty()) << "the staging is removed";
  ASSERT_EQ(::chdir(old), 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->eventCount, 1);
  EXPECT_EQ(readZip(r->url).names.size(), 3u);
}

// Replacing is for regular files: a FIFO, a socket or a device node at the
// destination stays what it is and the archive goes to the fallback folder.
void expectSpecialFileKept(ExportFixture& f, const std::string& path) {
  struct stat before;
  ASSERT_EQ(::lstat(path.c_str(), &before), 0);
  InstallerDiagnostics d(f.cfg);
  d.record(DiagStep::baseDetect, DiagStatus::skip);
  DiagExportResult r = d.exportBundle(path, true);
  EXPECT_TRUE(r.usedFallback);
  EXPECT_EQ(r.url.rfind(f.fallbackDir + "/", 0), 0u) << r.url;
  struct stat after;
  ASSERT_EQ(::lstat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT);
  EXPECT_EQ(after.st_ino, before.st_ino);
  const std::string dir = path.substr(0, path.find_last_of('/'));
  for (const auto& name : listDir(dir)) EXPECT_EQ(name.find(".qzk-diag-"), std::string::npos) << name;
}

TEST_F(ExportFixture, OverwriteNeverReplacesAFifoOrASocket) {
  const std::string outDir = tmp.sub("out");
  makeDirs(outDir);
  const std::string fifo = outDir + "/fifo.zip";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  expectSpecialFileKept(*this, fifo);

  const std::string sock = outDir + "/sock.zip";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  ASSERT_LT(sock.size(), sizeof a.sun_path);
  std::memcpy(a.sun_path, sock.c_str(), sock.size() + 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
  expectSpecialFileKept(*this, sock);

  // With the fallback folder unusable too, the refusal is the error, in the platform's words.
  removeTreeNoThrow(fallbackDir);
  writeFile(fallbackDir, "not a directory");
  InstallerDiagnostics d(cfg);
  try {
    d.exportBundle(fifo, true);
    ADD_FAILURE() << "export succeeded";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "cannot replace: " + fifo + ": " + std::strerror(EEXIST));
  }
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));
  expectNoStagingLeft();
}

TEST_F(ExportFixture, OverwriteNeverReplacesADeviceNode) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to make a device node";
  const std::string dev = tmp.sub("out/null.zip");
  makeDirs(tmp.sub("out"));
  ASSERT_EQ(::mknod(dev.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);  // like /dev/null
  expectSpecialFileKept(*this, dev);
}

// Archives dated in the future sort before the one just written; the prune
// keeps it anyway, and the result names a file that exists.
TEST_F(ExportFixture, PruneNeverRemovesTheArchiveJustWritten) {
  makeDirs(fallbackDir, 0700);
  const std::string p = "OmbrelVMManager-Mailbox-Installer-Diag-";
  std::vector<std::string> future;
  for (int i = 0; i < 5; ++i) {
    const std::string name = p + "future-" + std::to_string(i) + ".zip";
    writeFile(fallbackDir + "/" + name, "zip");
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = std::time(nullptr) + 86400 * (i + 1);
    ts[0].tv_nsec = ts[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, (fallbackDir + "/" + name).c_str(), ts, 0), 0);
    future.push_back(name);
  }
  InstallerDiagnostics d(cfg);
  DiagExportResult r = d.exportBundle(std::nullopt, false);
  EXPECT_TRUE(exists(r.url));
  EXPECT_EQ(readZip(r.url).names.size(), 3u);
  // The newest four of the others stay beside it; the oldest goes.
  std::vector<std::string> expected = {future[1], future[2], future[3], future[4], r.filename};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listDir(fallbackDir), expected);
}

}  // namespace
