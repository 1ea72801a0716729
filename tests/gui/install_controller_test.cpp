// The install's states without a window: probes on a worker (the event loop
// keeps running, an answer after shutdown is dropped), one install at a time,
// and a cancel that ends a core in the middle of its work, leaves no working
// directory, keeps the installed release and records what happened.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QThreadPool>
#include <QTimer>
#include <QtTest>

#include <dirent.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "app/install_controller.h"
#include "diagnostics/installer_diagnostics.h"
#include "sample/service/distribution_service.h"
#include "support/service_env.h"
#include "support/test_env.h"

using namespace ombrel;
using State = InstallController::State;

namespace {

std::vector<std::string> workDirs(const std::string& tmp) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(tmp.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name.rfind("qzk-", 0) == 0) out.push_back(name);
    }
    ::closedir(d);
  }
  return out;
}

bool exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// A machine whose tools probe is `probeBody` and whose python3 holds the
// install core's "install" while `<ctl>/hold` exists (noting `<ctl>/held`).
struct Machine {
  test::TempDir root{"controller"};
  InstallerConfig cfg;
  std::string ctl;
  explicit Machine(const std::string& probeBody = "exit 0\n") {
    cfg = test::rootedConfig(root.path());
    ctl = root.sub("ctl");
    test::makeDirs(ctl);
    test::writeFile(ctl + "/clt-probe", "#!/bin/sh\n" + probeBody, 0755);
    cfg.cltProbe = ctl + "/clt-probe";
    cfg.cltProbeArgs = {};
    cfg.cltInstaller.clear();
    cfg.python3 = test::writeHoldingPython3(ctl);
  }
  std::string releaseJson() const {
    return cfg.homeDir + "/Library/Application Support/OmbrelVMManager-Mailbox/current/release.json";
  }
};

}  // namespace

class InstallControllerTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<test::TempDir> suiteDir_;
  std::unique_ptr<sample::DistributionService> svc_;

 private slots:
  void initTestCase() {
    suiteDir_ = std::make_unique<test::TempDir>("controller-svc");
    sample::ServiceOptions o;
    o.stateDir = suiteDir_->sub("state");
    svc_ = std::make_unique<sample::DistributionService>(o);
    svc_->start();
  }
  void cleanupTestCase() { svc_.reset(); }

  void probesAnswerOnTheMainThread_data();
  void probesAnswerOnTheMainThread();
  void aSlowProbeLeavesTheLoopRunningAndIsDroppedAfterShutdown();
  void cancelEndsTheCoreAndKeepsThePreviousRelease();
};

void InstallControllerTest::probesAnswerOnTheMainThread_data() {
  QTest::addColumn<QString>("probe");
  QTest::addColumn<bool>("ready");
  QTest::newRow("tools ready") << QStringLiteral("exit 0\n") << true;
  QTest::newRow("tools missing") << QStringLiteral("exit 1\n") << false;
  QTest::newRow("probe killed") << QStringLiteral("kill -9 $$\n") << false;
}

void InstallControllerTest::probesAnswerOnTheMainThread() {
  QFETCH(QString, probe);
  QFETCH(bool, ready);
  Machine m(probe.toStdString());
  InstallController c(std::make_shared<InstallerCore>(m.cfg));
  QCOMPARE(c.state(), State::Probing);
  QVERIFY(!c.canStart());
  QSignalSpy answered(&c, &InstallController::environmentProbed);
  c.probeEnvironment();
  c.probeEnvironment();  // asked again while it runs: one more run after it
  QVERIFY(c.probeRunning());
  QVERIFY(answered.wait(10000));
  QCOMPARE(answered.first().first().toBool(), ready);
  QCOMPARE(c.state(), State::Ready);
  QCOMPARE(c.environment().toolsReady, ready);
  QCOMPARE(c.canStart(), ready);
  QTRY_COMPARE(answered.size(), 2);
  QVERIFY(!c.probeRunning());
}

void InstallControllerTest::aSlowProbeLeavesTheLoopRunningAndIsDroppedAfterShutdown() {
  Machine m("sleep 2\n");
  InstallController c(std::make_shared<InstallerCore>(m.cfg));
  QSignalSpy answered(&c, &InstallController::environmentProbed);
  QElapsedTimer clock;
  clock.start();
  c.probeEnvironment();
  // The loop keeps turning while the probe runs.
  bool ticked = false;
  QTimer::singleShot(50, &c, [&ticked] { ticked = true; });
  QTRY_VERIFY_WITH_TIMEOUT(ticked, 1000);
  QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
  QVERIFY(c.probeRunning());
  c.shutdown();
  // The worker ends and posts its answer; nothing reaches the signal.
  QThreadPool::globalInstance()->waitForDone();
  QCoreApplication::processEvents();
  QCOMPARE(answered.size(), 0);
  QCOMPARE(c.state(), State::Probing);
}

void InstallControllerTest::cancelEndsTheCoreAndKeepsThePreviousRelease() {
  Machine m;
  test::useService(m.cfg, *svc_);
  m.cfg.dataTimeoutSeconds = 30;
  m.cfg.transferTimeoutSeconds = 120;
  svc_->setReleaseVersion("1.2.0");
  auto core = std::make_shared<InstallerCore>(m.cfg);
  InstallController c(core);
  QSignalSpy answered(&c, &InstallController::environmentProbed);
  c.probeEnvironment();
  QVERIFY(answered.wait(10000));

  // A first install puts 1.2.0 in place.
  QSignalSpy succeeded(&c, &InstallController::succeeded);
  QVERIFY(c.start(false));
  QVERIFY(!c.start(false));  // one at a time
  QVERIFY(succeeded.wait(120000));
  QCOMPARE(c.state(), State::Done);
  const std::string before = test::readFile(m.releaseJson());
  QVERIFY(before.find("1.2.0") != std::string::npos);

  // The upgrade to 1.3.0 is held inside the install core, then cancelled.
  svc_->setReleaseVersion("1.3.0");
  test::writeFile(m.ctl + "/hold", "");
  std::vector<State> states;
  QObject::connect(&c, &InstallController::stateChanged, &c, [&states](State s) { states.push_back(s); });
  QSignalSpy cancelled(&c, &InstallController::cancelled);
  QSignalSpy failed(&c, &InstallController::failed);
  QVERIFY(c.start(false));
  QTRY_VERIFY_WITH_TIMEOUT(exists(m.ctl + "/held"), 120000);
  QVERIFY(!workDirs(m.cfg.tmpDir).empty());
  QElapsedTimer clock;
  clock.start();
  c.cancel();
  QCOMPARE(c.state(), State::Cancelling);
  QVERIFY(c.isInstalling());
  QVERIFY(cancelled.wait(30000));
  std::printf("cancel took %lld ms\n", static_cast<long long>(clock.elapsed()));
  QCOMPARE(failed.size(), 0);
  QCOMPARE(states, (std::vector<State>{State::Installing, State::Cancelling, State::Ready}));
  QVERIFY(!c.isInstalling());
  QCOMPARE(workDirs(m.cfg.tmpDir), std::vector<std::string>{});
  QCOMPARE(test::readFile(m.releaseJson()), before);

  // The diagnostics hold the stage the install was in, skipped.
  core->diagnostics.flush();
  const auto events = core->diagnostics.memoryEventsSnapshot();
  QVERIFY(!events.empty());
  const auto& last = events.back();
  QCOMPARE(QString::fromStdString(last.value("step", "")), QStringLiteral("mailbox_install"));
  QCOMPARE(QString::fromStdString(last.value("status", "")), QStringLiteral("skip"));

  // The next install runs to its end.
  ::unlink((m.ctl + "/hold").c_str());
  QVERIFY(c.start(false));
  QVERIFY(succeeded.wait(120000));
  QVERIFY(test::readFile(m.releaseJson()).find("1.3.0") != std::string::npos);
}

QTEST_GUILESS_MAIN(InstallControllerTest)
#include "install_controller_test.moc"
