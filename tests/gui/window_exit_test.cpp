// Closing the window or quitting ends the program at once, also while an
// install is stuck on a service that never answers. The test runs itself as a
// child program through the same exit path the shipped program uses.
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QMainWindow>
#include <QProcess>
#include <QTimer>
#include <QtTest>

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "app/app_main.h"
#include "app/installer_app.h"
#include "gui_env.h"
#include "sample/service/distribution_service.h"

using namespace ombrel;
using namespace ombrel::guitest;

namespace {

// Child: start an install against the silent port, then close or quit.
[[noreturn]] void runChild(int argc, char** argv) {
  const std::string how = argv[2];
  const std::string root = argv[3];
  const int port = std::atoi(argv[4]);
  QApplication qapp(argc, argv);
  InstallerConfig cfg = test::rootedConfig(root);
  cfg.cltProbe = "/usr/bin/true";  // a Mac has no /bin/true
  cfg.cltProbeArgs = {};
  cfg.python3 = "/usr/bin/python3";
  cfg.apiBase = "https://dist.ombrel.test";
  cfg.connectTo = {"dist.ombrel.test:443:127.0.0.1:" + std::to_string(port)};
  cfg.dataTimeoutSeconds = 60;
  cfg.transferTimeoutSeconds = 120;
  OmbrelVMInstallerApp app(cfg);
  QTimer::singleShot(200, &app, [&app, how] {
    app.installRow()->installBaseCheck()->setChecked(false);
    app.onStartInstall();
    QTimer::singleShot(1000, &app, [&app, how] {
      std::printf("installing=%d\n", app.isInstalling() ? 1 : 0);
      std::fflush(stdout);
      if (how == "close") {
        app.window()->close();
      } else {
        app.quitAction()->trigger();
      }
    });
  });
  runInstallerAndExit(qapp, app);
}

// Child: an install from the local service whose install core is held
// (python3 notes the held tool's pid in <root>/held); the parent signals it.
[[noreturn]] void runSignalChild(int argc, char** argv) {
  const std::string root = argv[2];
  QApplication qapp(argc, argv);
  InstallerConfig cfg = test::rootedConfig(root);
  cfg.cltProbe = "/usr/bin/true";  // a Mac has no /bin/true
  cfg.cltProbeArgs = {};
  cfg.apiBase = qEnvironmentVariable("OMBREL_EXIT_API").toStdString();
  cfg.caFile = qEnvironmentVariable("OMBREL_EXIT_CA").toStdString();
  cfg.connectTo = {qEnvironmentVariable("OMBREL_EXIT_CONNECT").toStdString()};
  cfg.releasePubkeyActive = qEnvironmentVariable("OMBREL_EXIT_KEY_A").toStdString();
  cfg.releasePubkeyStandby = qEnvironmentVariable("OMBREL_EXIT_KEY_B").toStdString();
  cfg.python3 = root + "/python3";
  // With OMBREL_EXIT_LEAVE_STAGING the held core has begun a staging tree
  // that its end leaves behind, as a core killed in its copy would.
  const std::string leave = qEnvironmentVariableIsSet("OMBREL_EXIT_LEAVE_STAGING")
                                ? "mkdir -p \"$HOME/Library/Application Support/OmbrelVMManager-Mailbox/releases/.staging-0123456789ab\"; "
                                : "";
  // With OMBREL_EXIT_CLEANING_CORE the held core removes its staging tree
  // when it gets SIGTERM, as the release's core does.
  const std::string hold =
      qEnvironmentVariableIsSet("OMBREL_EXIT_CLEANING_CORE")
          ? "exec /usr/bin/python3 -c 'import os, shutil, signal, sys, time\n"
            "p = os.path.expanduser(\"~/Library/Application Support/OmbrelVMManager-Mailbox/releases/.staging-0123456789ab\")\n"
            "os.makedirs(p)\n"
            "def stop(*_):\n"
            "    time.sleep(0.3)\n"
            "    shutil.rmtree(p)\n"
            "    sys.exit(143)\n"
            "signal.signal(signal.SIGTERM, stop)\n"
            "time.sleep(120)'"
          : "exec sleep 120";
  test::writeFile(cfg.python3,
                  "#!/bin/sh\n"
                  "case \"$2\" in\n"
                  "  */installer/entry.py)\n"
                  "    if [ \"$3\" = install ]; then " + leave + "echo $$ > '" + root + "/held.tmp'; mv '" + root + "/held.tmp' '" +
                      root + "/held'; " + hold + "; fi ;;\n"
                  "esac\n"
                  "exec /usr/bin/python3 \"$@\"\n",
                  0755);
  OmbrelVMInstallerApp app(cfg);
  app.terminate = [] { QCoreApplication::quit(); };
  QTimer::singleShot(200, &app, [&app] {
    app.installRow()->installBaseCheck()->setChecked(false);
    app.onStartInstall();
  });
  runInstallerAndExit(qapp, app);
}

// Signal 0 delivers nothing and just checks that the pid exists. ESRCH is asked for by name
// because EPERM would mean the process is still there; an ended process that nobody has reaped yet
// also still counts as present.
bool processGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace

class WindowExitTest : public QObject {
  Q_OBJECT
 public:
  // Path of this executable; main() has to set it before the tests run.
  QString self;

 private slots:
  void endsAtOnceDuringAnInstall_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("close the window") << QStringLiteral("close");
    QTest::newRow("quit menu item") << QStringLiteral("quit");
  }
  void endsAtOnceDuringAnInstall() {
    QFETCH(QString, how);
    // Has to outlive the child: once the port closed, the child's transfer would fail instead of
    // hanging.
    SilentListener silent;
    test::TempDir root("exit");
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    child.setProcessEnvironment(env);
    QElapsedTimer clock;
    clock.start();
    child.start(self, {QStringLiteral("--child"), how, qs(root.path()),
                       QString::number(silent.port())});
    QVERIFY(child.waitForStarted());
    // The wait is longer than the 8 s allowed below, so a slow child is still measured and one
    // that hangs is killed and reported with its output.
    const bool ended = child.waitForFinished(15000);
    const qint64 ms = clock.elapsed();
    if (!ended) child.kill();
    const QString out = QString::fromUtf8(child.readAllStandardOutput());
    QVERIFY2(ended, qPrintable(out + child.readAllStandardError()));
    QVERIFY2(out.contains(QStringLiteral("installing=1")), qPrintable(out));  // still stuck when closed
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 0);
    // 1.2 s of scripted start-up plus a bounded moment at exit; the stuck
    // transfer would hold the program for a minute.
    QVERIFY2(ms < 8000, qPrintable(QString::number(ms)));
    std::printf("child ended after %lld ms\n", static_cast<long long>(ms));
  }

  void signalsEndTheToolAndItsWorkingFolder_data() {
    QTest::addColumn<int>("sig");
    QTest::addColumn<bool>("stagingLeft");
    QTest::newRow("SIGINT") << int(SIGINT) << false;
    QTest::newRow("SIGTERM") << int(SIGTERM) << false;
    QTest::newRow("SIGHUP") << int(SIGHUP) << false;
    QTest::newRow("SIGTERM, the core leaves its staging tree") << int(SIGTERM) << true;
    // Ended at once (SIGKILL) it could not; given its moment it does.
    QTest::newRow("SIGTERM, the core removes its staging tree on its way out") << int(SIGTERM) << false;
  }
  void signalsEndTheToolAndItsWorkingFolder() {
    QFETCH(int, sig);
    QFETCH(bool, stagingLeft);
    test::TempDir svcRoot("exit-svc");
    sample::ServiceOptions o;
    o.stateDir = svcRoot.sub("state");
    sample::DistributionService svc(o);
    svc.start();
    test::TempDir root("exit-sig");
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("OMBREL_EXIT_API"), qs(svc.apiBase()));
    env.insert(QStringLiteral("OMBREL_EXIT_CA"), qs(svc.caCertPath()));
    env.insert(QStringLiteral("OMBREL_EXIT_CONNECT"), qs(svc.connectTo()));
    env.insert(QStringLiteral("OMBREL_EXIT_KEY_A"), qs(svc.activePubkey()));
    env.insert(QStringLiteral("OMBREL_EXIT_KEY_B"), qs(svc.standbyPubkey()));
    if (stagingLeft) env.insert(QStringLiteral("OMBREL_EXIT_LEAVE_STAGING"), QStringLiteral("1"));
    if (QByteArray(QTest::currentDataTag()).contains("on its way out"))
      env.insert(QStringLiteral("OMBREL_EXIT_CLEANING_CORE"), QStringLiteral("1"));
    child.setProcessEnvironment(env);
    child.start(self, {QStringLiteral("--signal-child"), qs(root.path())});
    QVERIFY(child.waitForStarted());
    const std::string held = root.path() + "/held";
    QTRY_VERIFY_WITH_TIMEOUT(std::filesystem::exists(held) || child.state() == QProcess::NotRunning, 120000);
    QVERIFY2(std::filesystem::exists(held), child.readAllStandardError().constData());
    const pid_t tool = static_cast<pid_t>(std::stol(test::readFile(held)));
    const std::string tmp = root.path() + "/tmp";
    auto workDirs = [&tmp] {
      int n = 0;
      for (const auto& e : std::filesystem::directory_iterator(tmp)) {
        n += e.path().filename().string().rfind("qzk-mb-inst-", 0) == 0 ? 1 : 0;
      }
      return n;
    };
    QCOMPARE(workDirs(), 1);
    QVERIFY(!processGone(tool));
    const std::string staging =
        root.path() + "/home/Library/Application Support/OmbrelVMManager-Mailbox/releases/.staging-0123456789ab";
    if (stagingLeft || QByteArray(QTest::currentDataTag()).contains("on its way out")) {
      QTRY_VERIFY_WITH_TIMEOUT(std::filesystem::exists(staging), 10000);
    }

    ::kill(static_cast<pid_t>(child.processId()), sig);
    QVERIFY(child.waitForFinished(15000));
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 128 + sig);
    const QString err = QString::fromUtf8(child.readAllStandardError());
    // The line says the folders went only when they did, and names what stayed.
    QCOMPARE(err.contains(QStringLiteral("已结束子进程并删除临时目录")), !stagingLeft);
    QCOMPARE(err.contains(QStringLiteral(".staging-0123456789ab")), stagingLeft);
    QCOMPARE(workDirs(), 0);
    // The held tool went with its group (reaped by whoever inherited it).
    QTRY_VERIFY_WITH_TIMEOUT(processGone(tool), 10000);
    // Nothing was switched in.
    QVERIFY(!std::filesystem::exists(root.path() + "/home/Library/Application Support/OmbrelVMManager-Mailbox/current"));
  }
};

int main(int argc, char** argv) {
  // The child modes branch off before the QCoreApplication below is created, since each builds its
  // own QApplication and a process may have one application object at a time. Neither function
  // returns.
  if (argc >= 5 && std::strcmp(argv[1], "--child") == 0) runChild(argc, argv);
  if (argc >= 3 && std::strcmp(argv[1], "--signal-child") == 0) runSignalChild(argc, argv);
  QCoreApplication app(argc, argv);
  WindowExitTest t;
  // applicationFilePath() needs the application object to exist, hence the place after it.
  t.self = QCoreApplication::applicationFilePath();
  return QTest::qExec(&t, argc, argv);
}

#include "window_exit_test.moc"
