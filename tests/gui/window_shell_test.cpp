// The window without the install pipeline: layout, texts, states, the
// environment banner and its timer, the log, rendering of outcomes, and the
// post-install actions that need no release.
#include <QAction>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>
#include <QProcess>
#include <QtTest>

#include <QElapsedTimer>
#include <QScrollArea>

#include <thread>

#include "core/constants.h"
#include <filesystem>

#include "gui_env.h"

using namespace ombrel;
using namespace ombrel::guitest;

namespace {

// Drives the real window on a prepared Machine and reads back its widgets, log and alerts. Tests
// build a Machine, then a window from its configuration, act through buttons or direct calls, and
// let queued work arrive with Window::settle() or a bounded wait before they compare. Outcomes are
// made by hand and passed to renderPostInstall(), and the installs that do start are expected to
// fail at the network. The strings and helpers at the top hold texts and steps that several tests
// share.
const QString kHint = QStringLiteral(
    "安装完成后，请打开 Ombrel VM 管理器 → 选择或新建一台虚拟机 → 点击「一键绑定信箱目录」，并在客机内登录 "
    "Claude Code。");
// Starts with a newline because it is appended straight to the last checklist line, as in "○
// 已绑定虚拟机" followed by this text.
const QString kNextStep = QStringLiteral(
    "\n下一步：点「立即打开 Ombrel VM 管理器」→ 选择或新建一台虚拟机 → 一键绑定信箱共享目录，并在客机内登录 "
    "Claude Code。");

// Reads the palette role that labels draw their text with, so a colour is compared as set and not
// as rendered pixels.
QColor textColor(QWidget* w) { return w->palette().color(QPalette::WindowText); }

// Fills the outcome by position, with a fixed version, status and CLI path, so a test states just
// the skills and checklist it is about. Without a basePath the window has to find the base
// application by detection.
InstallOutcome outcomeWith(std::vector<SkillHostItem> skills, std::vector<ChecklistItem> checklist,
                           std::optional<std::string> basePath = std::nullopt) {
  return InstallOutcome{"1.2.0", "installed", "/home/u/.local/bin/ombrel-mailbox", basePath,
                        std::move(skills), std::move(checklist), {}};
}

// Counts running timers by object name, not through cltTimer(), so a forgotten one that still
// ticks is found too. Timers handed to deleteLater() are flushed first; otherwise they would still
// be listed as children.
int activeCltTimers(OmbrelVMInstallerApp& app) {
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  int n = 0;
  for (QTimer* t : app.findChildren<QTimer*>(QStringLiteral("cltTimer"))) n += t->isActive() ? 1 : 0;
  return n;
}

// Emits timeout by name and directly: the connected handler has run when this returns, and no test
// has to sit through the three seconds. Work the handler passes on to a probe still has to be
// waited for.
void fireTimer(QTimer* t) { QVERIFY(QMetaObject::invokeMethod(t, "timeout", Qt::DirectConnection)); }

}  // namespace

// Qt Test runs these slots in the order they are declared, and a slot with a _data partner runs
// once per row. The tests make their own Machine and window, so none relies on what an earlier one
// left behind.
class WindowShellTest : public QObject {
  Q_OBJECT

 private slots:
  void layoutTextsAndInitialState();
  void menuHasOnlyQuit();
  void closingOrQuittingEndsTheProgram();
  void badgeAndBanner_data();
  void badgeAndBanner();
  void appendLogIsQueuedInOrderAndScrolls();
  void cltTimerIsSingleAndStopsWhenReady();
  void cltTimerTicksEveryThreeSeconds();
  void aMissingChineseFontIsSaidOnce_data();
  void aMissingChineseFontIsSaidOnce();
  void toolsButtonSaysWhetherItStartedAnything_data();
  void toolsButtonSaysWhetherItStartedAnything();
  void renderPostInstallTitlesTicksAndButtons();
  void secondRenderReplacesCheckboxes();
  void emptyOutcomeLeavesSkillAreaAndChecklist();
  void twoItemChecklistText();
  void openBaseApp();
  void applySkillsWithNoneTicked();
  void applySkillsFirstAndThird();
  void applySkillsFailure();
  void keyboardOnly();
  void installFailureShowsAlertAndLog();
  void savePanelProposesZipAndCanBeCancelled();
};

// Checks the window as launched on a default Machine, with tools present and no base application.
// Nothing is clicked or refreshed, so later tests can take these states as their starting point.
void WindowShellTest::layoutTextsAndInitialState() {
  Machine m;
  Window w(m.cfg);
  QMainWindow* win = w->window();
  QVERIFY(win);
  QCOMPARE(win->windowTitle(), QStringLiteral("Ombrel VM 信箱安装器 · 图形向导（预览版）"));
  QCOMPARE(win->centralWidget()->size(), QSize(640, 680));
  QCOMPARE(win->minimumSize(), win->maximumSize());  // not resizable
  QVERIFY(!(win->windowFlags() & Qt::WindowMaximizeButtonHint));

  auto* root = qobject_cast<QVBoxLayout*>(w->contentScroll()->widget()->layout());
  QVERIFY(root);
  QCOMPARE(root->spacing(), 12);
  QCOMPARE(root->contentsMargins(), QMargins(22, 18, 22, 18));

  // The eleven rows, top to bottom; the last four in the lower pane.
  // An area widget groups some of the rows; its rows count as the root's.
  std::function<QStringList(QLayout*)> rowsOfArea;
  // Turns a layout into row names. A widget gives its own name, a nested box layout gives its
  // widgets joined with '+', and the two area widgets are opened up so that their rows appear in
  // line. Spacers and other items without a widget are left out.
  auto rowsOf = [&rowsOfArea](QLayout* stack) {
    QStringList rows;
    for (int i = 0; i < stack->count(); ++i) {
      QLayoutItem* item = stack->itemAt(i);
      QWidget* widget = item->widget();
      if (widget && (widget->objectName() == QLatin1String("headerArea") ||
                     widget->objectName() == QLatin1String("installRow"))) {
        rows << rowsOfArea(widget->layout());
      } else if (widget) {
        rows << widget->objectName();
      } else if (auto* row = qobject_cast<QBoxLayout*>(item->layout())) {
        QStringList names;
        for (int j = 0; j < row->count(); ++j) {
          if (row->itemAt(j)->widget()) names << row->itemAt(j)->widget()->objectName();
        }
        rows << names.join(QLatin1Char('+'));
      }
    }
    return rows;
  };
  // A lambda cannot call itself by name, so the recursion goes through this std::function. It must
  // be assigned before the first call, since calling an empty one throws.
  rowsOfArea = rowsOf;
  // Hidden widgets keep their place in a layout, which is why cltBanner and cancelButton are
  // listed although neither shows at launch.
  QCOMPARE(rowsOf(root), (QStringList{"headingLabel", "subtitleLabel", "statusBadge", "cltBanner",
                                      "installBaseCheck", "startButton+progressBar+cancelButton", "logView",
                                      "lowerPane"}));
  QLayout* lower = w->pane()->widget()->layout();
  QCOMPARE(rowsOf(lower), (QStringList{"skillHeading", "skillBox",
                                       "applySkillsButton+openBaseButton+exportDiagButton",
                                       "checklistLabel"}));
  QCOMPARE(qobject_cast<QVBoxLayout*>(lower)->spacing(), 12);
  // Everything fits at launch: no scroll bar.
  QVERIFY(!w->pane()->verticalScrollBar()->isVisible());
  // isVisible() is also false when a parent is hidden, so the range is checked as well: a maximum
  // of 0 means the content is no taller than the viewport.
  QCOMPARE(w->pane()->verticalScrollBar()->maximum(), 0);
  // Rows are picked by position: item 0 of installRow is the checkbox and item 1 the button row,
  // while item 2 of the lower pane is the row of three buttons. A row inserted before them shifts
  // these indexes.
  auto* startRow = qobject_cast<QHBoxLayout*>(
      win->findChild<QWidget*>(QStringLiteral("installRow"))->layout()->itemAt(1)->layout());
  auto* actionRow = qobject_cast<QBoxLayout*>(lower->itemAt(2)->layout());
  // The two gaps of 12 between start button, bar and cancel button are the 24 taken off in the
  // progress bar's expected width further down.
  QCOMPARE(startRow->spacing(), 12);
  QVERIFY(w->installRow()->cancelButton()->isHidden());  // only while an install runs
  QCOMPARE(actionRow->spacing(), 10);

  auto* heading = win->findChild<QLabel*>(QStringLiteral("headingLabel"));
  auto* subtitle = win->findChild<QLabel*>(QStringLiteral("subtitleLabel"));
  auto* skillHeading = win->findChild<QLabel*>(QStringLiteral("skillHeading"));
  QCOMPARE(heading->text(), QStringLiteral("OmbrelVMManager-Mailbox 一键图形安装"));
  QCOMPARE(subtitle->text(),
           QStringLiteral("全程双公钥 Ed25519 离线验签、开源底座 SHA-256 校验，自动安装 CLI 并引导配置本机 AI 总控 "
                          "Skill。"));
  QVERIFY(!skillHeading->text().isEmpty());
  QCOMPARE(w->banner()->button()->text(), QStringLiteral("安装系统命令行组件 (Xcode CLT)"));
  QCOMPARE(w->installRow()->installBaseCheck()->text(),
           QStringLiteral("若本机尚未安装免费开源底座 Ombrel VM Manager，自动下载并安装（强制校验 SHA-256）"));
  QCOMPARE(w->installRow()->startButton()->text(), QStringLiteral("开始一键安装"));
  QCOMPARE(w->pane()->applyButton()->text(), QStringLiteral("确认写入所选 AI 总控 Skill"));
  QCOMPARE(w->pane()->openBaseButton()->text(), QStringLiteral("立即打开 Ombrel VM 管理器"));
  QCOMPARE(w->pane()->exportButton()->text(), QStringLiteral("导出诊断日志"));
  QCOMPARE(w->pane()->checklistLabel()->text(), kHint);

  // Fonts: sizes relative to the window as on macOS; weights; monospaced log.
  struct FontCase {
    QWidget* widget;
    double points;
    int weight;
  };
  for (const FontCase& c : std::vector<FontCase>{
           {heading, 20, QFont::DemiBold},
           {subtitle, 12.5, QFont::Normal},
           {w->header()->badge(), 12, QFont::Medium},
           {w->banner()->label(), 12, QFont::Normal},
           {w->installRow()->installBaseCheck(), 12.5, QFont::Normal},
           {skillHeading, 13.5, QFont::DemiBold},
           {w->pane()->checklistLabel(), 12, QFont::Normal}}) {
    // The expected size goes through style::uiFont() as well, because the numbers in the table are
    // sizes before scaling and need not equal the font's real point size.
    QCOMPARE(c.widget->font().pointSizeF(), style::uiFont(c.points).pointSizeF());
    QCOMPARE(c.widget->font().weight(), c.weight);
  }
  QVERIFY(QFontInfo(w->logArea()->font()).fixedPitch());
  QCOMPARE(w->logArea()->font().pointSizeF(), style::uiFont(11.5).pointSizeF());

  // Colours and fixed sizes.
  QCOMPARE(textColor(subtitle), style::secondaryLabelColor());
  QCOMPARE(textColor(w->pane()->checklistLabel()), style::secondaryLabelColor());
  // Later tests tell the opening hint from a rendered checklist by these two colours, which would
  // prove nothing if they were equal.
  QVERIFY(style::secondaryLabelColor() != style::primaryLabelColor());
  QVERIFY(w->banner()->styleSheet().contains(QStringLiteral("rgba(255, 149, 0, 0.14)")));
  QVERIFY(w->banner()->styleSheet().contains(QStringLiteral("border-radius: 8px")));
  // 596 is the content width of 640 less the left and right margins of 22. The log has the same
  // width.
  QCOMPARE(w->banner()->width(), 596);
  // The bar keeps one width whether the cancel button beside it shows or not.
  QCOMPARE(w->installRow()->progressBar()->width(),
           std::min(430, 596 - w->installRow()->startButton()->sizeHint().width() - w->installRow()->cancelButton()->sizeHint().width() - 24));
  QCOMPARE(w->logArea()->size(), QSize(596, 125));
  auto* bannerRow = qobject_cast<QBoxLayout*>(w->banner()->layout());
  QCOMPARE(bannerRow->spacing(), 10);
  QCOMPARE(bannerRow->contentsMargins(), QMargins(10, 8, 10, 8));

  // Initial states (tools ready, no base application).
  QVERIFY(w->installRow()->installBaseCheck()->isChecked());
  QVERIFY(w->installRow()->startButton()->isEnabled());
  QVERIFY(w->installRow()->startButton()->isDefault());
  QVERIFY(!w->installRow()->isBusy());
  QVERIFY(w->logArea()->isReadOnly());
  QVERIFY(w.log().endsWith(QLatin1Char('\n')));
  // Together with the check before it, this means the launch log holds exactly one line, and that
  // line is complete.
  QCOMPARE(w.log().count(QLatin1Char('\n')), 1);
  QVERIFY(w->pane()->skillCheckboxes().empty());
  QVERIFY(w->pane()->skillBox()->findChildren<QWidget*>().isEmpty());
  QVERIFY(!w->pane()->applyButton()->isEnabled());
  QVERIFY(!w->pane()->openBaseButton()->isEnabled());
  QVERIFY(w->pane()->exportButton()->isEnabled());
  QVERIFY(!w->lastOutcome());
  QVERIFY(!w->isInstalling());
  QVERIFY(w->banner()->isHidden());

  // Every control can be named by assistive technology.
  for (QWidget* c : std::initializer_list<QWidget*>{
           w->header()->badge(), w->banner(), w->banner()->label(), w->banner()->button(),
           w->installRow()->installBaseCheck(), w->installRow()->startButton(), w->installRow()->progressBar(), w->logArea(),
           w->pane()->skillBox(), w->pane()->applyButton(), w->pane()->openBaseButton(), w->pane()->exportButton(),
           w->pane()->checklistLabel()}) {
    // (The banner's label has no text while the banner is hidden.)
    if (c == w->banner()->label()) continue;
    // The name is required even for controls that are hidden or disabled at launch; objectName()
    // in the failure text tells which one lacks it.
    QVERIFY2(!c->accessibleName().isEmpty(), qPrintable(c->objectName()));
  }

  grabWindow(win, QStringLiteral("launch"));
}

void WindowShellTest::menuHasOnlyQuit() {
  Machine m;
  Window w(m.cfg);
  QMenuBar* bar = w->menuBar();
  QVERIFY(bar);
  QCOMPARE(bar->actions().size(), 1);
  QMenu* menu = bar->actions().first()->menu();
  QVERIFY(menu);
  QCOMPARE(menu->actions().size(), 1);
  QAction* quit = menu->actions().first();
  QCOMPARE(quit, w->quitAction());
  QCOMPARE(quit->text(), QStringLiteral("退出 Ombrel VM 信箱安装器"));
  QVERIFY(quit->shortcuts().contains(QKeySequence(Qt::CTRL | Qt::Key_Q)));
  // The platform's own quit keys vary and the list can be empty, in which case this loop checks
  // nothing. That is why Ctrl+Q is asserted separately above.
  for (const QKeySequence& k : QKeySequence::keyBindings(QKeySequence::Quit)) {
    QVERIFY(quit->shortcuts().contains(k));
  }
}

// Termination is counted in w.terminated instead of ending the test process, so the three ways out
// can be tried in a row: the menu action gives 1, Ctrl+Q gives 2 and closing the window gives 3.
void WindowShellTest::closingOrQuittingEndsTheProgram() {
  Machine m;
  Window w(m.cfg);
  w->quitAction()->trigger();
  QCOMPARE(w.terminated, 1);
  w->window()->show();
  // A shortcut is matched only in a window that is shown, so the key press waits until the window
  // is on screen.
  QVERIFY(QTest::qWaitForWindowExposed(w->window()));
  QTest::keyClick(w->window(), Qt::Key_Q, Qt::ControlModifier);
  QCOMPARE(w.terminated, 2);
  w->window()->close();
  QTRY_COMPARE(w.terminated, 3);
}

// The rows cover both flags in each combination. The version to be installed comes from the
// constants, so raising it needs no change here, while 1.6.3 must match the base application the
// test body installs.
void WindowShellTest::badgeAndBanner_data() {
  QTest::addColumn<bool>("ready");
  QTest::addColumn<bool>("base");
  QTest::addColumn<QString>("badge");
  QTest::newRow("ready, base found") << true << true
                                     << QStringLiteral("环境状态：系统组件就绪 · 已装开源底座 v1.6.3");
  QTest::newRow("ready, no base")
      << true << false
      << QStringLiteral("环境状态：系统组件就绪 · 未检测到开源底座（将自动补装 v") +
             qs(InstallerConstants::baseAppVersion()) + QStringLiteral("）");
  QTest::newRow("missing, base found")
      << false << true << QStringLiteral("环境状态：等待安装 Xcode CLT · 已装开源底座 v1.6.3");
  QTest::newRow("missing, no base")
      << false << false
      << QStringLiteral("环境状态：等待安装 Xcode CLT · 未检测到开源底座（将自动补装 v") +
             qs(InstallerConstants::baseAppVersion()) + QStringLiteral("）");
}

// The tools flag alone decides the badge colour, the banner and the start button; the base
// application changes nothing but the badge text. The second half flips the flag on the same
// window, so both directions of the change are covered.
void WindowShellTest::badgeAndBanner() {
  QFETCH(bool, ready);
  QFETCH(bool, base);
  QFETCH(QString, badge);
  Machine m(ready);
  if (base) m.installBaseApp("1.6.3");
  Window w(m.cfg);
  QCOMPARE(w->header()->badge()->text(), badge);
  QCOMPARE(textColor(w->header()->badge()),
           ready ? style::systemGreen() : style::systemOrange());
  QCOMPARE(w->banner()->isHidden(), ready);
  QCOMPARE(w->installRow()->startButton()->isEnabled(), ready);
  if (!ready) {
    QCOMPARE(w->banner()->label()->text(),
             QStringLiteral("本机尚未安装 Xcode 命令行工具（Python 3 / git），请先点击右侧按钮安装，完成后将自动就绪。"));
  }
  // The tools change state: the next refresh follows.
  m.setToolsReady(!ready);
  // Changing the Machine does not tell the window anything. It has to probe again, and the wait
  // covers that probe and the update it leads to.
  QVERIFY(w.refreshAndWait());
  QCOMPARE(w->banner()->isHidden(), !ready);
  QCOMPARE(w->installRow()->startButton()->isEnabled(), !ready);
}

// Appends from two threads and expects one order. The worker is joined before "last" is queued, so
// the order of the calls is fixed: 第一行, from worker, an empty line, last.
void WindowShellTest::appendLogIsQueuedInOrderAndScrolls() {
  Machine m;
  Window w(m.cfg);
  const QString before = w.log();
  w->appendLog("第一行");
  QCOMPARE(w.log(), before);  // never written on the calling thread
  std::thread worker([&] {
    w->appendLog("from worker");
    w->appendLog("");
  });
  worker.join();
  w->appendLog("last");
  QCOMPARE(w.log(), before);
  Window::settle();
  // The empty string gives a line of its own, hence the two newlines in a row.
  QCOMPARE(w.log(), before + QStringLiteral("第一行\nfrom worker\n\nlast\n"));

  // Sixty lines are more than the 125-pixel view can show, so the scroll bar gets a range and
  // following the end can be told from standing still.
  for (int i = 0; i < 60; ++i) w->appendLog("line " + std::to_string(i));
  Window::settle();
  QScrollBar* bar = w->logArea()->verticalScrollBar();
  QVERIFY(bar->maximum() > 0);
  QCOMPARE(bar->value(), bar->maximum());
  QVERIFY(w.log().endsWith(QStringLiteral("line 59\n")));

  // A server's or a tool's control characters never reach the view raw.
  w->appendLog(std::string("\x1b[31m红\r\n\tb\0c", 14));
  // The length 14 is passed because the text contains a NUL, where a plain C string would end: ESC
  // 1, "[31m" 4, 红 3, then CR, LF, TAB, b, NUL and c at 1 each.
  Window::settle();
  // ESC, CR and NUL each turn into U+FFFD, while LF and TAB stay. The literal is split before "c"
  // because c is a hex digit and would otherwise be read as part of \xBD.
  QVERIFY2(w.log().endsWith(QString::fromUtf8("\xEF\xBF\xBD[31m红\xEF\xBF\xBD\n\tb\xEF\xBF\xBD" "c\n")),
           qPrintable(w.log().right(40)));
}

// Follows one timer through its whole life: started by a press, replaced by a second press, kept
// while the tools are missing, and removed by the tick that finds them.
void WindowShellTest::cltTimerIsSingleAndStopsWhenReady() {
  Machine m(false);
  Window w(m.cfg);
  QVERIFY(!w->cltTimer());
  const QString pressed =
      QStringLiteral("已拉起系统 Xcode Command Line Tools 安装向导，正在每 3 秒自动检测安装完成...");
  const QString readyLine = QStringLiteral("系统命令行组件已安装完成，可以开始一键安装！");

  w->banner()->button()->click();
  QTimer* first = w->cltTimer();
  QVERIFY(first);
  QCOMPARE(first->interval(), 3000);
  QVERIFY(!first->isSingleShot());
  // The second press swaps the timer for a new one, so the three seconds start again. The old one
  // must stop ticking, or each press would add another series of probes.
  w->banner()->button()->click();
  QVERIFY(w->cltTimer() != first);
  QCOMPARE(activeCltTimers(*w.app), 1);
  QVERIFY(w->banner()->button()->isEnabled());
  // The line comes from a queued append after the installer was launched, so it is polled for.
  // Once both lines are there, the marker must show two launches.
  QTRY_COMPARE(w.log().count(pressed), 2);
  QCOMPARE(test::readFile(m.cltInstalledMarker()), std::string("started\nstarted\n"));

  // Not ready yet: a tick changes nothing.
  const QString logBefore = w.log();
  fireTimer(w->cltTimer());
  // The tick starts a probe that ends later. Without this wait the comparison below would pass
  // before the probe had a chance to change anything.
  QVERIFY(w.waitToolsProbe());
  Window::settle();
  QCOMPARE(w.log(), logBefore);
  QVERIFY(!w->banner()->isHidden());
  QVERIFY(!w->installRow()->startButton()->isEnabled());

  // A refresh while the tools are still missing keeps watching.
  QVERIFY(w.refreshAndWait());
  QVERIFY(w->cltTimer());

  m.setToolsReady(true);
  // The pointer is fetched again because the second press replaced the first timer.
  QTimer* timer = w->cltTimer();
  fireTimer(timer);
  QTRY_COMPARE(w.log().count(readyLine), 1);
  QVERIFY(!w->cltTimer());
  QCOMPARE(activeCltTimers(*w.app), 0);
  // The banner and the button may follow the log line a little later, so they are polled and not
  // compared at once.
  QTRY_VERIFY(w->banner()->isHidden());
  QTRY_VERIFY(w->installRow()->startButton()->isEnabled());
  QVERIFY(w->header()->badge()->text().startsWith(QStringLiteral("环境状态：系统组件就绪")));
}

void WindowShellTest::aMissingChineseFontIsSaidOnce_data() {
  QTest::addColumn<bool>("cjk");
  QTest::newRow("Chinese font installed") << true;
  QTest::newRow("no Chinese font") << false;
}

// Run in a child whose font configuration knows one Latin face only.
void WindowShellTest::aMissingChineseFontIsSaidOnce() {
  // Plays two parts. Started by the test runner it prepares an environment and launches this same
  // program; started as that child, known by OMBREL_FONT_CHILD, it makes the window and counts the
  // warning.
  QFETCH(bool, cjk);
  const QString said = QStringLiteral("未找到可显示中文的字体");
  if (qEnvironmentVariableIsSet("OMBREL_FONT_CHILD")) {
    Machine m;
    Window w(m.cfg);
    Window::settle();
    // "none" expects the line once and "some" expects it zero times. The "some" child keeps the
    // system's font setup, so that row needs a Chinese font on the machine.
    QCOMPARE(w.log().count(said), qEnvironmentVariable("OMBREL_FONT_CHILD") == QLatin1String("none") ? 1 : 0);
    // Without this return the child would go on to start a child of its own.
    return;
  }
  // Holds the font directory, the configuration and the cache, and must outlive the child, which
  // reads them while it runs.
  test::TempDir fonts("fonts");
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  if (!cjk) {
    const std::string face = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    if (!std::filesystem::exists(face)) QSKIP("DejaVu Sans is not installed (scripts/bootstrap installs it)");
    test::makeDirs(fonts.sub("faces"));
    std::filesystem::create_symlink(face, fonts.sub("faces/DejaVuSans.ttf"));
    test::writeFile(fonts.sub("fonts.conf"), "<?xml version=\"1.0\"?>\n<fontconfig><dir>" + fonts.sub("faces") +
                                                 "</dir><cachedir>" + fonts.sub("cache") + "</cachedir></fontconfig>\n");
    env.insert(QStringLiteral("FONTCONFIG_FILE"), qs(fonts.sub("fonts.conf")));
  }
  env.insert(QStringLiteral("OMBREL_FONT_CHILD"), cjk ? QStringLiteral("some") : QStringLiteral("none"));
  QProcess child;
  child.setProcessEnvironment(env);
  child.setProcessChannelMode(QProcess::MergedChannels);
  // Qt Test takes "function:row" as an argument, so the child runs this function for the current
  // row and nothing else, for example "aMissingChineseFontIsSaidOnce:no Chinese font".
  child.start(QCoreApplication::applicationFilePath(),
              {QStringLiteral("aMissingChineseFontIsSaidOnce:") + QString::fromLatin1(QTest::currentDataTag())});
  QVERIFY(child.waitForStarted());
  QVERIFY(child.waitForFinished(60000));
  const QString out = QString::fromUtf8(child.readAll());
  // A Qt Test program exits with its number of failures, so 0 means the child's comparison held.
  // Its merged output becomes the message if it did not.
  QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, qPrintable(out));
}

void WindowShellTest::toolsButtonSaysWhetherItStartedAnything_data() {
  QTest::addColumn<QString>("installer");  // "" none on this platform; else its script
  QTest::addColumn<bool>("started");
  QTest::newRow("started") << QStringLiteral("exit 0\n") << true;
  QTest::newRow("no installer here") << QString() << false;
  QTest::newRow("installer fails") << QStringLiteral("exit 1\n") << false;
}

// The installer's exit status decides which of two lines the press logs. An empty path stands for
// a platform without an installer and has to end like a failing script.
void WindowShellTest::toolsButtonSaysWhetherItStartedAnything() {
  QFETCH(QString, installer);
  QFETCH(bool, started);
  Machine m(false);
  if (installer.isEmpty()) {
    m.cfg.cltInstaller.clear();
  } else {
    test::writeFile(m.cfg.cltInstaller, "#!/bin/sh\n" + installer.toStdString(), 0755);
  }
  Window w(m.cfg);
  const QString pressed =
      QStringLiteral("已拉起系统 Xcode Command Line Tools 安装向导，正在每 3 秒自动检测安装完成...");
  const QString notStarted = QStringLiteral("未能拉起系统 Xcode Command Line Tools 安装向导");
  w->banner()->button()->click();
  QVERIFY(w->cltTimer());  // watched either way: the tools may come another way
  // Waits for whichever line comes first; the two comparisons after it then require the expected
  // one and exclude the other.
  QTRY_VERIFY(w.log().contains(pressed) || w.log().contains(notStarted));
  QCOMPARE(w.log().contains(pressed), started);
  QCOMPARE(w.log().contains(notStarted), !started);
}

// The one test that lets the real interval run. Others fire the timer by hand, which would not
// notice a wrong period or a timer that was never started.
void WindowShellTest::cltTimerTicksEveryThreeSeconds() {
  Machine m(false);
  Window w(m.cfg);
  QElapsedTimer clock;
  // Started before the press, so the reading can be longer than the timer's own wait but not
  // shorter.
  clock.start();
  w->banner()->button()->click();
  // The tools are made ready at once, so a check made by the press itself would already log the
  // ready line and fail the test.
  m.setToolsReady(true);
  const QString readyLine = QStringLiteral("系统命令行组件已安装完成，可以开始一键安装！");
  // A QPointer turns null when the timer is destroyed, which a plain pointer could not show at the
  // end.
  QPointer<QTimer> timer = w->cltTimer();
  QVERIFY(timer);
  QSignalSpy ticks(timer.data(), &QTimer::timeout);
  // Nothing checks on the press itself: the first check is the timer's.
  Window::settle();
  QVERIFY(!w.log().contains(readyLine));
  QCOMPARE(ticks.count(), 0);
  QVERIFY(ticks.wait(10000));
  // A coarse timer may fire up to 5 % early; load can only make it later.
  QVERIFY2(clock.elapsed() >= 2850, qPrintable(QString::number(clock.elapsed())));
  QTRY_COMPARE(w.log().count(readyLine), 1);
  // Seen ready: the timer is gone, so no second line can follow.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QVERIFY(!timer);
  QCOMPARE(activeCltTimers(*w.app), 0);
}

// Shows how a skill's two flags are used: the first gives the "detected" wording and the initial
// tick, the second just adds " · 已写入" to the title. Gemini, detected but not written, is therefore
// ticked without the suffix.
void WindowShellTest::renderPostInstallTitlesTicksAndButtons() {
  Machine m;
  Window w(m.cfg);
  w->renderPostInstall(outcomeWith(
      {{"claude", "Claude Code", true, true},
       {"codex", "Codex CLI", false, false},
       {"gemini", "Gemini CLI", true, false}},
      {{"cli", "已安装 CLI", true}, {"skill", "已写入 Skill", false}}, "/Applications/X.app"));
  QCOMPARE(w.skillTitles(),
           (std::vector<QString>{QStringLiteral("Claude Code（已检测到） · 已写入"),
                                 QStringLiteral("Codex CLI（未检测到目录）"),
                                 QStringLiteral("Gemini CLI（已检测到）")}));
  std::vector<bool> ticks;
  std::vector<std::string> hosts;
  for (const auto& sc : w->pane()->skillCheckboxes()) {
    ticks.push_back(sc.button->isChecked());
    hosts.push_back(sc.host);
    QCOMPARE(sc.button->parentWidget(), w->pane()->skillBox());
    QCOMPARE(sc.button->font().pointSizeF(), style::uiFont(12).pointSizeF());
    QCOMPARE(sc.button->accessibleName(), sc.button->text());
  }
  QCOMPARE(ticks, (std::vector<bool>{true, false, true}));
  QCOMPARE(hosts, (std::vector<std::string>{"claude", "codex", "gemini"}));
  QVERIFY(w->pane()->applyButton()->isEnabled());
  QVERIFY(w->pane()->openBaseButton()->isEnabled());  // the outcome names a base application
  grabWindow(w->window(), QStringLiteral("outcome"));

  // Clicking only toggles.
  const QString log = w.log();
  w->pane()->skillCheckboxes()[1].button->click();
  QVERIFY(w->pane()->skillCheckboxes()[1].button->isChecked());
  Window::settle();
  QCOMPARE(w.log(), log);
}

// Renders three times into one window, as repeated installs would, to show that a render replaces
// what the one before it left.
void WindowShellTest::secondRenderReplacesCheckboxes() {
  Machine m;
  Window w(m.cfg);
  w->renderPostInstall(outcomeWith({{"a", "A", true, false}, {"b", "B", true, false}}, {}));
  QPointer<QCheckBox> old = w->pane()->skillCheckboxes()[0].button;
  w->renderPostInstall(outcomeWith({{"c", "C", false, false}}, {}));
  // No event loop has run since the second render, so the old checkbox was deleted during the
  // render itself and not left to a later deferred delete.
  QVERIFY(!old);
  QCOMPARE(w->pane()->skillCheckboxes().size(), size_t(1));
  QCOMPARE(w->pane()->skillCheckboxes()[0].host, std::string("c"));
  QCOMPARE(w->pane()->skillBox()->findChildren<QCheckBox*>().size(), 1);
  // No base application anywhere: open stays disabled.
  QVERIFY(!w->pane()->openBaseButton()->isEnabled());
  // Installed after the window was made: the render has to look again and may not rely on what was
  // found at launch.
  m.installBaseApp("1.7.20");
  w->renderPostInstall(outcomeWith({}, {}));
  QVERIFY(w->pane()->openBaseButton()->isEnabled());  // found by detection
}

// An empty checklist means "nothing to say", not "clear the label". The hint survives it in its
// secondary colour, and so does a list rendered earlier, in its primary colour.
void WindowShellTest::emptyOutcomeLeavesSkillAreaAndChecklist() {
  Machine m;
  Window w(m.cfg);
  w->renderPostInstall(outcomeWith({}, {}));
  QVERIFY(w->pane()->skillCheckboxes().empty());
  QVERIFY(w->pane()->skillBox()->findChildren<QWidget*>().isEmpty());
  QVERIFY(!w->pane()->applyButton()->isEnabled());
  QCOMPARE(w->pane()->checklistLabel()->text(), kHint);
  QCOMPARE(textColor(w->pane()->checklistLabel()), style::secondaryLabelColor());

  // After a rendered checklist, an empty one keeps that text too.
  w->renderChecklist({{"x", "X", true}});
  const QString shown = w->pane()->checklistLabel()->text();
  w->renderChecklist({});
  QCOMPARE(w->pane()->checklistLabel()->text(), shown);
  QCOMPARE(textColor(w->pane()->checklistLabel()), style::primaryLabelColor());
}

// A finished item gets ✓ and an open one ○, in the order given, between the heading line and the
// next-step text.
void WindowShellTest::twoItemChecklistText() {
  Machine m;
  Window w(m.cfg);
  w->renderChecklist({{"cli", "已安装命令行工具", true}, {"vm", "已绑定虚拟机", false}});
  QCOMPARE(w->pane()->checklistLabel()->text(),
           QStringLiteral("当前就绪清单：\n✓ 已安装命令行工具\n○ 已绑定虚拟机") + kNextStep);
  QCOMPARE(textColor(w->pane()->checklistLabel()), style::primaryLabelColor());
}

// Goes through the three endings of the open action: the application is opened, the platform
// refuses, and nothing is found. The opener is replaced by the fixture, which records paths in
// w.opened and refuses when openError is set.
void WindowShellTest::openBaseApp() {
  Machine m;
  const std::string detected = m.installBaseApp(m.home() + "/Applications", "1.7.20");
  Window w(m.cfg);

  // No outcome yet: the detected installation.
  w->pane()->openBaseButton()->setEnabled(true);
  // click() does nothing on a disabled button, so the test enabled it itself; no outcome has been
  // rendered that would do so.
  w->pane()->openBaseButton()->click();
  QCOMPARE(w.opened, (std::vector<std::string>{detected}));
  Window::settle();
  QCOMPARE(w.alerts->size(), size_t(0));

  // The platform refuses.
  w.openError = "no handler";
  w->onOpenBaseApp();
  Window::settle();
  QCOMPARE(w.alerts->size(), size_t(1));
  // The title is fixed, and the platform's own error text is passed on unchanged as the detail.
  QCOMPARE(w.alerts->last(), (std::pair<QString, QString>{"打开失败", "no handler"}));
  QCOMPARE(w->window()->findChildren<QMessageBox*>().size(), 1);

  // Nothing anywhere.
  Machine bare;
  Window w2(bare.cfg);
  w2->onOpenBaseApp();
  // With no path to open, the opener is not called at all; the alert is the whole reaction.
  QVERIFY(w2.opened.empty());
  QCOMPARE(w2.alerts->last(),
           (std::pair<QString, QString>{"未找到底座应用", "请先安装 Ombrel VM 管理器。"}));
  auto* box = w2->window()->findChild<QMessageBox*>();
  QVERIFY(box);
  // Not modal in Qt's sense (that would swallow close and quit); the window
  // takes no input while it is up.
  QCOMPARE(box->windowModality(), Qt::NonModal);
  QCOMPARE(box->icon(), QMessageBox::Warning);
  QCOMPARE(box->buttons().size(), 1);
  QCOMPARE(box->buttons().first()->text(), QStringLiteral("知道了"));
  QCOMPARE(box->text(), QStringLiteral("未找到底座应用"));
  QCOMPARE(box->informativeText(), QStringLiteral("请先安装 Ombrel VM 管理器。"));
  box->buttons().first()->click();
  Window::settle();
  // Closing the box leaves its deletion to the event loop. Flushing those deletions here makes the
  // check below independent of timing.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QVERIFY(!w2->window()->findChild<QMessageBox*>());
}

void WindowShellTest::applySkillsWithNoneTicked() {
  Machine m;
  Window w(m.cfg);
  w->renderPostInstall(outcomeWith({{"a", "A", false, false}}, {}));
  const QString log = w.log();
  w->pane()->applyButton()->click();
  Window::settle();
  QCOMPARE(w.alerts->last(),
           (std::pair<QString, QString>{
               "未选择任何总控", "请至少勾选一个 AI 总控目录，或直接点击「立即打开 Ombrel VM 管理器」。"}));
  // Nothing was started, so the log must not claim a write, and the button stays usable for a
  // second try.
  QCOMPARE(w.log(), log);
  QVERIFY(w->pane()->applyButton()->isEnabled());
}

void WindowShellTest::applySkillsFirstAndThird() {
  Machine m;
  m.writeInstalledCore(
      R"({"skills": [], "checklist": [{"id": "skill", "label": "已写入 Skill", "done": true}]})");
  Window w(m.cfg);
  w->renderPostInstall(outcomeWith(
      {{"claude", "Claude", true, false}, {"codex", "Codex", true, false},
       {"gemini", "Gemini", false, false}},
      {{"skill", "已写入 Skill", false}}));
  // The ticks begin as detected: on, on, off. Clearing the second and setting the third leaves
  // claude and gemini, a choice that detection alone would not give.
  w->pane()->skillCheckboxes()[1].button->setChecked(false);
  w->pane()->skillCheckboxes()[2].button->setChecked(true);
  const auto titles = w.skillTitles();

  w->pane()->applyButton()->click();
  // Disabled as soon as the click returns, so a second write cannot be started by the button while
  // one runs; becoming enabled again marks the end of the write.
  QVERIFY(!w->pane()->applyButton()->isEnabled());
  QTRY_VERIFY_WITH_TIMEOUT(w->pane()->applyButton()->isEnabled(), 30000);
  Window::settle();
  QVERIFY(w.log().contains(
      QStringLiteral("正在向所选总控写入标准 Skill（含 CLI 绝对路径）：claude, gemini\n")));
  QVERIFY(w.log().contains(QStringLiteral("Skill 写入完成！\n")));
  QCOMPARE(qs(test::readFile(m.argsFile())),
           QStringLiteral(R"(["integrate", "--protocol", "1", "--hosts", "claude,gemini", "--json"])"
                          "\n"));
  // The open item turns to ✓ because the reply's checklist replaces the rendered one. The reply's
  // skills list is empty, so the suffixes checked next follow from the hosts that were ticked.
  QCOMPARE(w->pane()->checklistLabel()->text(), QStringLiteral("当前就绪清单：\n✓ 已写入 Skill") + kNextStep);
  // The checkboxes are not rebuilt; the written ones say so.
  QCOMPARE(w.skillTitles(), (std::vector<QString>{titles[0] + QStringLiteral(" · 已写入"), titles[1],
                                                  titles[2] + QStringLiteral(" · 已写入")}));
  // The spoken name was set from the title at render time and has to change with it.
  QCOMPARE(w->pane()->skillCheckboxes()[0].button->accessibleName(), w->pane()->skillCheckboxes()[0].button->text());
  QCOMPARE(w.alerts->size(), size_t(0));
}

void WindowShellTest::applySkillsFailure() {
  Machine m;
  m.writeInstalledCore(R"({"skills": [], "checklist": []})", 1, "目标目录不可写");
  Window w(m.cfg);
  w->renderPostInstall(outcomeWith({{"claude", "Claude", true, false}}, {}));
  const QString checklist = w->pane()->checklistLabel()->text();
  w->pane()->applyButton()->click();
  QTRY_VERIFY_WITH_TIMEOUT(w->pane()->applyButton()->isEnabled(), 30000);
  Window::settle();
  const QString message = QStringLiteral("写入 AI 总控 Skill 失败：目标目录不可写");
  QVERIFY(w.log().contains(QStringLiteral("Skill 写入失败：") + message + QLatin1Char('\n')));
  QCOMPARE(w.alerts->last(), (std::pair<QString, QString>{"Skill 写入失败", message}));
  // The failed reply also carries a checklist; the label keeps what it showed before.
  QCOMPARE(w->pane()->checklistLabel()->text(), checklist);
}

// Uses a window that is really on screen and active, since focus and key presses depend on it, and
// renders two skills so that checkboxes created after launch are part of the tab order.
void WindowShellTest::keyboardOnly() {
  Machine m;
  Window w(m.cfg);
  QMainWindow* win = w->window();
  win->show();
  QVERIFY(QTest::qWaitForWindowExposed(win));
  win->activateWindow();
  w->renderPostInstall(outcomeWith({{"a", "A", true, false}, {"b", "B", false, false}}, {}));

  // Tab walks the controls in reading order (the hidden banner is skipped).
  std::vector<QWidget*> expected{w->installRow()->installBaseCheck(), w->installRow()->startButton(), w->logArea(),
                                 w->pane()->skillCheckboxes()[0].button, w->pane()->skillCheckboxes()[1].button,
                                 w->pane()->applyButton(), w->pane()->openBaseButton(),
                                 w->pane()->exportButton()};
  std::vector<QWidget*> order;
  // Walks the focus chain from the first control for as many steps as there are expected widgets.
  // Whether a widget is enabled is not asked, so openBaseButton is listed although no base
  // application makes it usable.
  QWidget* cur = w->installRow()->installBaseCheck();
  for (size_t i = 0; i < expected.size(); ++i) {
    order.push_back(cur);
    // Steps at least once, then past widgets that Tab would not stop at: those without Tab focus
    // and those hidden within the window.
    do {
      cur = cur->nextInFocusChain();
    } while (cur->focusPolicy() == Qt::NoFocus || !cur->isVisibleTo(win) ||
             !(cur->focusPolicy() & Qt::TabFocus));
  }
  QCOMPARE(order, expected);

  // Space toggles a focused checkbox.
  w->installRow()->installBaseCheck()->setFocus();
  QTest::keyClick(w->installRow()->installBaseCheck(), Qt::Key_Space);
  QVERIFY(!w->installRow()->installBaseCheck()->isChecked());
  QTest::keyClick(w->installRow()->installBaseCheck(), Qt::Key_Space);
  QVERIFY(w->installRow()->installBaseCheck()->isChecked());

  // Return starts the install wherever the focus is (here: nothing answers,
  // so the install fails at the network step).
  w->pane()->exportButton()->setFocus();
  // The key goes to the window while the export button has the focus, so what starts the install
  // is the start button being the default one.
  QTest::keyClick(win, Qt::Key_Return);
  QVERIFY(w->isInstalling());
  QTest::keyClick(win, Qt::Key_Return);  // a second press is ignored
  QTRY_VERIFY_WITH_TIMEOUT(!w->isInstalling(), 60000);
  Window::settle();
  // Each failed install logs this prefix once, so a count of 1 shows that the second press started
  // nothing.
  QCOMPARE(w.log().count(QStringLiteral("安装中止：")), 1);
}

void WindowShellTest::installFailureShowsAlertAndLog() {
  // A service that never answers keeps the install running while the probes
  // run beside it; the fetch's data time-out then fails it.
  SilentListener silent;
  Machine m;
  m.cfg.connectTo = {silent.connectTo("dist.ombrel.test")};
  m.cfg.dataTimeoutSeconds = 3;
  Window w(m.cfg);
  w->installRow()->installBaseCheck()->setChecked(false);
  w->installRow()->startButton()->click();
  // Already true when click() returns, with the start button disabled and the bar busy, so there
  // is no moment in which a second click would count.
  QVERIFY(w->isInstalling());
  QVERIFY(!w->installRow()->startButton()->isEnabled());
  QVERIFY(w->installRow()->isBusy());
  QVERIFY(w.refreshAndWait());  // the tools are ready, but an install runs
  QVERIFY(w->isInstalling());
  QVERIFY(!w->installRow()->startButton()->isEnabled());

  QTRY_VERIFY_WITH_TIMEOUT(!w->isInstalling(), 60000);
  Window::settle();
  QVERIFY(!w->installRow()->isBusy());
  QVERIFY(w->installRow()->startButton()->isEnabled());
  QCOMPARE(w.alerts->size(), size_t(1));
  const auto [message, info] = w.alerts->last();
  QCOMPARE(message, QStringLiteral("安装失败"));
  // The alert's detail is the reason, a blank line, then advice that names the export button. The
  // reason must be the very text the log shows after 安装中止.
  const QStringList parts = info.split(QStringLiteral("\n\n"));
  QCOMPARE(parts.size(), 2);
  QVERIFY(!parts[0].isEmpty());
  QVERIFY(parts[1].contains(QStringLiteral("导出诊断日志")));
  QVERIFY(w.log().contains(QStringLiteral("安装中止：") + parts[0] + QLatin1Char('\n')));
  QVERIFY(!w->lastOutcome());
}

// Builds the application object directly, so the file dialog is the one users get. The first round
// cancels it, the second confirms it.
void WindowShellTest::savePanelProposesZipAndCanBeCancelled() {
  Machine m;
  OmbrelVMInstallerApp app(m.cfg);  // the real save panel
  AlertLog alerts(app);
  // Reports success at once, so the alert does not depend on a file manager being present.
  app.revealFile = [](const std::string&, std::function<void(RevealOutcome)> done) { done(RevealOutcome::Located); };
  app.applicationDidFinishLaunching();

  app.onExportDiagnostics();
  // The panel can be looked up right after the call because opening it does not block; its object
  // name is what the test relies on.
  auto* panel = app.window()->findChild<QFileDialog*>(QStringLiteral("exportSavePanel"));
  QVERIFY(panel);
  QCOMPARE(panel->windowTitle(), QStringLiteral("导出脱敏诊断日志 (.zip)"));
  QCOMPARE(panel->acceptMode(), QFileDialog::AcceptSave);
  QCOMPARE(panel->windowModality(), Qt::WindowModal);
  QCOMPARE(panel->nameFilters(), QStringList{QStringLiteral("ZIP 压缩包 (*.zip)")});
  QVERIFY(panel->selectedFiles().value(0).endsWith(QStringLiteral(".zip")));
  QVERIFY(!panel->findChildren<QLabel*>().isEmpty());
  panel->reject();
  Window::settle();
  QVERIFY(app.pane()->exportButton()->isEnabled());
  // Cancelling must leave no trace of packing in the log, and the export button must be ready for
  // the second round.
  QVERIFY(!app.logArea()->toPlainText().contains(QStringLiteral("正在后台打包")));

  // Confirmed with a name without the extension: saved as a .zip.
  app.onExportDiagnostics();
  panel = app.window()->findChild<QFileDialog*>(QStringLiteral("exportSavePanel"));
  QVERIFY(panel);
  const QString chosen = qs(m.root.sub("bundle"));
  panel->selectFile(chosen);
  // accept() is protected in QFileDialog but public in QDialog, hence the cast; the call still
  // reaches the file dialog's own version.
  static_cast<QDialog*>(panel)->accept();
  QTRY_VERIFY_WITH_TIMEOUT(alerts.size() == 1, 60000);
  QCOMPARE(alerts.last().first, QStringLiteral("诊断日志已导出"));
  // "bundle" was chosen and "bundle.zip" must exist, so the extension is added to the real path
  // and not just to the name shown.
  QVERIFY(QFileInfo(chosen + QStringLiteral(".zip")).isFile());
}

QTEST_MAIN(WindowShellTest)
#include "window_shell_test.moc"
