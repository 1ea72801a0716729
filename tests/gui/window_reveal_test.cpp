// The export's alert against a real desktop bus: a file manager that shows
// the file, answers with an error, hangs, or is not there, and a folder
// opener that works or has nothing to open with. The alert says the file was
// shown only when the desktop confirmed it, and comes within a second.
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include "app/desktop_services.h"
#include "gui_env.h"

using namespace ombrel;
using namespace ombrel::guitest;

namespace {

// Runs the real reveal code against a private session bus and a scripted folder opener, then reads
// the alert that the export raises. main() starts the bus daemon, publishes its address and puts
// its own xdg-open first in PATH before the application object exists. A data row then sets the
// opener's exit status through a file and registers, or leaves out, a file manager that answers as
// the row says. The two strings here carry the bus address and the status file's path from main()
// to the test method.
QString busAddress;
QString openerStatusFile;

// org.freedesktop.FileManager1 as the test wants it to behave.
class FakeFileManager : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
 public:
  enum class Mode { Shows, Fails, Hangs };
  Mode mode = Mode::Shows;
  QStringList asked;

 public slots:
  // In Shows mode the slot just returns, and Qt sends the empty reply of a void method, which is
  // the confirmation the caller waits for. The URIs are recorded in the other modes too.
  void ShowItems(const QStringList& uris, const QString&) {
    asked << uris;
    // An error sent by hand takes the place of the automatic reply, so the caller gets one answer.
    if (mode == Mode::Fails) sendErrorReply(QDBusError::Failed, QStringLiteral("cannot show"));
    if (mode == Mode::Hangs) setDelayedReply(true);  // and never answered
  }
};

}  // namespace

class WindowRevealTest : public QObject {
  Q_OBJECT
 private slots:
  void theAlertSaysOnlyWhatWasConfirmed_data();
  void theAlertSaysOnlyWhatWasConfirmed();
};

// The hanging row has an opener that would succeed (status 0) and still expects "not shown":
// silence is not treated like an error, which does lead to the folder.
void WindowRevealTest::theAlertSaysOnlyWhatWasConfirmed_data() {
  QTest::addColumn<QString>("fileManager");  // shows / fails / hangs / absent
  QTest::addColumn<int>("openerStatus");
  QTest::addColumn<QString>("says");
  QTest::newRow("file manager shows it") << "shows" << 0 << "located";
  QTest::newRow("file manager error, opener has nothing") << "fails" << 3 << "not shown";
  QTest::newRow("file manager error, folder opened") << "fails" << 0 << "folder";
  QTest::newRow("file manager hangs") << "hangs" << 0 << "not shown";
  QTest::newRow("no file manager, opener has nothing") << "absent" << 3 << "not shown";
  QTest::newRow("no file manager, folder opened") << "absent" << 0 << "folder";
}

void WindowRevealTest::theAlertSaysOnlyWhatWasConfirmed() {
  QFETCH(QString, fileManager);
  QFETCH(int, openerStatus);
  QFETCH(QString, says);
  // The script reads this file when it runs, so the status must be in place before the export is
  // clicked.
  test::writeFile(openerStatusFile.toStdString(), std::to_string(openerStatus));

  // The fake gets a connection of its own, named after the row. Two rows share "fm-fails", and
  // connectToBus() hands back an existing connection of that name, so the method disconnects at
  // its end.
  QDBusConnection fm = QDBusConnection::connectToBus(busAddress, QStringLiteral("fm-") + fileManager);
  QVERIFY(fm.isConnected());
  FakeFileManager service;
  if (fileManager != QLatin1String("absent")) {
    service.mode = fileManager == QLatin1String("fails")   ? FakeFileManager::Mode::Fails
                   : fileManager == QLatin1String("hangs") ? FakeFileManager::Mode::Hangs
                                                           : FakeFileManager::Mode::Shows;
    // The object goes up before the name, so a caller that finds the name finds the object as
    // well.
    QVERIFY(fm.registerObject(QStringLiteral("/org/freedesktop/FileManager1"), &service,
                              QDBusConnection::ExportAllSlots));
    QVERIFY(fm.registerService(QStringLiteral("org.freedesktop.FileManager1")));
  }

  Machine m;
  Window w(m.cfg);
  QElapsedTimer sinceReveal;
  qint64 alertAfter = -1;
  // The clock starts when the reveal does, which keeps the time spent packing the bundle out of
  // the one-second limit. The real function still does the work.
  w->revealFile = [&sinceReveal](const std::string& path, std::function<void(RevealOutcome)> done) {
    sinceReveal.start();
    revealInFileBrowser(qs(path), std::move(done));
  };
  QObject::connect(w.app.get(), &OmbrelVMInstallerApp::alertShown, w.app.get(),
                   [&] { alertAfter = sinceReveal.elapsed(); });
  const std::string chosen = m.root.sub("诊断.zip");
  w.savePath = chosen;
  w->pane()->exportButton()->click();
  QTRY_VERIFY_WITH_TIMEOUT(w.alerts->size() == 1, 30000);
  const QString info = w.alerts->last().second;
  QVERIFY2(alertAfter >= 0 && alertAfter < 1000, qPrintable(QString::number(alertAfter)));
  const QString folder = qs(m.root.path());
  if (says == QLatin1String("located")) {
    QVERIFY2(info.contains(QStringLiteral("中定位该文件")), qPrintable(info));
    // Equality with a one-element list also rules out a second request for the same file.
    QCOMPARE(service.asked, QStringList{QUrl::fromLocalFile(qs(chosen)).toString()});
  } else if (says == QLatin1String("folder")) {
    QVERIFY2(info.contains(QStringLiteral("已打开该文件所在的文件夹：") + folder), qPrintable(info));
  } else {
    QVERIFY2(info.contains(QStringLiteral("它保存在文件夹：\n") + folder), qPrintable(info));
    QVERIFY(w->currentAlert());
    bool copy = false;
    for (QAbstractButton* b : w->currentAlert()->buttons()) copy = copy || b->text() == QStringLiteral("复制路径");
    QVERIFY(copy);
  }
  if (says != QLatin1String("located")) QVERIFY2(!info.contains(QStringLiteral("定位")), qPrintable(info));
  QVERIFY(w.dismissAlert());
  fm.unregisterService(QStringLiteral("org.freedesktop.FileManager1"));
  fm.unregisterObject(QStringLiteral("/org/freedesktop/FileManager1"));
  QDBusConnection::disconnectFromBus(QStringLiteral("fm-") + fileManager);
}

int main(int argc, char** argv) {
  // A private session bus, and a folder opener whose exit status the case sets.
  QTemporaryDir dir;
  QProcess bus;
  // With --nofork the daemon stays this process's child, so terminate() reaches it;
  // --print-address writes the address line read below.
  bus.start(QStringLiteral("dbus-daemon"),
            {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address")});
  if (!bus.waitForStarted() || !bus.waitForReadyRead(10000)) {
    std::fprintf(stderr, "dbus-daemon did not start\n");
    return 1;
  }
  busAddress = QString::fromUtf8(bus.readLine()).trimmed();
  qputenv("DBUS_SESSION_BUS_ADDRESS", busAddress.toUtf8());
  openerStatusFile = dir.filePath(QStringLiteral("opener-status"));
  // With 3 in the status file the script exits with 3; with 0 it reports success without opening
  // anything.
  test::writeFile(dir.filePath(QStringLiteral("xdg-open")).toStdString(),
                  "#!/bin/sh\nexit $(cat '" + openerStatusFile.toStdString() + "')\n", 0755);
  qputenv("PATH", (dir.path() + QStringLiteral(":") + qEnvironmentVariable("PATH")).toUtf8());
  int rc = 0;
  {
    // The inner scope destroys the application before the bus it may be connected to is stopped.
    QApplication app(argc, argv);
    WindowRevealTest t;
    rc = QTest::qExec(&t, argc, argv);
  }
  bus.terminate();
  bus.waitForFinished(5000);
  return rc;
}

#include "window_reveal_test.moc"
