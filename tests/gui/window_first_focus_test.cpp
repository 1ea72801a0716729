// The start button takes the keyboard once it can be pressed, but not away
// from a control the user reached while the probes were still running.
#include <QApplication>
#include <QMainWindow>
#include <QPushButton>
#include <QtTest>

#include <string>

#include "app/installer_app.h"
#include "gui_env.h"

using namespace ombrel;
using namespace ombrel::guitest;

class WindowFirstFocusTest : public QObject {
  Q_OBJECT
 private slots:
  void keyboardMovedBeforeTheProbesAnswerStaysPut_data();
  void keyboardMovedBeforeTheProbesAnswerStaysPut();
};

void WindowFirstFocusTest::keyboardMovedBeforeTheProbesAnswerStaysPut_data() {
  QTest::addColumn<bool>("userMoves");
  QTest::newRow("untouched: the start button") << false;
  QTest::newRow("moved to export: export") << true;
}

void WindowFirstFocusTest::keyboardMovedBeforeTheProbesAnswerStaysPut() {
  QFETCH(bool, userMoves);
  Machine m;
  // The tools probe answers (ready) only once the test lets it.
  const std::string go = m.root.sub("probe-go");
  test::writeFile(m.toolsDir + "/held-probe",
                  "#!/bin/sh\nwhile [ ! -e '" + go + "' ]; do sleep 0.05; done\n", 0755);
  m.cfg.cltProbe = m.toolsDir + "/held-probe";
  OmbrelVMInstallerApp app(m.cfg);
  app.terminate = [] {};
  app.askSavePath = [](const std::string&, std::function<void(std::optional<std::string>)> done) { done({}); };
  app.applicationDidFinishLaunching();
  QVERIFY(QTest::qWaitForWindowActive(app.window()));
  QVERIFY(!app.hasProbedEnvironment());
  QPushButton* exportButton = app.pane()->exportButton();
  if (userMoves) {
    // Clicked (and the save panel answered "cancel"): the keyboard is on it.
    QTest::mouseClick(exportButton, Qt::LeftButton);
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(exportButton));
  }
  test::writeFile(go, "1");
  QVERIFY(QTest::qWaitFor([&] { return app.hasProbedEnvironment(); }, 30000));
  QTRY_VERIFY(app.installRow()->startButton()->isEnabled());
  QWidget* want = userMoves ? static_cast<QWidget*>(exportButton) : app.installRow()->startButton();
  QTRY_COMPARE(QApplication::focusWidget(), want);
  app.window()->close();
}

QTEST_MAIN(WindowFirstFocusTest)
#include "window_first_focus_test.moc"
