// The window driving the real pipeline against the local distribution
// service: success rendering, repeated installs, a failure after a success,
// opening the installed base application, and the diagnostics export.
#include <QMainWindow>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QApplication>
#include <QClipboard>
#include <QtTest>

#include <sys/stat.h>

#include <filesystem>

#include "app/desktop_services.h"
#include "core/curl_api.h"
#include "core/error_table.h"
#include "core/platform_text.h"
#include "diagnostics/installer_diagnostics.h"
#include "gui_env.h"
#include "window_service.h"
#include "support/service_env.h"
#include "sample/service/distribution_service.h"

using namespace ombrel;
using namespace ombrel::guitest;
using sample::DistributionService;
using sample::Misbehaviour;

namespace {

// Rebuilds a checkbox title from the outcome alone, so the pane's text is checked against the data
// and not against itself. A host labelled "Codex CLI" that is detected and installed gives "Codex
// CLI（已检测到） · 已写入"; an undetected one that is not installed gives "Codex CLI（未检测到目录）".
QString expectedTitle(const SkillHostItem& s) {
  QString t = qs(s.label) + (s.detected ? QStringLiteral("（已检测到）") : QStringLiteral("（未检测到目录）"));
  if (s.installed) t += QStringLiteral(" · 已写入");
  return t;
}

}  // namespace

// All cases share one distribution service, while each builds its own Machine and Window. The
// order within a case matters: connect the machine, adjust m.cfg, then build the Window from it.
// Service behaviour may be changed later, between two installs of the same window.
class WindowInstallTest : public QObject {
  Q_OBJECT

 private:
  // Held by pointer so that the service starts in initTestCase and stops in cleanupTestCase,
  // around all cases. `(*svc_)->` goes through WindowService to the service's own controls.
  std::unique_ptr<WindowService> svc_;

  // This member hides QObject::connect inside the class, so signal connections here must be
  // written with the QObject:: prefix.
  void connect(Machine& m) { svc_->connect(m); }

 private slots:
  void initTestCase() { svc_ = std::make_unique<WindowService>("gui-svc"); }
  void cleanupTestCase() { svc_.reset(); }
  // Runs before each test function and each data row. Without it, a misbehaviour or release
  // version set by one case would carry over into the next, because the service outlives them.
  void init() {
    (*svc_)->setMisbehaviour(Misbehaviour::none);
    (*svc_)->setReleaseVersion("1.2.0");
  }

  void successRepeatAndFailureAfterSuccess();
  void openUsesTheOutcomesBaseApp();
  void exportToChosenPathAndFallback();
  void exportDuringAnInstall();
  void cancelDuringTheCoreKeepsTheInstalledRelease();
  void failureAlertsSayTheCause_data();
  void failureAlertsSayTheCause();
  void coreFailurePointsToTheExportOnce();
};

// Runs three installs in one window, in an order that matters: 1.2.0 succeeds, 1.3.0 replaces its
// rendering, then a refused request must leave the 1.3.0 rendering untouched.
void WindowInstallTest::successRepeatAndFailureAfterSuccess() {
  Machine m;
  connect(m);
  const std::string bundle = m.installBaseApp("1.7.20");
  Window w(m.cfg);
  // The service is shared and init() does not reset its counter, so the check below uses the
  // difference from this starting value.
  const int before = (*svc_)->requestCount("/api/download");

  // The release download moves the determinate bar.
  int mostShown = 0;
  QStringList texts;
  // The bar is watched during the run because its state afterwards cannot show how it got there.
  // Texts are kept only while the bar displays them, so values set with the text hidden add
  // nothing to the list.
  QObject::connect(w->installRow()->progressBar(), &QProgressBar::valueChanged, w->installRow()->progressBar(),
                   [&mostShown, &texts, &w](int v) {
                     mostShown = std::max(mostShown, v);
                     if (w->installRow()->progressBar()->isTextVisible()) texts << w->installRow()->progressBar()->text();
                   });

  // Created before the start and checked before the second install, so the count of one covers
  // exactly the first run.
  QSignalSpy announced(w.app.get(), &OmbrelVMInstallerApp::announced);
  // A double press starts one install.
  w->installRow()->startButton()->click();
  // Calls the slot directly: a click on a disabled button does nothing, so a second click would
  // not show whether the slot itself refuses to start twice.
  w->onStartInstall();
  QVERIFY(w->isInstalling());
  QVERIFY(waitIdle(w));
  // One download request for two start attempts shows that the second attempt did not fetch
  // anything.
  QCOMPARE((*svc_)->requestCount("/api/download") - before, 1);
  QCOMPARE(mostShown, w->installRow()->progressBar()->maximum());  // the whole package arrived
  QVERIFY(!w->installRow()->isBusy());
  // The bar said how much of how much; it stays full after the success.
  QVERIFY(!texts.isEmpty());
  QVERIFY2(texts.last().contains(QStringLiteral(" MiB / ")) && texts.last().contains(QStringLiteral("100%")),
           qPrintable(texts.join(QLatin1Char('|'))));
  QCOMPARE(w->installRow()->progressBar()->value(), w->installRow()->progressBar()->maximum());
  QVERIFY(w->installRow()->cancelButton()->isHidden());
  // Heard: the success is announced with its version.
  QCOMPARE(announced.size(), 1);
  QCOMPARE(announced.first().first().toString(), QStringLiteral("安装完成：已安装版本 1.2.0"));
  QCOMPARE(w->installRow()->progressBar()->accessibleName(), QStringLiteral("安装进度：安装完成：已安装版本 1.2.0"));
  // No alert is the passing case, so the conditional keeps last() away from an empty list when the
  // message is built.
  QVERIFY2(w.alerts->size() == 0, qPrintable(w.alerts->size() ? w.alerts->last().second : ""));
  QVERIFY(w->lastOutcome());
  // A copy, so the comparisons below work on a fixed result.
  const InstallOutcome first = *w->lastOutcome();
  QCOMPARE(first.version, std::string("1.2.0"));
  QCOMPARE(first.baseAppPath, std::optional<std::string>(bundle));

  // The rendering follows the outcome.
  QCOMPARE(w->pane()->skillCheckboxes().size(), first.skills.size());
  // Boxes and skills are paired by index. The size comparison above returns from the test on a
  // mismatch, which keeps both lookups in range.
  for (size_t i = 0; i < first.skills.size(); ++i) {
    QCOMPARE(w->pane()->skillCheckboxes()[i].host, first.skills[i].host);
    QCOMPARE(w->pane()->skillCheckboxes()[i].button->text(), expectedTitle(first.skills[i]));
    // The tick follows detection, not installation: a host whose skill is already written but
    // whose directory is not found starts unticked.
    QCOMPARE(w->pane()->skillCheckboxes()[i].button->isChecked(), first.skills[i].detected);
  }
  QCOMPARE(w->pane()->applyButton()->isEnabled(), !first.skills.empty());
  QVERIFY(w->pane()->openBaseButton()->isEnabled());
  if (!first.checklist.empty()) {
    QVERIFY(w->pane()->checklistLabel()->text().startsWith(QStringLiteral("当前就绪清单：\n")));
  }
  QVERIFY(w->installRow()->startButton()->isEnabled());
  QVERIFY(!w->installRow()->isBusy());
  QVERIFY(w->header()->badge()->text().endsWith(QStringLiteral("已装开源底座 v1.7.20")));
  grabWindow(w->window(), QStringLiteral("installed"));

  // A second success replaces the checkboxes.
  std::vector<QPointer<QCheckBox>> old;
  // A QPointer becomes null when its object is destroyed, so the check after the second install
  // proves that the old boxes were deleted and not just hidden or dropped from the list.
  for (const auto& sc : w->pane()->skillCheckboxes()) old.emplace_back(sc.button);
  (*svc_)->setReleaseVersion("1.3.0");
  w->installRow()->startButton()->click();
  QVERIFY(waitIdle(w));
  QCOMPARE(w->lastOutcome()->version, std::string("1.3.0"));
  for (const auto& p : old) QVERIFY(!p);
  QCOMPARE(w->pane()->skillCheckboxes().size(), w->lastOutcome()->skills.size());
  // Counts the real children of the box, which would reveal a leftover checkbox that
  // skillCheckboxes() no longer lists.
  QCOMPARE(w->pane()->skillBox()->findChildren<QCheckBox*>().size(),
           qsizetype(w->lastOutcome()->skills.size()));

  // A failure after a success leaves what the success rendered.
  const InstallOutcome second = *w->lastOutcome();
  // The widget addresses are kept to compare after the failure: equal lists mean the same boxes in
  // the same order, not new ones with equal texts.
  std::vector<QCheckBox*> boxes;
  for (const auto& sc : w->pane()->skillCheckboxes()) boxes.push_back(sc.button);
  const QString checklist = w->pane()->checklistLabel()->text();
  const bool applyOn = w->pane()->applyButton()->isEnabled();
  const QString badge = w->header()->badge()->text();
  (*svc_)->setMisbehaviour(Misbehaviour::metaStatus403WithError);
  w->installRow()->startButton()->click();
  QVERIFY(waitIdle(w));
  QCOMPARE(w.alerts->size(), size_t(1));
  const auto [message, info] = w.alerts->last();
  QCOMPARE(message, QStringLiteral("安装失败"));
  // The alert text is the cause, a blank line, then the help line; section 0 is everything before
  // the first blank line. "A\n\nB" gives "A".
  const QString description = info.section(QStringLiteral("\n\n"), 0, 0);
  QVERIFY2(description.contains(QStringLiteral("授权已过期（测试）")), qPrintable(description));
  QVERIFY(info.endsWith(QStringLiteral("「导出诊断日志」按钮，生成一份已脱敏的压缩包。")));
  // The trailing newline in the expected text makes the log line end with the same sentence the
  // alert shows, with nothing appended.
  QVERIFY(w.log().contains(QStringLiteral("安装中止：") + description + QLatin1Char('\n')));
  QCOMPARE(*w->lastOutcome(), second);
  std::vector<QCheckBox*> after;
  for (const auto& sc : w->pane()->skillCheckboxes()) after.push_back(sc.button);
  QCOMPARE(after, boxes);
  QCOMPARE(w->pane()->checklistLabel()->text(), checklist);
  QCOMPARE(w->pane()->applyButton()->isEnabled(), applyOn);
  QVERIFY(w->pane()->openBaseButton()->isEnabled());
  QCOMPARE(w->header()->badge()->text(), badge);
  QVERIFY(w->installRow()->startButton()->isEnabled());
  grabWindow(w->window(), QStringLiteral("failed-after-success"));
}

// The button must use the path stored with the outcome and not detect again when pressed.
void WindowInstallTest::openUsesTheOutcomesBaseApp() {
  Machine m;
  connect(m);
  const std::string bundle = m.installBaseApp("1.7.20");
  Window w(m.cfg);
  w->installRow()->startButton()->click();
  QVERIFY(waitIdle(w));
  QVERIFY(w->lastOutcome());
  QCOMPARE(w->lastOutcome()->baseAppPath, std::optional<std::string>(bundle));

  // Detection would now find another installation; the outcome's path wins.
  std::filesystem::remove_all(bundle);
  m.installBaseApp(m.home() + "/Applications", "1.7.21");
  w->pane()->openBaseButton()->click();
  // The first bundle no longer exists on disk, yet its path is the one expected. Comparing the
  // whole list also rules out a second open request.
  QCOMPARE(w.opened, (std::vector<std::string>{bundle}));
}

void WindowInstallTest::exportToChosenPathAndFallback() {
  Machine m;
  connect(m);
  Window w(m.cfg);

  // Cancelled: nothing happens.
  w.savePath.reset();
  w->pane()->exportButton()->click();
  Window::settle();
  QVERIFY(w->pane()->exportButton()->isEnabled());
  // The proposed name has the default form (it carries a time stamp and a random tag).
  const std::string sample = InstallerDiagnostics::defaultExportFilename();
  // Two generated names differ in time stamp and tag, so only the stable parts are compared: the
  // length, the text before the first '-', and the extension.
  QCOMPARE(w.proposedName.size(), sample.size());
  QCOMPARE(w.proposedName.substr(0, sample.find('-')), sample.substr(0, sample.find('-')));
  QVERIFY(w.proposedName.ends_with(".zip"));
  QVERIFY(!w.log().contains(QStringLiteral("正在后台打包")));

  // The non-ASCII file name checks that the path survives unchanged in the alert, the log and the
  // reveal request.
  const std::string chosen = m.root.sub("out/诊断.zip");
  test::makeDirs(m.root.sub("out"));
  w.savePath = chosen;
  w->pane()->exportButton()->click();
  // The button must be seen disabled first; otherwise the wait on the next line could be met by
  // its state from before the export.
  QVERIFY(!w->pane()->exportButton()->isEnabled());
  QTRY_VERIFY_WITH_TIMEOUT(w->pane()->exportButton()->isEnabled(), 60000);
  Window::settle();
  QVERIFY2(w.alerts->size() == 1, qPrintable(w.alerts->size() ? w.alerts->last().second : ""));
  QCOMPARE(w.alerts->last().first, QStringLiteral("诊断日志已导出"));
  QCOMPARE(w.alerts->last().second,
           QStringLiteral("已生成脱敏诊断包：\n") + qs(chosen) +
               QStringLiteral("\n\n已在") + fileManagerName() + QStringLiteral("中定位该文件，发送给技术支持前可随时打开复查。"));
  QVERIFY(std::filesystem::is_regular_file(chosen));
  QCOMPARE(w.revealed, (std::vector<std::string>{chosen}));
  // The size comes from the file on disk, so the number in the log has to match what was really
  // written.
  const auto size = std::filesystem::file_size(chosen);
  QVERIFY(w.log().contains(QStringLiteral("正在后台打包脱敏诊断日志…\n")));
  QVERIFY(w.log().contains(QStringLiteral("已导出脱敏诊断包：诊断.zip（") + QString::number(size) +
                           QStringLiteral(" 字节）\n")));

  QCOMPARE(w->currentAlert()->icon(), QMessageBox::Information);
  // Alerts are shown one at a time. Left open, this one would hold back the next export's alert
  // and the wait for a second one would time out.
  QVERIFY(w.dismissAlert());

  // A location that cannot be written (its parent is a file): the bundle
  // lands in the private cache directory and the alert says so.
  test::writeFile(m.root.sub("not-a-dir"), "x");
  // A regular file as the parent fails for any user, whereas a directory made read-only by its
  // mode would not stop root.
  w.savePath = m.root.sub("not-a-dir/bundle.zip");
  w->pane()->exportButton()->click();
  QTRY_VERIFY_WITH_TIMEOUT(w.alerts->size() == 2, 60000);
  Window::settle();
  QCOMPARE(w.alerts->last().first, QStringLiteral("诊断日志已导出"));
  const QString info = w.alerts->last().second;
  QVERIFY2(info.contains(QStringLiteral("\n（所选位置不可写，已自动保存到私有缓存目录）\n\n")), qPrintable(info));
  QCOMPARE(w.revealed.size(), size_t(2));
  // The fallback's file name is not known in advance, so it is taken from the reveal request and
  // checked by its directory prefix. The size check above makes back() valid.
  QVERIFY(qs(w.revealed.back()).startsWith(qs(w->core().diagnostics.cacheDir())));
  QVERIFY(std::filesystem::is_regular_file(w.revealed.back()));
  QVERIFY(info.startsWith(QStringLiteral("已生成脱敏诊断包：\n") + qs(w.revealed.back()) + QLatin1Char('\n')));
  QVERIFY(info.endsWith(QStringLiteral("\n\n已在") + fileManagerName() + QStringLiteral("中定位该文件，发送给技术支持前可随时打开复查。")));
  QVERIFY(w.dismissAlert());

  // Nothing could show the file: the alert does not claim it was shown.
  w.revealWorks = false;
  // The same path as the first export, whose file is still there: the alert must name this path
  // again, not a renamed one or the cache directory.
  w.savePath = chosen;
  w->pane()->exportButton()->click();
  QTRY_VERIFY_WITH_TIMEOUT(w.alerts->size() == 3, 60000);
  QCOMPARE(w.alerts->last().second,
           QStringLiteral("已生成脱敏诊断包：\n") + qs(chosen) + QStringLiteral("\n\n未能确认") + fileManagerName() +
               QStringLiteral("已显示该文件。它保存在文件夹：\n") + qs(m.root.sub("out")) +
               QStringLiteral("\n可点击「复制路径」，再自行打开；发送给技术支持前可随时打开复查。"));
  // Failing to show the file does not make the export a failure, so the icon stays informational.
  QCOMPARE(w->currentAlert()->icon(), QMessageBox::Information);
  // Its second button puts the path on the clipboard.
  QAbstractButton* copy = nullptr;
  // The button is found by its text; the pointer stays null if no button carries it, and the check
  // below stops the test before the click.
  for (QAbstractButton* b : w->currentAlert()->buttons()) {
    if (b->text() == QStringLiteral("复制路径")) copy = b;
  }
  QVERIFY(copy);
  copy->click();
  QCOMPARE(QGuiApplication::clipboard()->text(), qs(chosen));
  // Pressing the copy button also closes the alert, so no dismissAlert() is needed here.
  QTRY_VERIFY(!w->currentAlert());
}

// Export and install must run side by side. The service stalls on the metadata request, which
// keeps the install running while the export finishes.
void WindowInstallTest::exportDuringAnInstall() {
  Machine m;
  connect(m);
  Window w(m.cfg);
  (*svc_)->setMisbehaviour(Misbehaviour::stallMeta);
  w->installRow()->installBaseCheck()->setChecked(false);
  w->installRow()->startButton()->click();
  QVERIFY(w->isInstalling());

  const std::string chosen = m.root.sub("during.zip");
  w.savePath = chosen;
  w->pane()->exportButton()->click();
  QTRY_VERIFY_WITH_TIMEOUT(w.alerts->size() == 1, 30000);
  QCOMPARE(w.alerts->last().first, QStringLiteral("诊断日志已导出"));
  QCOMPARE(w->currentAlert()->icon(), QMessageBox::Information);
  QVERIFY(w->isInstalling());  // the install is still waiting on the service
  QVERIFY(std::filesystem::is_regular_file(chosen));
  // The window keeps working meanwhile.
  w->appendLog("still here");
  Window::settle();
  // Exactly once, after the line of the request the install is waiting on.
  const QString log = w.log();
  // The newlines on both sides require a line of its own, not text joined to another log line, and
  // the count rules out a repeat.
  QCOMPARE(log.count(QStringLiteral("\nstill here\n")), 1);
  QVERIFY2(log.indexOf(QStringLiteral("\nstill here\n")) > log.indexOf(QString::fromUtf8("正在向 ")), qPrintable(log));

  // The failure's alert waits until the export's has been dismissed.
  QVERIFY(waitIdle(w));
  // alerts records alerts that were shown, not those waiting. Here the export's alert is the one
  // shown and the install's failure is the one pending.
  QCOMPARE(w.alerts->size(), size_t(1));
  QCOMPARE(w->pendingAlerts(), size_t(1));
  QVERIFY(w.dismissAlert());
  QTRY_COMPARE_WITH_TIMEOUT(w.alerts->size(), size_t(2), 5000);
  QCOMPARE(w.alerts->last().first, QStringLiteral("安装失败"));
  QCOMPARE(w->currentAlert()->icon(), QMessageBox::Critical);
}

// The core's own failure sentence already points to the export: the alert
// says it once, not again in the help line.
void WindowInstallTest::coreFailurePointsToTheExportOnce() {
  Machine m;
  connect(m);
  const std::string tools = m.root.sub("failing");
  test::makeDirs(tools);
  // This python3 fails only for the install core: when the second argument ends in
  // /installer/entry.py and the third is "install", it prints "broken" and exits with 4. Every
  // other call is handed to the system's python3 with its arguments unchanged, so the other steps
  // behave normally.
  test::writeFile(tools + "/python3",
                  "#!/bin/sh\n"
                  "case \"$2\" in */installer/entry.py) [ \"$3\" = install ] && { echo broken >&2; exit 4; } ;; esac\n"
                  "exec /usr/bin/python3 \"$@\"\n",
                  0755);
  m.cfg.python3 = tools + "/python3";
  Window w(m.cfg);
  w->installRow()->installBaseCheck()->setChecked(false);
  w->installRow()->startButton()->click();
  QVERIFY(waitIdle(w));
  QTRY_COMPARE(w.alerts->size(), size_t(1));
  const QString info = w.alerts->last().second;
  QVERIFY2(info.contains(QStringLiteral("核心安装失败")), qPrintable(info));
  // Counts over the whole alert, cause and help line together, so a pointer repeated in either
  // part is caught.
  QCOMPARE(info.count(QStringLiteral("导出诊断日志")), 1);
}

// The first install puts 1.2.0 in place without a hold. The second, to 1.3.0, is held inside the
// core and cancelled there; the files, the outcome and the window must then still speak of 1.2.0.
void WindowInstallTest::cancelDuringTheCoreKeepsTheInstalledRelease() {
  Machine m;
  connect(m);
  // python3 holds the install core's "install" while the hold file exists.
  const std::string ctl = m.root.sub("ctl");
  test::makeDirs(ctl);
  m.cfg.python3 = test::writeHoldingPython3(ctl);
  Window w(m.cfg);
  w->installRow()->installBaseCheck()->setChecked(false);
  QVERIFY(w->installRow()->cancelButton()->isHidden());
  w->installRow()->startButton()->click();
  QVERIFY(waitIdle(w));
  QCOMPARE(w->lastOutcome()->version, std::string("1.2.0"));
  const std::string releaseJson =
      m.home() + "/Library/Application Support/OmbrelVMManager-Mailbox/current/release.json";
  const std::string before = test::readFile(releaseJson);

  (*svc_)->setReleaseVersion("1.3.0");
  // Created only now, because the first install had to pass through the same python3 without
  // stopping. It is not removed again, so the second run ends through the cancel and not because
  // the core went on.
  test::writeFile(ctl + "/hold", "");
  QSignalSpy announced(w.app.get(), &OmbrelVMInstallerApp::announced);
  const int barWidth = w->installRow()->progressBar()->width();
  // The start is made by keyboard from this button, so that where the focus goes, and its return
  // after the cancel, can be checked.
  w->installRow()->startButton()->setFocus();
  // Where the keyboard goes from here on: never through the log.
  QList<QWidget*> focused;
  // Records each focus change, including brief ones that a look at focusWidget() before and after
  // would miss. The connection is kept so that it can be ended by hand below.
  const QMetaObject::Connection watching = QObject::connect(
      qApp, &QApplication::focusChanged, w.app.get(), [&focused](QWidget*, QWidget* now) { focused << now; });
  QTest::keyClick(w->installRow()->startButton(), Qt::Key_Space);
  QVERIFY(w->isInstalling());
  QCOMPARE(w->installRow()->progressBar()->accessibleName(), QStringLiteral("安装进度"));
  // Beside the bar while it runs, with the keyboard on it (not in the log).
  QVERIFY(w->installRow()->cancelButton()->isVisible());
  QVERIFY(w->installRow()->cancelButton()->isEnabled());
  QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(w->installRow()->cancelButton()));
  // QRect::right() is the last column inside the rectangle, so "greater" means no shared column: a
  // bar at 0 with width 100 has right 99, and a button at 100 passes.
  QVERIFY(w->installRow()->cancelButton()->geometry().left() > w->installRow()->progressBar()->geometry().right());
  QCOMPARE(w->installRow()->progressBar()->width(), barWidth);  // the cancel button takes no width from the bar
  // Waits until the core is really being held. A cancel sent earlier would hit the download or the
  // checks before it, not the core this case is about.
  QTRY_VERIFY_WITH_TIMEOUT(std::filesystem::exists(ctl + "/held"), 120000);
  QTest::keyClick(w->installRow()->cancelButton(), Qt::Key_Space);
  QVERIFY(waitIdle(w, 30000));

  QVERIFY(w.log().endsWith(QStringLiteral("操作已取消\n")));
  QCOMPARE(announced.size(), 1);
  QVERIFY(announced.first().first().toString().contains(QStringLiteral("取消")));
  QVERIFY(w->installRow()->progressBar()->accessibleName().contains(QStringLiteral("取消")));
  QCOMPARE(w.alerts->size(), size_t(0));  // asked for: nothing to alert
  QVERIFY(w->installRow()->cancelButton()->isHidden());
  QVERIFY(w->installRow()->startButton()->isEnabled());
  QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(w->installRow()->startButton()));
  // The list was declared after w and is destroyed before it, while the window's teardown can
  // still move the focus. Disconnecting first keeps the lambda from writing to a dead list.
  QObject::disconnect(watching);
  QVERIFY2(!focused.contains(w->logArea()), "the keyboard went through the log");
  QCOMPARE(w->installRow()->progressBar()->width(), barWidth);
  QVERIFY(!w->installRow()->isBusy());
  QCOMPARE(w->installRow()->progressBar()->value(), 0);
  QCOMPARE(w->lastOutcome()->version, std::string("1.2.0"));
  // Compares the release file's full content, so even a partly applied 1.3.0 would show.
  QCOMPARE(test::readFile(releaseJson), before);
  for (const auto& e : std::filesystem::directory_iterator(m.cfg.tmpDir)) {
    // rfind with start position 0 returns 0 only if the name begins with "qzk-": "qzk-a" gives 0
    // and fails the check, "a-qzk-" gives npos and passes. The cancelled run must leave no such
    // entry in the temporary directory.
    QVERIFY2(e.path().filename().string().rfind("qzk-", 0) != 0, qPrintable(qs(e.path().string())));
  }
  grabWindow(w->window(), QStringLiteral("after-cancel"));
}

// Each row pairs a way for the service to fail with the exact sentence the alert must show. The
// sentences come from the same error table the program uses, so the rows check the choice of code
// and parameters, not the wording.
void WindowInstallTest::failureAlertsSayTheCause_data() {
  QTest::addColumn<int>("misbehaviour");  // -1: nothing listens where the service should be
  QTest::addColumn<QString>("cause");     // the alert's first paragraph, exactly
  QTest::addColumn<QString>("detail");    // how the log's raw detail begins; empty: the log has none
  const auto text = [](ErrorCode code, std::vector<std::string> params) {
    return QString::fromStdString(errorSentence(code, params));
  };
  // Asked of the linked libcurl, whose wording can differ between versions.
  const std::string refused = curlApi().easy_strerror(CURLE_COULDNT_CONNECT);
  // What ssh-keygen says of a signature that does not match the data.
  const std::string mismatch = "Signature verification failed: incorrect signature";
  // Only the beginning of the detail is fixed, up to the opening bracket; what follows in the log
  // is not compared.
  QTest::newRow("service stopped") << -1 << text(ProductError::networkFailed, {networkFailureText(refused)})
                                   << QString::fromStdString(refused + " (");
  QTest::newRow("metadata HTTP 500") << int(Misbehaviour::metaStatus500Html)
                                     << text(DiagErrorCode::mailboxAuthHttpError, {"500"}) << QString();
  QTest::newRow("metadata not JSON") << int(Misbehaviour::metaNotJson)
                                     << text(ProductError::metadataNotJson, {})
                                     << QStringLiteral("[json.exception.parse_error.");
  // The tool says nothing of a key it was not given: no detail, the reason's own sentence.
  QTest::newRow("key not pinned") << int(Misbehaviour::thirdPartyKey)
                                  << text(DiagErrorCode::mailboxSigVerifyFailed, {signatureToolReason("")}) << QString();
  // The reason is built from output with a line end, as a tool prints it, while the expected
  // detail is the bare text.
  QTest::newRow("damaged archive") << int(Misbehaviour::tamperedArchive)
                                   << text(DiagErrorCode::mailboxSigVerifyFailed, {signatureToolReason(mismatch + "\n")})
                                   << QString::fromStdString(mismatch);
}

// Each failure reaches the alert as the sentence the log keeps after
// "安装中止：", followed by the pointer to the export; the raw text behind it
// is in the log only, on its "详细信息：" line.
void WindowInstallTest::failureAlertsSayTheCause() {
  QFETCH(int, misbehaviour);
  QFETCH(QString, cause);
  QFETCH(QString, detail);
  Machine m;
  connect(m);
  // Replaces the machine's connection list with an entry that sends the service's host name to a
  // local port where nothing listens. It has to happen before the Window is built from m.cfg.
  if (misbehaviour < 0) {
    m.cfg.connectTo = {"dist.ombrel.test:443:127.0.0.1:9"};
  } else {
    (*svc_)->setMisbehaviour(static_cast<Misbehaviour>(misbehaviour));
  }
  Window w(m.cfg);
  w->installRow()->installBaseCheck()->setChecked(false);
  w->installRow()->startButton()->click();
  QVERIFY(waitIdle(w));
  QTRY_COMPARE(w.alerts->size(), size_t(1));
  const auto [message, info] = w.alerts->last();
  QCOMPARE(message, QStringLiteral("安装失败"));
  const QStringList parts = info.split(QStringLiteral("\n\n"));
  // Exactly two paragraphs: raw detail added to the alert as a further paragraph would make a
  // third.
  QCOMPARE(parts.size(), 2);
  QCOMPARE(parts[0], cause);
  QCOMPARE(parts[1], QStringLiteral("如需排查，请点击窗口底部的「导出诊断日志」按钮，生成一份已脱敏的压缩包。"));
  const QString log = w.log();
  QVERIFY2(log.contains(QStringLiteral("安装中止：") + cause + QLatin1Char('\n')), qPrintable(log));
  const QString detailTag = QStringLiteral("详细信息：");
  // An empty detail is a demand, not a gap: the log must then have no detail line at all.
  if (detail.isEmpty()) {
    QVERIFY2(!log.contains(detailTag), qPrintable(log));
  } else {
    QVERIFY2(log.contains(detailTag + detail), qPrintable(log));
  }
  // One row is enough for the pictures. The alert has not been dismissed, so currentAlert() still
  // returns it.
  if (QByteArray(QTest::currentDataTag()) == "metadata HTTP 500") {
    grabWindow(w->window(), QStringLiteral("failure-window"));
    grabWindow(w->currentAlert(), QStringLiteral("failure-alert"));
  }
}

// The class with Q_OBJECT is defined in this source file, so the moc output has to be included
// here, after the class, for its slots to be found and run.
QTEST_MAIN(WindowInstallTest)
#include "window_install_test.moc"
