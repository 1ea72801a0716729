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

#include <cstdio>
#include <cstring>
#include <string>

#include "app/app_main.h"
#include "app/installer_app.h"
#include "gui_env.h"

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
  cfg.cltProbe = "/bin/true";
  cfg.cltProbeArgs = {};
  cfg.python3 = "/usr/bin/python3";
  cfg.apiBase = "https://dist.ombrel.test";
  cfg.connectTo = {"dist.ombrel.test:443:127.0.0.1:" + std::to_string(port)};
  cfg.dataTimeoutSeconds = 60;
  cfg.transferTimeoutSeconds = 120;
  OmbrelVMInstallerApp app(cfg);
  QTimer::singleShot(200, &app, [&app, how] {
    app.installBaseCheck()->setChecked(false);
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

}  // namespace

class WindowExitTest : public QObject {
  Q_OBJECT
 public:
  QString self;

 private slots:
  void endsAtOnceDuringAnInstall_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("close the window") << QStringLiteral("close");
    QTest::newRow("quit menu item") << QStringLiteral("quit");
  }
  void endsAtOnceDuringAnInstall() {
    QFETCH(QString, how);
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
};

int main(int argc, char** argv) {
  if (argc >= 5 && std::strcmp(argv[1], "--child") == 0) runChild(argc, argv);
  QCoreApplication app(argc, argv);
  WindowExitTest t;
  t.self = QCoreApplication::applicationFilePath();
  return QTest::qExec(&t, argc, argv);
}

#include "window_exit_test.moc"
