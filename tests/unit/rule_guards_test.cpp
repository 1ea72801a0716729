// Small rules with no other case of their own: the cancel token wakes its
// waiters the moment it is requested, the pending queue holds exactly its
// bound, and recording an error and raising it gives the error its stage.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "core/process_runner.h"
#include "diagnostics/installer_diagnostics.h"
#include "pipeline/raise.h"
#include "support/test_env.h"

namespace ombrel {
namespace {

bool readableNow(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

TEST(RuleGuards, ACancelRequestWakesEveryWaiterAtOnce) {
  CancelToken token;
  EXPECT_FALSE(readableNow(token.waitFd()));
  // A waiter with no time-out of its own.
  bool woke = false;
  std::thread waiter([&] {
    pollfd p{token.waitFd(), POLLIN, 0};
    woke = ::poll(&p, 1, 30000) == 1;
  });
  token.request(SIGTERM);
  waiter.join();
  EXPECT_TRUE(woke);
  // Readable for every later waiter too, and the first reason stays.
  EXPECT_TRUE(readableNow(token.waitFd()));
  EXPECT_TRUE(readableNow(token.waitFd()));
  token.request(SIGINT);
  EXPECT_EQ(token.reason(), SIGTERM);
}

// With the log lock held elsewhere the queue is stuck in its one wait on the
// first event; what is recorded meanwhile beyond the bound is counted, one
// for one, in the note of the export.
TEST(RuleGuards, ThePendingQueueHoldsExactlyItsBoundAndCountsEveryEventPastIt) {
  test::TempDir tmp("bound");
  const InstallerConfig cfg = test::rootedConfig(tmp.path());
  const std::string cache = tmp.sub("cache");
  test::makeDirs(cache, 0700);
  const int holder = ::open(cache.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  InstallerDiagnostics d(cfg, cache);
  const auto record = [&](std::int64_t marker) {
    d.record(DiagStep::mailboxDownload, DiagStatus::ok, DiagSource::api, DiagFields{.durationMs = marker});
  };
  record(0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (d.pendingCountForTesting() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  ASSERT_EQ(d.pendingCountForTesting(), 0u) << "the queue never took the first event";
  constexpr std::int64_t kPast = 7;
  const auto bound = static_cast<std::int64_t>(InstallerDiagnostics::maxPendingEvents);
  for (std::int64_t i = 1; i <= bound + kPast; ++i) record(i);
  EXPECT_EQ(d.pendingCountForTesting(), InstallerDiagnostics::maxPendingEvents);

  const std::string zip = tmp.sub("bundle.zip");
  d.exportBundle(zip, false);
  ::close(holder);
  const ProcessResult u = runProcess(cfg.unzipTool, {"-p", zip, "installer-diagnostics.jsonl"});
  ASSERT_EQ(u.status, 0) << u.err;
  std::string last;
  std::istringstream in(u.out);
  for (std::string l; std::getline(in, l);) last = l;
  const auto note = nlohmann::json::parse(last);
  EXPECT_EQ(note["step"], "diag_export");
  EXPECT_EQ(note["error_code"], "overflow");
  EXPECT_EQ(note["expected_bytes"], kPast);
}

TEST(RuleGuards, RecordAndThrowGivesTheErrorItsStage) {
  test::TempDir tmp("raise");
  InstallerDiagnostics d(test::rootedConfig(tmp.path()), tmp.sub("cache"));
  try {
    recordAndThrow(d, DiagStep::mailboxVerify, DiagSource::local, {.errorCode = DiagErrorCode::mailboxSigVerifyFailed},
                   InstallerError(DiagErrorCode::mailboxSigVerifyFailed, {"x"}));
    FAIL() << "nothing thrown";
  } catch (const InstallerError& e) {
    EXPECT_EQ(e.stage(), DiagStep::mailboxVerify);
  }
  d.flush();
  const auto events = d.memoryEventsSnapshot();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["step"], "mailbox_verify");
  EXPECT_EQ(events[0]["status"], "error");
}

}  // namespace
}  // namespace ombrel
