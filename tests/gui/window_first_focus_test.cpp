// The window's first-focus rules (the start button, or the tools banner's
// button, takes the keyboard once the probes answer) give way to a person who
// has already put the keyboard somewhere: a screen reader's focus request
// arrives as a plain setFocus while the probes are still running.
#include <QApplication>
#include <QPushButton>
#include <QtTest>

#include "core/fs_util.h"
#include "gui_env.h"

using namespace ombrel;
using namespace ombrel::guitest;

class WindowFirstFocusTest : public QObject {
  Q_OBJECT

 private slots:
  void aFocusRequestBeforeTheProbesAnswerIsKept_data();
  void aFocusRequestBeforeTheProbesAnswerIsKept();
};

void WindowFirstFocusTest::aFocusRequestBeforeTheProbesAnswerIsKept_data() {
  QTest::addColumn<bool>("toolsReady");
  QTest::addColumn<bool>("moveFocus");
  QTest::newRow("tools ready, focus moved") << true << true;
  QTest::newRow("tools missing, focus moved") << false << true;
  QTest::newRow("tools ready, untouched: start takes it") << true << false;
  QTest::newRow("tools missing, untouched: the banner's button takes it") << false << false;
}

void WindowFirstFocusTest::aFocusRequestBeforeTheProbesAnswerIsKept() {
  QFETCH(bool, toolsReady);
  QFETCH(bool, moveFocus);
  Machine m(toolsReady);
  // The tools probe waits for a gate the test opens, so the focus request
  // lands while the probes still run.
  const std::string gate = joinPath(m.toolsDir, "gate");
  const std::string ready = toolsReady ? "test -e '" + m.cltFlag + "'" : "false";
  test::writeFile(m.toolsDir + "/clt-probe",
                  "#!/bin/sh\ni=0\nwhile [ ! -e '" + gate + "' ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done\n" +
                      ready + "\n",
                  0755);
  OmbrelVMInstallerApp app(m.cfg);
  app.applicationDidFinishLaunching();
  QPushButton* exportButton = nullptr;
  QVERIFY(QTest::qWaitFor([&] { return app.pane() && (exportButton = app.pane()->exportButton()) && exportButton->isVisible(); }, 10000));
  QVERIFY(!app.hasProbedEnvironment());
  if (moveFocus) {
    exportButton->setFocus(Qt::OtherFocusReason);  // as the accessibility bridge does
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(exportButton));
  }
  test::writeFile(gate, "", 0600);
  QVERIFY(QTest::qWaitFor([&] { return app.hasProbedEnvironment(); }, 20000));
  QTRY_VERIFY(toolsReady ? app.installRow()->startButton()->isEnabled() : app.banner()->isVisible());
  Window::settle();
  QWidget* expected = moveFocus   ? static_cast<QWidget*>(exportButton)
                      : toolsReady ? static_cast<QWidget*>(app.installRow()->startButton())
                                   : static_cast<QWidget*>(app.banner()->button());
  QCOMPARE(QApplication::focusWidget(), expected);
}

QTEST_MAIN(WindowFirstFocusTest)
#include "window_first_focus_test.moc"
