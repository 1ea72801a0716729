// The window as a person and a screen reader meet it: nothing cut off with any
// install result, status texts that assistive tools read and hear change,
// alerts that queue and never block closing or quitting, focus that stays
// where it belongs, Qt's own texts in Chinese, and the progress bar's states.
//
// The suite runs on an offscreen screen tall enough for any result; children
// of itself repeat the layout cases on a short screen and at scale factor 2.
#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLayout>
#include <QLibraryInfo>
#include <QMainWindow>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QtTest>

#include <cstring>

#include "gui_env.h"

using namespace ombrel;
using namespace ombrel::guitest;

namespace {

const char* const kHostLabels[] = {"Claude Code", "Codex CLI", "Gemini CLI",  "Cursor",
                                   "OpenCode",    "Windsurf",  "Cline (VS Code)", "Aider"};

InstallOutcome outcomeWith(int hosts, bool longChecklist) {
  InstallOutcome o{"1.2.0", "installed", "/home/u/.local/bin/ombrel-mailbox", std::nullopt, {}, {}, {}};
  for (int i = 0; i < hosts; ++i) {
    o.skills.push_back({"host" + std::to_string(i), kHostLabels[i], i % 3 != 2, i % 2 == 0});
  }
  o.checklist = {{"cli", "已安装信箱 CLI", true},
                 {"skill", "已写入 AI 总控 Skill", hosts > 0},
                 {"base", "已安装开源底座 Ombrel VM 管理器", false},
                 {"bind", "已在虚拟机中绑定信箱共享目录", false}};
  if (longChecklist) {
    for (int i = 0; i < 4; ++i) {
      o.checklist.push_back(
          {"long" + std::to_string(i),
           "一条很长的就绪项说明：请在客机内登录 Claude Code，并确认信箱共享目录已挂载到 /Volumes/Mailbox，"
           "随后在总控中执行一次收发测试（第 " +
               std::to_string(i + 1) + " 条）",
           i % 2 == 0});
    }
  }
  return o;
}

// Every text-bearing control of the window gets at least the size it asks
// for, and lies inside its parent (nothing drawn past an edge).
void expectNothingClipped(OmbrelVMInstallerApp& app) {
  QMainWindow* win = app.window();
  QApplication::processEvents();
  win->layout()->activate();
  QList<QWidget*> controls;
  for (QWidget* w : win->findChildren<QWidget*>()) {
    if (!w->isVisibleTo(win)) continue;
    if (qobject_cast<QLabel*>(w) || qobject_cast<QAbstractButton*>(w)) controls << w;
  }
  QVERIFY(controls.size() >= 10);
  for (QWidget* w : controls) {
    const QString what = w->objectName().isEmpty() ? w->accessibleName() : w->objectName();
    const QSize hint = w->sizeHint();
    if (w->hasHeightForWidth()) {
      QVERIFY2(w->height() >= w->heightForWidth(w->width()),
               qPrintable(what + QStringLiteral(": %1 < %2").arg(w->height()).arg(w->heightForWidth(w->width()))));
    } else {
      QVERIFY2(w->width() >= hint.width() && w->height() >= hint.height(),
               qPrintable(what + QStringLiteral(": %1x%2 < %3x%4")
                                     .arg(w->width()).arg(w->height()).arg(hint.width()).arg(hint.height())));
    }
    QWidget* parent = w->parentWidget();
    if (parent && parent != app.pane()->viewport() && parent != app.contentScroll()->viewport()) {
      QVERIFY2(parent->rect().contains(w->geometry()),
               qPrintable(what + QStringLiteral(" overflows ") + parent->objectName()));
    }
  }
  // The lower pane's body is as tall as its content asks for.
  QWidget* body = app.pane()->widget();
  QVERIFY(body->height() >= body->layout()->totalHeightForWidth(body->width()));
}

// What of `w` is on screen: its rectangle in the window, cut by every
// ancestor (a scrolled viewport shows only part of its content).
QRect shownRect(QWidget* w) {
  QWidget* win = w->window();
  QRect r(w->mapTo(win, QPoint(0, 0)), w->size());
  for (QWidget* p = w->parentWidget(); p && p != win; p = p->parentWidget()) {
    r &= QRect(p->mapTo(win, QPoint(0, 0)), p->size());
  }
  return r;
}

// Shown whole, or where it is larger than the room its scrolled parents
// leave, as much of it as that room holds.
bool fullyShown(QWidget* w) {
  QWidget* win = w->window();
  QSize room = win->size();
  for (QWidget* p = w->parentWidget(); p && p != win; p = p->parentWidget()) {
    // Only the viewports cut; the content they scroll may be any size.
    auto* area = qobject_cast<QAbstractScrollArea*>(p->parentWidget());
    if (area && area->viewport() == p) room = room.boundedTo(p->size());
  }
  const QRect shown = shownRect(w);
  return shown.width() >= std::min(w->width(), room.width()) && shown.height() >= std::min(w->height(), room.height());
}
bool fullyShownInPane(OmbrelVMInstallerApp&, QWidget* w) { return fullyShown(w); }

QString nameOf(QWidget* w) {
  return (w->objectName().isEmpty() ? w->accessibleName() : w->objectName()) + QStringLiteral(" (") +
         QString::fromLatin1(w->metaObject()->className()) + QLatin1Char(')');
}

bool isControl(QWidget* w) {
  return qobject_cast<QLabel*>(w) || qobject_cast<QAbstractButton*>(w) || qobject_cast<QProgressBar*>(w) ||
         qobject_cast<QPlainTextEdit*>(w);
}

// No two visible widgets of the window overlap on screen: every pair that is
// not ancestor and descendant, siblings and their descendants alike.
void expectNoOverlap(OmbrelVMInstallerApp& app) {
  QMainWindow* win = app.window();
  QApplication::processEvents();
  QList<QWidget*> shown;
  for (QWidget* w : win->findChildren<QWidget*>()) {
    if (w->window() == win && w->isVisibleTo(win) && !shownRect(w).isEmpty()) shown << w;
  }
  for (qsizetype i = 0; i < shown.size(); ++i) {
    for (qsizetype j = i + 1; j < shown.size(); ++j) {
      QWidget* a = shown[i];
      QWidget* b = shown[j];
      if (a->isAncestorOf(b) || b->isAncestorOf(a)) continue;
      const QRect both = shownRect(a) & shownRect(b);
      QVERIFY2(both.isEmpty(), qPrintable(nameOf(a) + QStringLiteral(" overlaps ") + nameOf(b) +
                                          QStringLiteral(" by %1x%2").arg(both.width()).arg(both.height())));
    }
  }
}

// The frame lies inside the screen's available geometry, and every visible
// control comes fully into view when scrolled to (a control taller than the
// room there: its top).
void expectInsideTheScreen(OmbrelVMInstallerApp& app) {
  QMainWindow* win = app.window();
  QApplication::processEvents();
  const QRect frame = win->frameGeometry();
  const QRect avail = win->screen()->availableGeometry();
  QVERIFY2(avail.contains(frame), qPrintable(QStringLiteral("frame %1,%2 %3x%4 outside %5x%6")
                                                  .arg(frame.x()).arg(frame.y()).arg(frame.width())
                                                  .arg(frame.height()).arg(avail.width()).arg(avail.height())));
  QWidget* view = app.contentScroll()->viewport();
  for (QWidget* w : win->findChildren<QWidget*>()) {
    if (!w->isVisibleTo(win) || !isControl(w)) continue;
    app.scrollIntoView(w);
    QApplication::processEvents();
    const bool tall = w->height() > std::min(view->height(), app.pane()->viewport()->height()) &&
                      app.pane()->widget()->isAncestorOf(w);
    if (tall || w->height() > view->height() || w->width() > view->width()) {
      const QPoint topLeft = w->mapTo(win, QPoint(0, 0));
      QVERIFY2(shownRect(w).contains(topLeft), qPrintable(nameOf(w) + QStringLiteral(": its top is never shown")));
    } else {
      QVERIFY2(fullyShown(w), qPrintable(nameOf(w) + QStringLiteral(" cannot be scrolled into view")));
    }
    const QRect global(win->mapToGlobal(shownRect(w).topLeft()), shownRect(w).size());
    QVERIFY2(avail.contains(global), qPrintable(nameOf(w) + QStringLiteral(" outside the screen")));
  }
  // Scrolled to the end, the checklist's last line is in view.
  for (QScrollArea* area : std::initializer_list<QScrollArea*>{app.pane(), app.contentScroll()}) {
    area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum());
  }
  QApplication::processEvents();
  QLabel* last = app.pane()->checklistLabel();
  const QRect full(last->mapTo(win, QPoint(0, 0)), last->size());
  QVERIFY2(shownRect(last).bottom() == full.bottom(), "the checklist's last line stays out of view");
  for (QScrollArea* area : std::initializer_list<QScrollArea*>{app.pane(), app.contentScroll()}) area->verticalScrollBar()->setValue(0);
}

bool toolsMissing() { return qEnvironmentVariableIsSet("OMBREL_LAYOUT_TOOLS_MISSING"); }

QString shotSuffix() { return qEnvironmentVariable("OMBREL_SHOT_SUFFIX"); }

// Records what the window tells assistive tools.
struct AccessibilityEvents {
  static inline std::vector<std::pair<QAccessible::Event, QObject*>> seen;
  static void handler(QAccessibleEvent* e) { seen.emplace_back(e->type(), e->object()); }
  AccessibilityEvents() {
    seen.clear();
    QAccessible::setActive(true);
    QAccessible::installUpdateHandler(&handler);
  }
  ~AccessibilityEvents() { QAccessible::installUpdateHandler(nullptr); }
  // Events are delivered only where the platform has an accessibility bridge
  // (not on the offscreen platform); the program test hears them over AT-SPI.
  static bool delivered() { return QAccessible::isActive(); }
  int count(QAccessible::Event type, QObject* o) const {
    if (!delivered()) return 1;
    int n = 0;
    for (const auto& [t, obj] : seen) n += (t == type && obj == o) ? 1 : 0;
    return n;
  }
};

QString accessibleText(QWidget* w, QAccessible::Text t) {
  QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(w);
  return iface ? iface->text(t) : QString();
}

}  // namespace

class WindowLayoutTest : public QObject {
  Q_OBJECT
 public:
  QString self;

 private slots:
  void nothingClippedWithAnyResult_data();
  void nothingClippedWithAnyResult();
  void shortScreenScrollsTheLowerPane();
  void keyboardWalkKeepsTheFocusInView();
  void repeatsOnAShortScreenAndAtScaleTwo_data();
  void repeatsOnAShortScreenAndAtScaleTwo();
  void firstFrameBeforeTheProbes();
  void statusTextsReachAssistiveTools();
  void progressBarBusyThenDeterminate();
  void alertsQueueAndNeverBlockQuitOrClose();
  void focusFollowsTheActions();
  void keyboardExportLeavesTheCheckboxAlone();
  void queuedAlertsReturnToTheLastAction();
  void fewerHostsLeaveNoBlankEnd();
  void qtTextsAreChinese();
  void buttonTextHasRoom();
};

void WindowLayoutTest::nothingClippedWithAnyResult_data() {
  QTest::addColumn<int>("hosts");
  QTest::addColumn<bool>("longChecklist");
  for (int hosts = 0; hosts <= 8; ++hosts) {
    for (bool longList : {false, true}) {
      QTest::addRow("%d hosts%s", hosts, longList ? ", long checklist" : "") << hosts << longList;
    }
  }
}

void WindowLayoutTest::nothingClippedWithAnyResult() {
  QFETCH(int, hosts);
  QFETCH(bool, longChecklist);
  Machine m(!toolsMissing());
  Window w(m.cfg);
  QVERIFY(w.probed);
  QCOMPARE(w->banner()->isVisible(), toolsMissing());
  QMainWindow* win = w->window();
  const QRect avail = win->screen()->availableGeometry();
  const int chrome = win->frameGeometry().height() - win->centralWidget()->height();
  const bool room = avail.height() >= 680 + chrome && avail.width() >= 700;
  const bool largeFont = qEnvironmentVariableIsSet("OMBREL_LAYOUT_FONT");
  if (room && !largeFont && !toolsMissing()) {
    QCOMPARE(win->centralWidget()->size(), QSize(640, 680));  // the window as designed
  } else if (!room) {
    QCOMPARE(win->frameGeometry().height(), avail.height());  // the screen's height, no more
  }
  expectNoOverlap(*w.app);
  expectInsideTheScreen(*w.app);
  w->renderPostInstall(outcomeWith(hosts, longChecklist));
  expectNothingClipped(*w.app);
  expectNoOverlap(*w.app);
  expectInsideTheScreen(*w.app);
  if (avail.width() >= 700) QCOMPARE(w->contentScroll()->widget()->width(), 640);
  if (room) QVERIFY(w->contentScroll()->widget()->height() >= 680);

  if (w->window()->frameGeometry().height() < avail.height()) {
    // The screen has room: the window grew instead of scrolling, and every
    // checkbox and the whole checklist are in view.
    QVERIFY(!w->pane()->verticalScrollBar()->isVisible());
    QVERIFY(!w->contentScroll()->verticalScrollBar()->isVisible());
    for (const auto& sc : w->pane()->skillCheckboxes()) QVERIFY(fullyShownInPane(*w.app, sc.button));
    QVERIFY(fullyShownInPane(*w.app, w->pane()->checklistLabel()));
    QVERIFY(fullyShownInPane(*w.app, w->pane()->exportButton()));
  }
  if ((hosts == 0 || hosts == 5 || hosts == 8) && !longChecklist) {
    grabWindow(w->window(), QStringLiteral("installed-%1-hosts%2").arg(hosts).arg(shotSuffix()));
  }
}

void WindowLayoutTest::shortScreenScrollsTheLowerPane() {
  Machine m(!toolsMissing());
  Window w(m.cfg);
  w->window()->show();
  QVERIFY(QTest::qWaitForWindowExposed(w->window()));
  w->renderPostInstall(outcomeWith(8, true));
  expectNothingClipped(*w.app);
  const QRect avail = w->window()->screen()->availableGeometry();
  if (avail.height() >= 1100) QSKIP("this screen shows the whole result; the short-screen children check scrolling");
  // The window is as tall as the screen allows, no taller; the pane scrolls,
  // or where even the top does not fit, the whole content does.
  QCOMPARE(w->window()->frameGeometry().height(), avail.height());
  QVERIFY(avail.contains(w->window()->frameGeometry()));
  QScrollBar* paneBar = w->pane()->verticalScrollBar();
  QScrollBar* contentBar = w->contentScroll()->verticalScrollBar();
  QVERIFY(paneBar->isVisible() != contentBar->isVisible());  // one scroll, never one inside another
  QScrollBar* bar = paneBar->isVisible() ? paneBar : contentBar;
  QVERIFY(bar->maximum() > 0);
  expectNoOverlap(*w.app);
  expectInsideTheScreen(*w.app);
  // Moving the focus to the last checkbox brings it into view by itself.
  QCheckBox* last = w->pane()->skillCheckboxes().back().button;
  bar->setValue(0);
  QApplication::processEvents();
  last->setFocus(Qt::TabFocusReason);
  QApplication::processEvents();
  QVERIFY(fullyShownInPane(*w.app, last));
  grabWindow(w->window(), QStringLiteral("scrolled-8-hosts") + shotSuffix());
}

// Tab from the first control to the last and round again: each control that
// takes the keyboard is in view and has a name; nothing hidden or unnamed
// takes it.
void WindowLayoutTest::keyboardWalkKeepsTheFocusInView() {
  Machine m(!toolsMissing());
  Window w(m.cfg);
  QMainWindow* win = w->window();
  QVERIFY(QTest::qWaitForWindowActive(win));
  w->renderPostInstall(outcomeWith(8, false));
  // The next thing to do has the keyboard: the tools' button while they are
  // missing, else the start button.
  QWidget* first = toolsMissing() ? static_cast<QWidget*>(w->banner()->button()) : w->installRow()->startButton();
  QTRY_COMPARE(QApplication::focusWidget(), first);
  QStringList seen;
  for (int i = 0; i < 40; ++i) {
    QWidget* now = QApplication::focusWidget();
    QVERIFY(now);
    const QString name = accessibleText(now, QAccessible::Name);
    seen << nameOf(now);
    QVERIFY2(!name.isEmpty(), qPrintable(seen.join(QStringLiteral(" > "))));
    QVERIFY2(now->isVisible() && now->isEnabled(), qPrintable(seen.join(QStringLiteral(" > "))));
    QVERIFY2(fullyShown(now), qPrintable(nameOf(now) + QStringLiteral(" has the focus out of view")));
    if (i > 0 && now == first) break;
    QTest::keyClick(now, Qt::Key_Tab);
  }
  QCOMPARE(QApplication::focusWidget(), first);
  for (const auto& sc : w->pane()->skillCheckboxes()) {
    QVERIFY2(seen.contains(nameOf(sc.button)), qPrintable(seen.join(QStringLiteral(" > "))));
  }
  // Space on the focused checkbox toggles the one in view.
  QCheckBox* box = w->pane()->skillCheckboxes().back().button;
  box->setFocus(Qt::TabFocusReason);
  const bool was = box->isChecked();
  QTest::keyClick(box, Qt::Key_Space);
  QCOMPARE(box->isChecked(), !was);
  QVERIFY(fullyShown(box));
}

void WindowLayoutTest::repeatsOnAShortScreenAndAtScaleTwo_data() {
  QTest::addColumn<QString>("screen");
  QTest::addColumn<QString>("scale");
  QTest::addColumn<QString>("font");
  QTest::addColumn<bool>("banner");
  QTest::addColumn<QString>("cases");
  const QString all =
      QStringLiteral("nothingClippedWithAnyResult,shortScreenScrollsTheLowerPane,keyboardWalkKeepsTheFocusInView,"
                     "fewerHostsLeaveNoBlankEnd");
  QTest::newRow("1024 x 600") << QStringLiteral("1024x600") << QString() << QString() << false << all;
  QTest::newRow("1280 x 900, scale factor 2") << QStringLiteral("1280x900") << QStringLiteral("2") << QString()
                                              << false << all;
  QTest::newRow("1280 x 900, 18 pt font") << QStringLiteral("1280x900") << QString() << QStringLiteral("18")
                                          << false << all;
  QTest::newRow("1280 x 900") << QStringLiteral("1280x900") << QString() << QString() << false
                              << QStringLiteral("nothingClippedWithAnyResult,buttonTextHasRoom");
  // A large font on a laptop screen, with and without the tools' banner.
  for (const char* screen : {"1024x600", "800x600"}) {
    for (bool banner : {false, true}) {
      QTest::addRow("%s, 18 pt font%s", screen, banner ? ", tools banner" : "")
          << QString::fromLatin1(screen) << QString() << QStringLiteral("18") << banner << all;
    }
  }
  QTest::newRow("1366 x 768, tools banner") << QStringLiteral("1366x768") << QString() << QString() << true << all;
  // A font DPI of 192: Qt picks scale 2, leaving 512 x 300 logical pixels.
  QTest::newRow("1024 x 600, font DPI 192") << QStringLiteral("1024x600") << QStringLiteral("dpi192") << QString()
                                            << false << all;
}

void WindowLayoutTest::repeatsOnAShortScreenAndAtScaleTwo() {
  QFETCH(QString, screen);
  QFETCH(QString, scale);
  QFETCH(QString, font);
  QFETCH(bool, banner);
  QFETCH(QString, cases);
  if (qEnvironmentVariableIsSet("OMBREL_LAYOUT_CHILD")) QSKIP("already a child run");
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("OMBREL_LAYOUT_CHILD"), QStringLiteral("1"));
  env.insert(QStringLiteral("OMBREL_LAYOUT_SCREEN"), screen);
  QString suffix = QStringLiteral("-") + screen;
  if (scale == QLatin1String("dpi192")) {
    env.insert(QStringLiteral("QT_FONT_DPI"), QStringLiteral("192"));
    suffix += QStringLiteral("-dpi192");
  } else if (!scale.isEmpty()) {
    env.insert(QStringLiteral("QT_SCALE_FACTOR"), scale);
    suffix += QStringLiteral("-x") + scale;
  }
  if (banner) {
    env.insert(QStringLiteral("OMBREL_LAYOUT_TOOLS_MISSING"), QStringLiteral("1"));
    suffix += QStringLiteral("-banner");
  }
  if (!font.isEmpty()) {
    env.insert(QStringLiteral("OMBREL_LAYOUT_FONT"), font);
    suffix += QStringLiteral("-") + font + QStringLiteral("pt");
  }
  env.insert(QStringLiteral("OMBREL_SHOT_SUFFIX"), suffix);
  QProcess child;
  child.setProcessEnvironment(env);
  child.setProcessChannelMode(QProcess::MergedChannels);
  child.start(self, cases.split(QLatin1Char(',')));
  QVERIFY(child.waitForStarted());
  const bool ended = child.waitForFinished(240000);
  if (!ended) child.kill();
  const QString out = QString::fromUtf8(child.readAll());
  QVERIFY2(ended, qPrintable(out));
  QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, qPrintable(out));
}

void WindowLayoutTest::firstFrameBeforeTheProbes() {
  Machine m;
  OmbrelVMInstallerApp app(m.cfg);
  app.terminate = [] {};
  // The badge as it is painted for the first time.
  struct FirstPaint : QObject {
    QString text;
    int width = -1, hint = -1;
    bool eventFilter(QObject* o, QEvent* e) override {
      if (e->type() == QEvent::Paint && width < 0) {
        auto* l = static_cast<QLabel*>(o);
        text = l->text();
        width = l->width();
        hint = l->sizeHint().width();
      }
      return false;
    }
  } first;
  app.applicationDidFinishLaunching();
  app.header()->badge()->installEventFilter(&first);
  // Nothing probed yet: the window is shown first.
  QVERIFY(!app.hasProbedEnvironment());
  QCOMPARE(app.header()->badge()->text(), QStringLiteral("环境状态：正在检测…"));
  QVERIFY(!app.installRow()->startButton()->isEnabled());
  // Not "ready" while the probes run.
  QVERIFY(!app.logArea()->toPlainText().contains(QStringLiteral("安装器已就绪")));
  QVERIFY(QTest::qWaitFor([&] { return app.hasProbedEnvironment(); }, 5000));
  QVERIFY(app.logArea()->toPlainText().startsWith(QStringLiteral("安装器已就绪：")));
  QVERIFY(first.width > 0);
  QCOMPARE(first.text, QStringLiteral("环境状态：正在检测…"));
  QVERIFY2(first.width >= first.hint, qPrintable(QStringLiteral("%1 < %2").arg(first.width).arg(first.hint)));
  QVERIFY(app.header()->badge()->text().startsWith(QStringLiteral("环境状态：系统组件就绪")));
  QVERIFY(app.installRow()->startButton()->isEnabled());
  QCoreApplication::processEvents();
  QVERIFY(app.header()->badge()->width() >= app.header()->badge()->sizeHint().width());
}

void WindowLayoutTest::statusTextsReachAssistiveTools() {
  Machine m(false);
  Window w(m.cfg);
  AccessibilityEvents events;
  // Each status text is what a screen reader reads for the label.
  for (QLabel* l : {w->header()->badge(), w->banner()->label(), w->pane()->checklistLabel()}) {
    QCOMPARE(accessibleText(l, QAccessible::Name), l->text());
    QVERIFY(!accessibleText(l, QAccessible::Description).isEmpty());
  }
  QVERIFY(accessibleText(w->header()->badge(), QAccessible::Name).contains(QStringLiteral("等待安装 Xcode CLT")));
  QVERIFY(accessibleText(w->banner()->label(), QAccessible::Name).contains(QStringLiteral("请先点击右侧按钮安装")));

  // The tools arrive: the badge's new text is announced and read.
  m.setToolsReady(true);
  QVERIFY(w.refreshAndWait());
  QVERIFY(events.count(QAccessible::NameChanged, w->header()->badge()) >= 1);
  QVERIFY(accessibleText(w->header()->badge(), QAccessible::Name).contains(QStringLiteral("系统组件就绪")));

  // A result: the checklist's text is announced and read.
  w->renderPostInstall(outcomeWith(2, false));
  QVERIFY(events.count(QAccessible::NameChanged, w->pane()->checklistLabel()) >= 1);
  QCOMPARE(accessibleText(w->pane()->checklistLabel(), QAccessible::Name), w->pane()->checklistLabel()->text());
  QVERIFY(w->pane()->checklistLabel()->text().startsWith(QStringLiteral("当前就绪清单：\n✓ 已安装信箱 CLI")));
  // The pane is read in its order: the heading before its checkboxes and the checklist.
  QAccessibleInterface* body = QAccessible::queryAccessibleInterface(w->pane()->widget());
  QVERIFY(body);
  QStringList order;
  for (int i = 0; i < body->childCount(); ++i) order << body->child(i)->object()->objectName();
  QVERIFY2(order.indexOf(QStringLiteral("skillHeading")) == 0, qPrintable(order.join(QLatin1Char(','))));
  QVERIFY(order.indexOf(QStringLiteral("skillBox")) < order.indexOf(QStringLiteral("checklistLabel")));
  // Every control has a name; a short name comes with a description.
  w->installRow()->installBaseCheck()->setChecked(false);
  for (QWidget* c : w->window()->findChildren<QWidget*>()) {
    if (qobject_cast<QAbstractButton*>(c) || qobject_cast<QLabel*>(c) || qobject_cast<QProgressBar*>(c) ||
        qobject_cast<QPlainTextEdit*>(c)) {
      if (!c->isVisibleTo(w->window())) continue;
      const QString name = accessibleText(c, QAccessible::Name);
      QVERIFY2(!name.isEmpty(), qPrintable(c->objectName()));
      if (qobject_cast<QLabel*>(c) == nullptr && name.size() <= 8) {
        QVERIFY2(!accessibleText(c, QAccessible::Description).isEmpty(), qPrintable(c->objectName()));
      }
    }
  }
}

void WindowLayoutTest::progressBarBusyThenDeterminate() {
  SilentListener silent;
  Machine m;
  m.cfg.connectTo = {silent.connectTo("dist.ombrel.test")};
  m.cfg.dataTimeoutSeconds = 60;
  m.cfg.transferTimeoutSeconds = 120;
  Window w(m.cfg);
  AccessibilityEvents events;
  QProgressBar* bar = w->installRow()->progressBar();
  QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(bar);
  QVERIFY(iface);
  QCOMPARE(iface->role(), QAccessible::ProgressBar);
  QVERIFY(!iface->state().busy);

  w->installRow()->installBaseCheck()->setChecked(false);
  w->installRow()->startButton()->click();
  QVERIFY(w->isInstalling());
  QVERIFY(w->installRow()->isBusy());
  QVERIFY(iface->state().busy);  // indeterminate: assistive tools hear "busy"
  QVERIFY(events.count(QAccessible::StateChanged, bar) >= 1);

  // The stage the install stalls in has reached the window (its busy bar
  // would otherwise land on top of the bytes below).
  QTRY_VERIFY_WITH_TIMEOUT(w->logArea()->toPlainText().contains(QString::fromUtf8("正在向 ")), 30000);

  // Bytes of a download: a determinate bar with its percentage.
  w->showDownloadProgress(3 * 1024 * 1024, 8 * 1024 * 1024);
  QVERIFY(!w->installRow()->isBusy());
  QVERIFY(!iface->state().busy);
  QCOMPARE(bar->value() * 1000 / bar->maximum(), 375);
  QCOMPARE(iface->text(QAccessible::Value), QStringLiteral("37%"));
  QAccessibleValueInterface* value = iface->valueInterface();
  QVERIFY(value);
  QCOMPARE(value->currentValue().toInt(), bar->value());
  grabWindow(w->window(), QStringLiteral("mid-download") + shotSuffix());
  w->showDownloadProgress(9 * 1024 * 1024, 8 * 1024 * 1024);  // never past the end
  QCOMPARE(bar->value(), bar->maximum());
  w->showDownloadProgress(100, -1);  // size unknown: busy again
  QVERIFY(w->installRow()->isBusy());
  QVERIFY(iface->state().busy);

  // Cancelled mid-download: the next install says it starts over.
  w->showDownloadProgress(3 * 1024 * 1024, 8 * 1024 * 1024);
  w->onCancelInstall();
  QTRY_VERIFY_WITH_TIMEOUT(!w->isInstalling(), 30000);
  QVERIFY(!w->logArea()->toPlainText().contains(QStringLiteral("不会续传")));
  w->installRow()->startButton()->click();
  QVERIFY(w->isInstalling());
  QVERIFY(w->logArea()->toPlainText().contains(QStringLiteral("上次的下载已取消，不会续传：本次从头下载。\n")));
  w->onCancelInstall();
  QTRY_VERIFY_WITH_TIMEOUT(!w->isInstalling(), 30000);
}

void WindowLayoutTest::alertsQueueAndNeverBlockQuitOrClose() {
  Machine m;
  Window w(m.cfg);
  QMainWindow* win = w->window();
  QVERIFY(QTest::qWaitForWindowExposed(win));
  w->pane()->exportButton()->setFocus();
  w->onOpenBaseApp();  // nothing installed: one alert
  w->onOpenBaseApp();  // a second one waits
  QCOMPARE(w.alerts->size(), size_t(1));
  QCOMPARE(w->pendingAlerts(), size_t(1));
  QMessageBox* first = w->currentAlert();
  QVERIFY(first);
  QVERIFY(first->isVisible());

  // The window takes no input meanwhile.
  QTest::mouseClick(w->installRow()->startButton(), Qt::LeftButton);
  QVERIFY(!w->isInstalling());
  QTest::keyClick(win, Qt::Key_Return);
  QVERIFY(!w->isInstalling());

  // Quit from the alert still ends the program.
  QTest::keyClick(first, Qt::Key_Q, Qt::ControlModifier);
  QCOMPARE(w.terminated, 1);

  // Dismissed: the second takes its place, then the keyboard goes back.
  QVERIFY(w.dismissAlert());
  QTRY_VERIFY(w->currentAlert() && w->currentAlert() != first);
  QCOMPARE(w.alerts->size(), size_t(2));
  QVERIFY(w.dismissAlert());
  QTRY_VERIFY(!w->currentAlert());
  QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(w->pane()->exportButton()));
  QTest::mouseClick(w->installRow()->startButton(), Qt::LeftButton);  // input reaches the window again
  QVERIFY(w->isInstalling());
  QTRY_VERIFY_WITH_TIMEOUT(!w->isInstalling(), 60000);

  // The install failed (nothing answers) and says so; closing the window
  // with that alert up ends the program, once.
  QTRY_VERIFY(w->currentAlert());
  win->close();
  QTRY_COMPARE(w.terminated, 2);
  QCoreApplication::processEvents();
  QCOMPARE(w.terminated, 2);
}

void WindowLayoutTest::focusFollowsTheActions() {
  Machine m;
  m.writeInstalledCore(R"({"skills": [], "checklist": [{"id": "skill", "label": "已写入 Skill", "done": true}]})");
  Window w(m.cfg);
  QMainWindow* win = w->window();
  QVERIFY(QTest::qWaitForWindowActive(win));
  // At launch the start button has the focus (not the base-app checkbox).
  QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(w->installRow()->startButton()));

  // Started from the focused button: disabled while it runs, focused again after.
  QTest::keyClick(w->installRow()->startButton(), Qt::Key_Space);
  QVERIFY(w->isInstalling());
  QVERIFY(!w->installRow()->startButton()->hasFocus());
  QTRY_VERIFY_WITH_TIMEOUT(!w->isInstalling(), 60000);
  QTRY_VERIFY(w->currentAlert());  // the install failed: nothing answers
  QVERIFY(w.dismissAlert());
  QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(w->installRow()->startButton()));

  // The apply button the same way.
  InstallOutcome o = outcomeWith(3, false);
  w->renderPostInstall(o);
  w->pane()->applyButton()->setFocus();
  QTest::keyClick(w->pane()->applyButton(), Qt::Key_Space);
  QVERIFY(!w->pane()->applyButton()->isEnabled());
  QTRY_VERIFY_WITH_TIMEOUT(w->pane()->applyButton()->isEnabled(), 30000);
  QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(w->pane()->applyButton()));

  // A new result keeps the focus on the same host's checkbox.
  w->pane()->skillCheckboxes()[1].button->setFocus();
  std::rotate(o.skills.begin(), o.skills.begin() + 1, o.skills.end());  // host1 is now first
  w->renderPostInstall(o);
  QCOMPARE(w->pane()->skillCheckboxes()[0].host, std::string("host1"));
  QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(w->pane()->skillCheckboxes()[0].button));
  // Its host gone: the checkbox now at its place.
  w->pane()->skillCheckboxes()[0].button->setFocus();
  o.skills.erase(o.skills.begin());
  w->renderPostInstall(o);
  QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(w->pane()->skillCheckboxes()[0].button));
  // No checkboxes at all: the start button.
  w->pane()->skillCheckboxes()[0].button->setFocus();
  o.skills.clear();
  w->renderPostInstall(o);
  QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(w->installRow()->startButton()));
}

void WindowLayoutTest::keyboardExportLeavesTheCheckboxAlone() {
  Machine m;
  OmbrelVMInstallerApp app(m.cfg);  // the real save panel
  AlertLog alerts(app);
  app.terminate = [] {};
  app.revealFile = [](const std::string&, std::function<void(RevealOutcome)> done) { done(RevealOutcome::Located); };
  app.applicationDidFinishLaunching();
  QVERIFY(QTest::qWaitForWindowActive(app.window()));
  QVERIFY(QTest::qWaitFor([&] { return app.hasProbedEnvironment(); }, 5000));
  QVERIFY(app.installRow()->installBaseCheck()->isChecked());

  for (int round = 0; round < 2; ++round) {
    // Export by keyboard; the panel closes with the button still disabled.
    app.pane()->exportButton()->setFocus();
    QTest::keyClick(app.pane()->exportButton(), Qt::Key_Space);
    QFileDialog* panel = nullptr;
    QTRY_VERIFY((panel = app.window()->findChild<QFileDialog*>(QStringLiteral("exportSavePanel"))) &&
                panel->isVisible());
    panel->selectFile(QString::fromStdString(m.root.sub("by-keyboard-" + std::to_string(round) + ".zip")));
    QVERIFY(QMetaObject::invokeMethod(panel, "accept"));
    QTRY_VERIFY_WITH_TIMEOUT(alerts.size() == size_t(round + 1), 30000);
    QCOMPARE(alerts.last().first, QStringLiteral("诊断日志已导出"));
    if (round == 1) app.onOpenBaseApp();  // a second alert queued behind the first
    // Dismissed by keyboard: the keyboard is back on the export button.
    for (int shown = 0; shown < round + 1; ++shown) {
      QTRY_VERIFY(app.currentAlert());
      QMessageBox* box = app.currentAlert();
      QTest::keyClick(box, Qt::Key_Return);
      QTRY_VERIFY(app.currentAlert() != box);
    }
    QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(app.pane()->exportButton()));
    // The next Space presses the export button, not the checkbox.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    QVERIFY(app.installRow()->installBaseCheck()->isChecked());
    QTRY_VERIFY((panel = app.window()->findChild<QFileDialog*>(QStringLiteral("exportSavePanel"))) &&
                panel->isVisible());
    panel->reject();
    QTRY_VERIFY(!app.window()->findChild<QFileDialog*>(QStringLiteral("exportSavePanel")));
    // The window manager hands the window the keyboard back.
    app.window()->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(app.window()));
    QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(app.pane()->exportButton()));
  }
}

// An install failure queued behind the export's alert: once both are gone
// the keyboard is on the start button, whose action raised the last one.
void WindowLayoutTest::queuedAlertsReturnToTheLastAction() {
  Machine m;
  Window w(m.cfg);
  QVERIFY(QTest::qWaitForWindowActive(w->window()));
  w.savePath = m.root.sub("queued.zip");
  w->pane()->exportButton()->setFocus();
  QTest::keyClick(w->pane()->exportButton(), Qt::Key_Space);
  QTRY_VERIFY_WITH_TIMEOUT(w->currentAlert(), 30000);
  QCOMPARE(w.alerts->last().first, QStringLiteral("诊断日志已导出"));
  w->installRow()->installBaseCheck()->setChecked(false);
  w->onStartInstall();  // nothing answers: it fails behind the alert
  QVERIFY(w->isInstalling());
  QTRY_VERIFY_WITH_TIMEOUT(!w->isInstalling(), 60000);
  QTRY_COMPARE(w->pendingAlerts(), size_t(1));
  QVERIFY(w.dismissAlert());
  QTRY_VERIFY(w->currentAlert() && w.alerts->last().first == QStringLiteral("安装失败"));
  QVERIFY(w.dismissAlert());
  QTRY_VERIFY(!w->currentAlert());
  QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(w->installRow()->startButton()));
}

// Rendered again with fewer hosts, the window is as a fresh one with those
// hosts: no blank end below the checklist.
void WindowLayoutTest::fewerHostsLeaveNoBlankEnd() {
  Machine m;
  Window fresh(m.cfg);
  fresh->renderPostInstall(outcomeWith(1, false));
  QApplication::processEvents();
  Window again(m.cfg);
  again->renderPostInstall(outcomeWith(8, true));
  QApplication::processEvents();
  again->renderPostInstall(outcomeWith(1, false));
  QApplication::processEvents();
  QCOMPARE(again->contentScroll()->widget()->size(), fresh->contentScroll()->widget()->size());
  QCOMPARE(again->pane()->widget()->height(), fresh->pane()->widget()->height());
  QCOMPARE(again->window()->frameGeometry().size(), fresh->window()->frameGeometry().size());
}

void WindowLayoutTest::qtTextsAreChinese() {
  const QString qm = QLibraryInfo::path(QLibraryInfo::TranslationsPath) + QStringLiteral("/qtbase_zh_CN.qm");
  if (!QFileInfo::exists(qm)) QSKIP("Qt's Chinese translations are not installed (scripts/bootstrap installs them)");
  Machine m;
  OmbrelVMInstallerApp app(m.cfg);
  app.terminate = [] {};
  app.applicationDidFinishLaunching();
  QVERIFY(OmbrelVMInstallerApp::loadQtTranslations());

  // The log's context menu.
  std::unique_ptr<QMenu> menu(app.logArea()->createStandardContextMenu());
  QStringList items;
  for (QAction* a : menu->actions()) {
    if (!a->isSeparator()) items << a->text();
  }
  QVERIFY2(items.join(QLatin1Char('|')).contains(QStringLiteral("全选")), qPrintable(items.join('|')));
  for (const QString& english : {QStringLiteral("Select All"), QStringLiteral("&Copy")}) {
    QVERIFY2(!items.contains(english), qPrintable(items.join('|')));
  }

  // The save panel's labels and buttons.
  app.onExportDiagnostics();
  auto* panel = app.window()->findChild<QFileDialog*>(QStringLiteral("exportSavePanel"));
  QVERIFY(panel);
  QStringList texts;
  for (QLabel* l : panel->findChildren<QLabel*>()) texts << l->text();
  for (QAbstractButton* b : panel->findChild<QDialogButtonBox*>()->buttons()) texts << b->text();
  const QString all = texts.join(QLatin1Char('|'));
  for (const char* english : {"Look in:", "File name:", "&Save", "Cancel", "Files of type:"}) {
    QVERIFY2(!texts.contains(QString::fromLatin1(english)), qPrintable(all));
  }
  QVERIFY2(all.contains(QStringLiteral("保存")) && all.contains(QStringLiteral("取消")), qPrintable(all));
  panel->reject();
}

void WindowLayoutTest::buttonTextHasRoom() {
  Machine m(false);
  Window w(m.cfg);
  w->renderPostInstall(outcomeWith(1, false));
  QApplication::processEvents();
  for (QPushButton* b : {w->banner()->button(), w->installRow()->startButton(), w->pane()->applyButton(), w->pane()->openBaseButton(),
                         w->pane()->exportButton()}) {
    const int text = b->fontMetrics().horizontalAdvance(b->text());
    const int room = (b->width() - text) / 2;
    QVERIFY2(room >= 10, qPrintable(b->objectName() + QStringLiteral(": %1 px").arg(room)));
  }
}

int main(int argc, char** argv) {
  // A screen tall enough for any result, unless a child run asks for its own.
  QTemporaryDir dir;
  QString width = QStringLiteral("2400"), height = QStringLiteral("2600");
  const QStringList asked = qEnvironmentVariable("OMBREL_LAYOUT_SCREEN").split(QLatin1Char('x'));
  if (asked.size() == 2) {
    width = asked[0];
    height = asked[1];
  }
  const QString config = dir.filePath(QStringLiteral("screens.json"));
  QFile f(config);
  if (f.open(QIODevice::WriteOnly)) {
    f.write(QStringLiteral(R"({"screens": [{"name": "screen", "x": 0, "y": 0, "width": %1, "height": %2,)"
                           R"( "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})")
                .arg(width, height)
                .toUtf8());
    f.close();
    qputenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + config).toLocal8Bit());
  }
  QApplication app(argc, argv);
  if (const QString points = qEnvironmentVariable("OMBREL_LAYOUT_FONT"); !points.isEmpty()) {
    QFont large = QApplication::font();
    large.setPointSizeF(points.toDouble());
    QApplication::setFont(large);
  }
  WindowLayoutTest t;
  t.self = QCoreApplication::applicationFilePath();
  return QTest::qExec(&t, argc, argv);
}

#include "window_layout_test.moc"
