#include "app/installer_app.h"

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QFileInfo>
#include <QDesktopServices>
#include <QEvent>
#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>
#include <QLibraryInfo>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QShortcut>
#include <QStyle>
#include <QThreadPool>
#include <QTimer>
#include <QTranslator>
#include <QUrl>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>
#include <exception>

#include "app/desktop_services.h"
#include "app/window_metrics.h"
#include "app/window_style.h"
#include "app/window_texts.h"
#include "core/constants.h"
#include "core/installer_error.h"
#include "core/probes.h"
#include "diagnostics/installer_diagnostics.h"
#include "pipeline/user_message.h"

namespace ombrel {

using texts::q;

namespace {

// Launch probes run after the first frame, or after this long at the latest.
constexpr int kProbeFallbackMs = 1000;

}  // namespace

// --- fonts and colours (window_style) ----------------------------------------

void OmbrelVMInstallerApp::ensureCjkFont() { style::ensureCjkFont(); }
QFont OmbrelVMInstallerApp::uiFont(double points, int weight) { return style::uiFont(points, weight); }
QFont OmbrelVMInstallerApp::logFont() { return style::logFont(); }
QColor OmbrelVMInstallerApp::systemGreen() { return style::systemGreen(); }
QColor OmbrelVMInstallerApp::systemOrange() { return style::systemOrange(); }
QColor OmbrelVMInstallerApp::secondaryLabelColor() { return style::secondaryLabelColor(); }
QColor OmbrelVMInstallerApp::primaryLabelColor() { return style::primaryLabelColor(); }

bool OmbrelVMInstallerApp::loadQtTranslations() {
  static int loaded = -1;
  if (loaded >= 0) return loaded == 1;
  if (!QCoreApplication::instance()) return false;
  auto* translator = new QTranslator(QCoreApplication::instance());
  // A deployed macOS bundle carries its own copy (Contents/Resources/translations)
  // and has no Qt prefix; a build tree or a system Qt has only the prefix.
  const QString name = QStringLiteral("qtbase_zh_CN");
  const QString inBundle =
      QCoreApplication::applicationDirPath() + QStringLiteral("/../Resources/translations");
  loaded = (translator->load(name, inBundle) ||
            translator->load(name, QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
               ? 1
               : 0;
  if (loaded) {
    QCoreApplication::installTranslator(translator);
  } else {
    delete translator;
  }
  return loaded == 1;
}

// --- construction ------------------------------------------------------------

OmbrelVMInstallerApp::OmbrelVMInstallerApp(InstallerConfig cfg, QObject* parent)
    : QObject(parent),
      core_(std::make_shared<InstallerCore>(std::move(cfg))),
      relay_(std::make_shared<Relay>()) {
  relay_->app = this;
  const bool chineseFont = style::ensureCjkFont();
  loadQtTranslations();
  style::installApplicationHooks();

  controller_ = new InstallController(core_, this);
  alerts_ = new AlertQueue([this] { return window_.data(); },
                           [this]() -> QWidget* { return startButton()->isEnabled() ? startButton() : nullptr; },
                           this);
  connect(alerts_, &AlertQueue::shown, this, &OmbrelVMInstallerApp::alertShown);

  // Only the top of the window is built before its first frame; the rows
  // below it follow right after (buildRest).
  header_ = new HeaderArea;
  cltBanner_ = new CltBanner;
  for (QWidget* w : std::initializer_list<QWidget*>{header_, cltBanner_}) ownedControls_.emplace_back(w);
  if (!chineseFont) {
    appendLog(texts::kNoChineseFont);
  }
  connect(cltButton(), &QPushButton::clicked, this, [this] { onInstallCLT(); });

  connect(controller_, &InstallController::environmentProbed, this, [this] { applyEnvironment(); });
  connect(controller_, &InstallController::toolsProbed, this, [this](bool ready) {
    if (ready) cltTick();
  });
  connect(controller_, &InstallController::stateChanged, this, &OmbrelVMInstallerApp::installStateChanged);
  connect(controller_, &InstallController::logLine, this, &OmbrelVMInstallerApp::appendLogNow);
  // A new stage is busy until its download reports bytes.
  connect(controller_, &InstallController::stageEntered, this, [this] { row()->showBusy(); });
  connect(controller_, &InstallController::bytes, this,
          [this](qint64 received, qint64 expected) { showDownloadProgress(received, expected); });
  connect(controller_, &InstallController::succeeded, this, &OmbrelVMInstallerApp::installSucceeded);
  connect(controller_, &InstallController::failed, this, &OmbrelVMInstallerApp::installFailed);
  connect(controller_, &InstallController::cancelled, this, &OmbrelVMInstallerApp::installCancelled);
  connect(controller_, &InstallController::toolsInstallerStarted, this, [this](bool started) {
    appendLog(started ? texts::kToolsInstallerStarted : texts::kToolsInstallerMissing);
  });

  openApplication = [](const std::string& path) -> std::optional<std::string> {
    if (QDesktopServices::openUrl(QUrl::fromLocalFile(q(path)))) return std::nullopt;
    return texts::kCannotOpenApp + path;
  };
  revealFile = [](const std::string& path, std::function<void(RevealOutcome)> done) {
    revealInFileBrowser(q(path), std::move(done));
  };
  askSavePath = [this](const std::string& proposedName,
                       std::function<void(std::optional<std::string>)> done) {
    defaultAskSavePath(proposedName, std::move(done));
  };
  terminate = [] { QCoreApplication::quit(); };
}

OmbrelVMInstallerApp::~OmbrelVMInstallerApp() {
  controller_->shutdown();
  qApp->removeEventFilter(this);
  // Focus moves while the window is torn down: nothing here follows it.
  QObject::disconnect(qApp, nullptr, this, nullptr);
  if (cltTimer_) cltTimer_->stop();
  delete alerts_;
  alerts_ = nullptr;
  delete window_.data();
  for (auto& w : ownedControls_) {
    if (w && !w->parent()) delete w.data();
  }
}

QPlainTextEdit* OmbrelVMInstallerApp::logView() const { return logArea(); }
QScrollArea* OmbrelVMInstallerApp::lowerPane() const { return pane(); }

InstallRow* OmbrelVMInstallerApp::row() const {
  const_cast<OmbrelVMInstallerApp*>(this)->buildRest();
  return installRow_;
}
LogArea* OmbrelVMInstallerApp::logArea() const {
  const_cast<OmbrelVMInstallerApp*>(this)->buildRest();
  return logView_;
}
LowerPane* OmbrelVMInstallerApp::pane() const {
  const_cast<OmbrelVMInstallerApp*>(this)->buildRest();
  return lowerPane_;
}

// --- launch ------------------------------------------------------------------

void OmbrelVMInstallerApp::applicationDidFinishLaunching() {
  buildMenu();
  buildWindow();
  window_->raise();
  window_->activateWindow();
  // The probes run right after the first frame is on screen; a window that is
  // never exposed (started minimised) gets them after a short while anyway.
  QTimer::singleShot(kProbeFallbackMs, this, [this] { runLaunchProbes(); });
}

void OmbrelVMInstallerApp::buildRest() {
  if (installRow_) return;
  installRow_ = new InstallRow;
  logView_ = new LogArea;
  lowerPane_ = new LowerPane;
  for (QWidget* w : std::initializer_list<QWidget*>{installRow_, logView_, lowerPane_}) ownedControls_.emplace_back(w);
  connect(installRow_->startButton(), &QPushButton::clicked, this, [this] { onStartInstall(); });
  connect(installRow_->cancelButton(), &QPushButton::clicked, this, [this] { onCancelInstall(); });
  connect(lowerPane_->applyButton(), &QPushButton::clicked, this, [this] { onApplySkills(); });
  connect(lowerPane_->openBaseButton(), &QPushButton::clicked, this, [this] { onOpenBaseApp(); });
  connect(lowerPane_->exportButton(), &QPushButton::clicked, this, [this] { onExportDiagnostics(); });
  if (content_) placeRest();
}

void OmbrelVMInstallerApp::placeRest() {
  auto* root = static_cast<QVBoxLayout*>(content_->layout());
  // Below the banner, above the closing stretch, in their order.
  const int at = root->indexOf(cltBanner_) + 1;
  root->insertWidget(at, installRow_);
  root->insertWidget(at + 1, logView_, 0, Qt::AlignLeft);
  root->insertWidget(at + 2, lowerPane_, 1, Qt::AlignLeft);
  // Shown now, not on a later turn of the event loop: the fit that follows
  // measures them. The pane is measured once shown (not before the window's
  // first frame).
  installRow_->setVisible(true);
  logView_->setVisible(true);
  lowerPane_->setVisible(false);
  fixTabOrder();
}

void OmbrelVMInstallerApp::showLowerPane() {
  buildRest();
  if (!lowerPane_->isHidden()) return;
  lowerPane_->fitToFont();
  lowerPane_->setVisible(true);
  fixTabOrder();
  fitContent();
}

void OmbrelVMInstallerApp::runLaunchProbes() {
  showLowerPane();
  if (launchProbesScheduled_ && controller_->state() != InstallController::State::Probing) return;
  if (controller_->probeRunning()) return;
  launchProbesScheduled_ = true;
  controller_->probeEnvironment();
}

void OmbrelVMInstallerApp::buildMenu() {
  if (menuBar_) return;
  menuBar_ = new QMenuBar;
  ownedControls_.emplace_back(menuBar_);
  QMenu* menu = menuBar_->addMenu(q(texts::kMenuTitle));
  quitAction_ = menu->addAction(q(texts::kQuitTitle));
  QList<QKeySequence> keys = QKeySequence::keyBindings(QKeySequence::Quit);
  const QKeySequence ctrlQ(Qt::CTRL | Qt::Key_Q);
  if (!keys.contains(ctrlQ)) keys.append(ctrlQ);
  quitAction_->setShortcuts(keys);
  quitAction_->setShortcutContext(Qt::ApplicationShortcut);
  quitAction_->setMenuRole(QAction::QuitRole);
  connect(quitAction_, &QAction::triggered, this, [this] { terminate(); });
}

void OmbrelVMInstallerApp::buildWindow() {
  if (window_) return;
  auto* w = new QMainWindow;
  window_ = w;
  w->setObjectName(QStringLiteral("mainWindow"));
  w->setWindowTitle(q(texts::kWindowTitle));
  w->setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                    Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint);
  w->installEventFilter(this);
  if (menuBar_) {
    w->setMenuBar(menuBar_);
    // Keeps Ctrl+Q working where the menu bar is not part of the window.
    w->addAction(quitAction_);
  }

  content_ = new QWidget;
  content_->setObjectName(QStringLiteral("contentView"));
  content_->setFixedSize(metrics::kContentOuterWidth, metrics::kContentHeight);
  auto* root = new QVBoxLayout(content_);
  root->setObjectName(QStringLiteral("rootStack"));
  root->setSpacing(metrics::kRootSpacing);
  root->setContentsMargins(metrics::kSideInset, metrics::kTopInset, metrics::kSideInset, metrics::kTopInset);
  root->addWidget(header_);
  root->addWidget(cltBanner_, 0, Qt::AlignLeft);
  // Takes the room of the rows below while they wait for the first frame, so
  // nothing above them moves when they appear. The first frame is the
  // header alone, at once (the empty area is drawn as window).
  root->addStretch(0);
  if (installRow_) placeRest();

  // Where even the rows above the pane do not fit (a large font, a small or
  // scaled screen), the whole content scrolls instead of rows being squeezed.
  scroll_ = new QScrollArea;
  scroll_->setObjectName(QStringLiteral("contentScroll"));
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setWidgetResizable(false);
  scroll_->setFocusPolicy(Qt::NoFocus);
  scroll_->setAccessibleName(q(texts::kWindowTitle));
  scroll_->viewport()->setAutoFillBackground(false);
  scroll_->setWidget(content_);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setFixedSize(content_->size());
  w->setCentralWidget(scroll_);
  qApp->installEventFilter(this);
  // A control that takes the keyboard is brought into view.
  connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
    if (now && window_ && now->window() == window_.data()) scrollIntoView(now);
  });
  // Not resizable: the window is exactly its content (plus an in-window menu bar).
  w->layout()->setSizeConstraint(QLayout::SetFixedSize);
  installReturnShortcut();
  fixTabOrder();
  placeWindow();
  fitContent();
  w->show();
  // Expose events arrive on the window's own surface.
  if (QWindow* handle = w->windowHandle()) handle->installEventFilter(this);
}

void OmbrelVMInstallerApp::installReturnShortcut() {
  // Return presses the default button wherever the focus is, as on macOS.
  for (int key : {int(Qt::Key_Return), int(Qt::Key_Enter)}) {
    auto* sc = new QShortcut(QKeySequence(key), window_);
    sc->setContext(Qt::WindowShortcut);
    connect(sc, &QShortcut::activated, this, [this] {
      // Under an alert, Return belongs to the alert.
      if (!alerts_->current() && startButton()->isEnabled()) startButton()->click();
    });
  }
}

void OmbrelVMInstallerApp::placeWindow() {
  window_->adjustSize();
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect frame = window_->frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    window_->move(frame.topLeft());
  }
}

int OmbrelVMInstallerApp::pinAbovePane() {
  auto* root = content_->layout();
  // Heights for width are cached per item; a text or font that changed since
  // must be measured afresh.
  for (QWidget* area : std::initializer_list<QWidget*>{header_, cltBanner_, installRow_}) {
    if (!area) continue;
    for (QLabel* l : area->findChildren<QLabel*>()) l->updateGeometry();
    area->layout()->invalidate();
  }
  root->invalidate();
  const QMargins m = root->contentsMargins();
  int h = m.top() + m.bottom();
  for (int i = 0; i < root->count(); ++i) {
    QLayoutItem* item = root->itemAt(i);
    if ((lowerPane_ && item->widget() == lowerPane_) || item->isEmpty()) continue;
    // Asked of the widget itself: the layout item's answer is cached and
    // bounded by the minimum set here the last time.
    QWidget* w = item->widget();
    const int needed = !w ? item->sizeHint().height()
                       : w->minimumHeight() == w->maximumHeight() ? w->maximumHeight()
                       : w->hasHeightForWidth() ? w->heightForWidth(metrics::kContentWidth)
                                                : std::max(w->sizeHint().height(), w->minimumSizeHint().height());
    // Never squeezed: where room is short, the lower pane gives it.
    if (w && w->minimumHeight() != needed) w->setMinimumHeight(needed);
    h += needed + root->spacing();
  }
  return h;
}

void OmbrelVMInstallerApp::fitContent() {
  if (!content_ || !window_ || !scroll_) return;
  const QScreen* screen = window_->screen() ? window_->screen() : QGuiApplication::primaryScreen();
  const QRect avail = screen ? screen->availableGeometry() : QRect(0, 0, 100000, 100000);
  // What the title bar, the frame and an in-window menu bar take besides the content.
  const QRect frame = window_->frameGeometry();
  const int limitW = avail.width() - std::max(0, frame.width() - scroll_->width());
  const int limitH = avail.height() - std::max(0, frame.height() - scroll_->height());

  // Width: 640 wherever the screen has it; narrower, the side insets give;
  // narrower still, the content scrolls sideways.
  const int width = std::clamp(limitW, metrics::kContentWidth, metrics::kContentOuterWidth);
  if (width != content_->width()) {
    const int inset = (width - metrics::kContentWidth) / 2;
    content_->layout()->setContentsMargins(inset, metrics::kTopInset, width - metrics::kContentWidth - inset,
                                           metrics::kTopInset);
  }

  // Before the first frame only the header is there; the rows below join
  // right after, the pane measured once shown, and the fit is made again.
  if (logView_) logView_->setFixedHeight(metrics::kLogHeight);
  const bool paneShown = lowerPane_ && !lowerPane_->isHidden();
  const int body = paneShown ? lowerPane_->bodyHeight() : 0;
  const int paneFloor = paneShown ? std::min(body, 3 * lowerPane_->fontMetrics().lineSpacing() + 12) : 0;
  if (lowerPane_) {
    // The body is never squeezed below what its text needs: the pane scrolls.
    lowerPane_->widget()->setMinimumHeight(body);
    lowerPane_->setMinimumHeight(paneFloor);
    lowerPane_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  }
  int above = pinAbovePane();
  int height = std::max(metrics::kContentHeight, above + body);
  if (height > limitH) {
    // The window takes the screen's height and the lower pane scrolls; where
    // the top leaves the pane too little, the log gives up lines first.
    const int logFloor = logView_ ? 3 * logView_->fontMetrics().lineSpacing() + 12 : metrics::kLogHeight;
    const int shrink = std::clamp(above + paneFloor - limitH, 0, metrics::kLogHeight - logFloor);
    if (above + paneFloor - shrink <= limitH) {
      if (logView_) logView_->setFixedHeight(metrics::kLogHeight - shrink);
      height = limitH;
    } else {
      // Not even that: every row keeps its size, the pane shows its whole
      // body, and the content scrolls as one inside the window.
      height = above + body;
      if (lowerPane_) {
        lowerPane_->setMinimumHeight(body);
        lowerPane_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
      }
    }
  }
  content_->setFixedSize(width, height);
  content_->layout()->activate();

  // The viewport: the content's size where the screen has room, else the
  // room there is (with the scroll bars the other direction then needs).
  const int bar = scroll_->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, scroll_);
  bool needV = height > limitH;
  const bool needH = width + (needV ? bar : 0) > limitW;
  needV = needV || height + (needH ? bar : 0) > limitH;
  const QSize view(std::min(width + (needV ? bar : 0), limitW), std::min(height + (needH ? bar : 0), limitH));
  scroll_->setHorizontalScrollBarPolicy(needH ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
  scroll_->setVerticalScrollBarPolicy(needV ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
  if (view != scroll_->size()) {
    scroll_->setFixedSize(view);
    window_->adjustSize();
  }
  if (screen) {
    // Keep the window on the screen.
    QRect placed = window_->frameGeometry();
    if (placed.bottom() > avail.bottom()) placed.moveBottom(avail.bottom());
    if (placed.top() < avail.top()) placed.moveTop(avail.top());
    if (placed.right() > avail.right()) placed.moveRight(avail.right());
    if (placed.left() < avail.left()) placed.moveLeft(avail.left());
    if (placed.topLeft() != window_->frameGeometry().topLeft()) window_->move(placed.topLeft());
  }
}

void OmbrelVMInstallerApp::scrollIntoView(QWidget* w) {
  if (!w || !content_ || !content_->isAncestorOf(w)) return;
  // The whole control, not its text cursor (which is what Qt's own
  // ensureWidgetVisible shows for a text view); larger than the room, its
  // top left.
  auto axis = [](int start, int length, int view, int& centre, int& margin) {
    if (length >= view) {
      centre = start + view / 2;
      margin = view / 2;
    } else {
      centre = start + length / 2;
      margin = (length + 1) / 2 + std::min(4, (view - length) / 2);
    }
  };
  auto show = [w, axis](QScrollArea* area) {
    const QRect r(w->mapTo(area->widget(), QPoint(0, 0)), w->size());
    int x = 0, y = 0, mx = 0, my = 0;
    axis(r.left(), r.width(), area->viewport()->width(), x, mx);
    axis(r.top(), r.height(), area->viewport()->height(), y, my);
    area->ensureVisible(x, y, mx, my);
  };
  if (lowerPane_ && lowerPane_->widget()->isAncestorOf(w)) show(lowerPane_);
  show(scroll_);
}

void OmbrelVMInstallerApp::fixTabOrder() {
  if (!window_ || !installRow_) return;
  std::vector<QWidget*> chain{cltButton(), installBaseCheck(), startButton(), cancelButton(), logView_};
  for (const auto& sc : skillCheckboxes()) chain.push_back(sc.button);
  chain.insert(chain.end(), {applySkillsButton(), openBaseButton(), exportDiagButton()});
  for (size_t i = 1; i < chain.size(); ++i) QWidget::setTabOrder(chain[i - 1], chain[i]);
}

bool OmbrelVMInstallerApp::eventFilter(QObject* watched, QEvent* event) {
  const QEvent::Type type = event->type();
  if ((type == QEvent::KeyPress || type == QEvent::MouseButtonPress) && watched->isWidgetType() && window_ &&
      static_cast<QWidget*>(watched)->window() == window_.data()) {
    ++userInputs_;
    return QObject::eventFilter(watched, event);
  }
  // Type first: during the window's destruction QPointer::data() must not be
  // touched (the object is no longer a QMainWindow by then).
  if (type == QEvent::Close && watched == window_.data()) {
    // Closing the window ends the program, also while an install runs or an
    // alert is open. (Seen twice while an alert's filter is up: end once.)
    // Whatever a worker still answers is dropped.
    closed_ = true;
    controller_->shutdown();
    if (!terminatePending_) {
      terminatePending_ = true;
      QTimer::singleShot(0, this, [this] {
        terminatePending_ = false;
        terminate();
      });
    }
    return QObject::eventFilter(watched, event);
  }
  if (type == QEvent::Expose && !launchProbesScheduled_ && window_ &&
      watched == window_->windowHandle() && window_->windowHandle()->isExposed()) {
    // The window paints while handling this event; the probes follow at once,
    // and the fit is checked again now that the frame's size is known.
    launchProbesScheduled_ = true;
    QMetaObject::invokeMethod(this, [this] {
      showLowerPane();
      controller_->probeEnvironment();
      fitContent();
    }, Qt::QueuedConnection);
    return QObject::eventFilter(watched, event);
  }
  return QObject::eventFilter(watched, event);
}

// --- log and alerts ----------------------------------------------------------

void OmbrelVMInstallerApp::postToMain(const std::shared_ptr<Relay>& relay,
                                      std::function<void(OmbrelVMInstallerApp&)> fn) {
  QCoreApplication* qapp = QCoreApplication::instance();
  if (!qapp) return;
  QMetaObject::invokeMethod(
      qapp,
      [relay, fn = std::move(fn)] {
        if (OmbrelVMInstallerApp* app = relay->app.data()) fn(*app);
      },
      Qt::QueuedConnection);
}

void OmbrelVMInstallerApp::appendLog(const std::string& text) {
  QString line = QString::fromStdString(displayText(text));
  postToMain(relay_, [line](OmbrelVMInstallerApp& app) { app.appendLogNow(line); });
}

void OmbrelVMInstallerApp::appendLogNow(const QString& line) { logArea()->appendLine(line); }

void OmbrelVMInstallerApp::announce(const QString& text) {
  // The progress bar's name carries how the install ended; assistive tools
  // are told it changed and read it out.
  row()->setOutcomeName(text);
  emit announced(text);
}

QString OmbrelVMInstallerApp::logText() const { return logArea()->toPlainText(); }

void OmbrelVMInstallerApp::showAlert(const QString& message, const QString& informative,
                                     AlertQueue::Kind kind, QWidget* returnTo, AlertQueue::Action action) {
  alerts_->show(message, informative, kind, returnTo, std::move(action));
}

QWidget* OmbrelVMInstallerApp::actionOrigin(QPushButton* button) const {
  QWidget* now = QApplication::focusWidget();
  return now && window_ && now->window() == window_.data() ? now : button;
}

void OmbrelVMInstallerApp::setActionEnabled(QPushButton* button, bool enabled, QWidget* origin) {
  if (!enabled) {
    // Recorded before the button is disabled (disabling moves the focus on).
    if (button->hasFocus() || origin == button) focusReturns_.push_back({button, userInputs_});
    button->setEnabled(false);
    return;
  }
  button->setEnabled(true);
  for (auto it = focusReturns_.begin(); it != focusReturns_.end(); ++it) {
    if (it->button.data() != button) continue;
    // Only where the focus went without the user (Qt moved it on, a panel
    // closed): a key pressed or a click in the window since then wins.
    if (it->inputs == userInputs_ || QApplication::focusWidget() == nullptr) button->setFocus(Qt::OtherFocusReason);
    focusReturns_.erase(it);
    break;
  }
}

// --- environment banner and command-line tools ------------------------------

void OmbrelVMInstallerApp::refreshEnvironmentState() { controller_->probeEnvironment(); }

void OmbrelVMInstallerApp::applyEnvironment() {
  if (closed_) return;
  probedEnvironment_ = true;
  const EnvironmentAnswer& env = controller_->environment();
  if (env.toolsReady) {
    cltBanner_->showMissing(false);
    stopCltTimer();
  } else {
    cltBanner_->showMissing(true);
    // The next thing to do is the banner's button: it has the keyboard
    // until the start button can be pressed.
    if (!startFocusGiven_ && !bannerFocusGiven_ && window_) {
      bannerFocusGiven_ = true;
      if (keyboardUntouched()) cltButton()->setFocus(Qt::OtherFocusReason);
    }
  }
  const std::string basePart =
      env.base ? texts::kBaseInstalled + env.base->version
               : texts::kBaseMissingBefore + InstallerConstants::baseAppVersion() + texts::kBaseMissingAfter;
  header_->showEnvironment(env.toolsReady, q(basePart));
  applyStartButtonRule();
  fitContent();
}

// The probes answer late on a busy machine: where the user has already put
// the keyboard, it stays (a Space meant for that control must not start an
// install).
bool OmbrelVMInstallerApp::keyboardUntouched() const {
  return userInputs_ == 0 || QApplication::focusWidget() == nullptr;
}

void OmbrelVMInstallerApp::applyStartButtonRule() { setStartEnabled(controller_->canStart()); }

void OmbrelVMInstallerApp::setStartEnabled(bool enabled) {
  setActionEnabled(startButton(), enabled);
  // The first time it can be pressed, the start button takes the focus.
  if (enabled && !startFocusGiven_ && window_) {
    startFocusGiven_ = true;
    if (keyboardUntouched()) startButton()->setFocus(Qt::OtherFocusReason);
  }
  // "Ready" only once it is: the probes have answered and start can be pressed.
  if (enabled && !readyLogged_) {
    readyLogged_ = true;
    appendLogNow(q(texts::kLogFirstLine));
  }
}

void OmbrelVMInstallerApp::stopCltTimer() {
  if (cltTimer_) {
    cltTimer_->stop();
    cltTimer_->deleteLater();
  }
  cltTimer_ = nullptr;
}

void OmbrelVMInstallerApp::onInstallCLT() {
  controller_->startToolsInstaller();
  stopCltTimer();
  auto* timer = new QTimer(this);
  timer->setObjectName(QStringLiteral("cltTimer"));
  timer->setInterval(3000);
  timer->setSingleShot(false);
  QPointer<OmbrelVMInstallerApp> self(this);
  connect(timer, &QTimer::timeout, timer, [self] {
    if (self) self->controller_->probeTools();
  });
  timer->start();
  cltTimer_ = timer;
}

void OmbrelVMInstallerApp::cltTick() {
  // Seen ready once: no further ticks, whatever the refresh's own probe says.
  if (!cltTimer_ || closed_) return;
  stopCltTimer();
  appendLog(texts::kToolsArrived);
  refreshEnvironmentState();
}

// --- install -----------------------------------------------------------------

void OmbrelVMInstallerApp::showDownloadProgress(std::int64_t received, std::int64_t expected) {
  if (!isInstalling()) return;
  row()->showBytes(received, expected);
}

void OmbrelVMInstallerApp::onStartInstall() {
  if (isInstalling()) return;
  // A cancelled download is not resumed: said before it starts over.
  if (downloadCancelled_) {
    downloadCancelled_ = false;
    appendLogNow(q(texts::kRestartedDownload));
  }
  installOrigin_ = actionOrigin(startButton());
  const bool fromStart = startButton()->hasFocus();
  if (!controller_->start(installBaseCheck()->isChecked())) return;
  // The keyboard moves to the cancel button beside it, not into the log.
  if (fromStart) cancelButton()->setFocus(Qt::OtherFocusReason);
}

void OmbrelVMInstallerApp::returnInstallFocus() {
  if (!installFocusPending_) return;
  installFocusPending_ = false;
  QWidget* back = installOrigin_.data();
  if (!back || !back->isEnabled() || !back->isVisible()) back = startButton()->isEnabled() ? startButton() : nullptr;
  if (back) back->setFocus(Qt::OtherFocusReason);
}

void OmbrelVMInstallerApp::onCancelInstall() { controller_->cancel(); }

void OmbrelVMInstallerApp::installStateChanged(InstallController::State state) {
  using State = InstallController::State;
  switch (state) {
    case State::Installing:
      installFocusPending_ = false;
      row()->setOutcomeName(QString());
      row()->setCancelShown(true);
      startButton()->setEnabled(false);
      row()->showBusy();
      fixTabOrder();
      break;
    case State::Cancelling:
      downloadCancelled_ = !row()->isBusy() && progressBar()->value() > 0 &&
                           progressBar()->value() < progressBar()->maximum();
      installFocusPending_ = cancelButton()->hasFocus();
      // Disabling a focused button hands the keyboard to the next control
      // (the log); the bar holds it while the cancel runs, the start button
      // takes it once it can.
      if (installFocusPending_) progressBar()->setFocus(Qt::OtherFocusReason);
      cancelButton()->setEnabled(false);
      break;
    case State::Probing:
    case State::Ready:
    case State::Done:
    case State::Failed: {
      // The keyboard on the cancel button goes back to where the install
      // was started once the start button is enabled again.
      if (state != State::Probing) {
        installFocusPending_ = installFocusPending_ || cancelButton()->hasFocus() || progressBar()->hasFocus() ||
                               QApplication::focusWidget() == nullptr;
        // Straight to the start button: hiding the focused cancel button
        // would hand the keyboard to the log first.
        if (cancelButton()->hasFocus() || progressBar()->hasFocus()) {
          applyStartButtonRule();
          if (startButton()->isEnabled()) startButton()->setFocus(Qt::OtherFocusReason);
        }
      }
      cancelButton()->setEnabled(true);
      row()->setCancelShown(false);
      row()->showStill(state == State::Done);
      break;
    }
  }
}

void OmbrelVMInstallerApp::installSucceeded(const InstallOutcome& outcome) {
  if (closed_) return;
  lastOutcome_ = outcome;
  renderPostInstall(*lastOutcome_);
  refreshEnvironmentState();
  applyStartButtonRule();
  returnInstallFocus();
  announce(q(texts::kInstallDone) + q(outcome.version));
}

void OmbrelVMInstallerApp::installFailed(const QString& rawDescription) {
  if (closed_) return;
  // A tool's line ending (CR LF included) would break the alert's one blank line.
  const QString description = rawDescription.trimmed();
  appendLog(texts::kInstallAborted + description.toStdString());
  // Enabled first, so the focus it gets back is what the alert returns to.
  applyStartButtonRule();
  returnInstallFocus();
  announce(q(texts::kInstallFailedSpoken) + description);
  // Said once: a failure whose sentence already points to the export needs no second pointer.
  const QString help = description.contains(q(texts::kExportTitle)) ? QString()
                                                                     : QStringLiteral("\n\n") + q(texts::kFailureHelp);
  showAlert(q(texts::kInstallFailedTitle), description + help,
            AlertQueue::Kind::Critical, installOrigin_.data());
}

void OmbrelVMInstallerApp::installCancelled() {
  if (closed_) return;
  appendLog(texts::kCancelled);
  applyStartButtonRule();
  returnInstallFocus();
  announce(q(texts::kInstallCancelledSpoken));
}

void OmbrelVMInstallerApp::renderPostInstall(const InstallOutcome& outcome) {
  const LowerPane::Rendered r = pane()->renderSkills(outcome.skills);
  const bool hasBase = (outcome.baseAppPath && !outcome.baseAppPath->empty()) ||
                       detectBaseApp(core_->config()).has_value();
  openBaseButton()->setEnabled(hasBase);
  renderChecklist(outcome.checklist);
  fixTabOrder();
  fitContent();
  if (r.hadFocus) {
    QWidget* next = r.focusNext;
    if (!next) next = startButton()->isEnabled() ? startButton() : exportDiagButton();
    next->setFocus(Qt::OtherFocusReason);
    pane()->ensureWidgetVisible(next);
  }
}

void OmbrelVMInstallerApp::renderChecklist(const std::vector<ChecklistItem>& items) {
  pane()->renderChecklist(items);
  fitContent();
}

// --- post-install actions -----------------------------------------------------

void OmbrelVMInstallerApp::onApplySkills() {
  QPointer<QWidget> origin = actionOrigin(applySkillsButton());
  const std::vector<std::string> hosts = pane()->checkedHosts();
  if (hosts.empty()) {
    showAlert(q(texts::kNoHostTitle), q(texts::kNoHostText),
              AlertQueue::Kind::Warning, origin);
    return;
  }
  setActionEnabled(applySkillsButton(), false, origin);
  std::string joined;
  for (size_t i = 0; i < hosts.size(); ++i) joined += (i ? ", " : "") + hosts[i];
  appendLog(texts::kWritingSkills + joined);

  std::shared_ptr<InstallerCore> core = core_;
  std::shared_ptr<Relay> relay = relay_;
  QThreadPool::globalInstance()->start([core, relay, hosts, origin] {
    try {
      std::vector<ChecklistItem> items = core->integrateSelectedHosts(hosts);
      postToMain(relay, [items, hosts](OmbrelVMInstallerApp& app) {
        app.appendLog(texts::kSkillsWritten);
        app.pane()->markWritten(hosts);
        app.renderChecklist(items);
        app.setActionEnabled(app.applySkillsButton(), true);
      });
    } catch (...) {
      const std::string description = userFacingMessage(std::current_exception());
      postToMain(relay, [description, origin](OmbrelVMInstallerApp& app) {
        app.appendLog(texts::kSkillsFailed + description);
        app.setActionEnabled(app.applySkillsButton(), true);
        app.showAlert(q(texts::kSkillsFailedTitle), q(description), AlertQueue::Kind::Critical, origin);
      });
    }
  });
}

void OmbrelVMInstallerApp::onOpenBaseApp() {
  QPointer<QWidget> origin = actionOrigin(openBaseButton());
  std::optional<std::string> path;
  if (lastOutcome_ && lastOutcome_->baseAppPath && !lastOutcome_->baseAppPath->empty()) {
    path = lastOutcome_->baseAppPath;
  } else if (auto base = detectBaseApp(core_->config())) {
    path = base->path;
  }
  if (!path) {
    showAlert(q(texts::kNoBaseTitle), q(texts::kNoBaseText), AlertQueue::Kind::Warning, origin);
    return;
  }
  std::optional<std::string> error;
  try {
    error = openApplication(*path);
  } catch (...) {
    error = userFacingMessage(std::current_exception());
  }
  if (error) {
    const std::string description = *error;
    postToMain(relay_, [description, origin](OmbrelVMInstallerApp& app) {
      app.showAlert(q(texts::kOpenFailedTitle), q(description), AlertQueue::Kind::Critical, origin);
    });
  }
}

void OmbrelVMInstallerApp::onExportDiagnostics() {
  QPointer<OmbrelVMInstallerApp> self(this);
  // The save panel takes the keyboard: what started the export is noted now.
  QPointer<QWidget> origin = actionOrigin(exportDiagButton());
  askSavePath(InstallerDiagnostics::defaultExportFilename(),
              [self, origin](std::optional<std::string> path) {
                if (!self) return;
                if (!path || path->empty()) {
                  // Cancelled: the keyboard goes back where it was.
                  if (origin && origin->isEnabled() && origin->isVisible()) origin->setFocus(Qt::OtherFocusReason);
                  return;
                }
                self->startExport(*path, origin);
              });
}

void OmbrelVMInstallerApp::startExport(const std::string& path, QPointer<QWidget> origin) {
  setActionEnabled(exportDiagButton(), false, origin);
  appendLog(texts::kExporting);
  std::shared_ptr<InstallerCore> core = core_;
  std::shared_ptr<Relay> relay = relay_;
  QThreadPool::globalInstance()->start([core, relay, path, origin] {
    try {
      DiagExportResult result = core->diagnostics.exportBundle(path, true);
      const QString fileManager = fileManagerName();
      postToMain(relay, [result, relay, fileManager, origin](OmbrelVMInstallerApp& app) {
        app.setActionEnabled(app.exportDiagButton(), true);
        app.appendLog(texts::kExportedLog + result.filename + texts::bytesSuffix(result.sizeBytes));
        QString info = q(texts::kExportedBundle) + q(result.url);
        if (result.usedFallback) info += q(texts::kExportedToCache);
        const QString file = q(result.url);
        // The alert says the file was shown only once the file manager said so.
        app.revealFile(result.url, [relay, info, file, fileManager, origin](RevealOutcome outcome) {
          postToMain(relay, [info, file, fileManager, origin, outcome](OmbrelVMInstallerApp& a) {
            a.showExported(info, file, fileManager, outcome, origin);
          });
        });
      });
    } catch (...) {
      const std::string description = userFacingMessage(std::current_exception());
      postToMain(relay, [description, origin](OmbrelVMInstallerApp& app) {
        app.setActionEnabled(app.exportDiagButton(), true);
        app.appendLog(texts::kExportFailed + description);
        app.showAlert(q(texts::kExportFailedTitle), q(description), AlertQueue::Kind::Critical, origin);
      });
    }
  });
}

void OmbrelVMInstallerApp::showExported(const QString& info, const QString& file, const QString& fileManager,
                                        RevealOutcome outcome, QPointer<QWidget> origin) {
  switch (outcome) {
    case RevealOutcome::Located:
      showAlert(q(texts::kExportedTitle), info + texts::exportLocated(fileManager), AlertQueue::Kind::Information,
                origin);
      return;
    case RevealOutcome::FolderOpened:
      showAlert(q(texts::kExportedTitle), info + texts::exportFolderOpened(QFileInfo(file).absolutePath()),
                AlertQueue::Kind::Information, origin);
      return;
    case RevealOutcome::NotShown:
      break;
  }
  // Nothing confirmed it: where the file is, and its path to copy.
  QPointer<OmbrelVMInstallerApp> self(this);
  showAlert(q(texts::kExportedTitle), info + texts::exportNotShown(fileManager, QFileInfo(file).absolutePath()),
            AlertQueue::Kind::Information, origin, {q(texts::kCopyPathTitle), [self, file] {
              if (QClipboard* clip = QGuiApplication::clipboard()) clip->setText(file);
              if (self) self->appendLogNow(q(texts::kPathCopied) + file);
            }});
}

void OmbrelVMInstallerApp::defaultAskSavePath(
    const std::string& proposedName, std::function<void(std::optional<std::string>)> done) {
  auto* dialog = new QFileDialog(window_, q(texts::kSavePanelTitle));
  dialog->setObjectName(QStringLiteral("exportSavePanel"));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowModality(Qt::WindowModal);
  dialog->setAcceptMode(QFileDialog::AcceptSave);
  dialog->setFileMode(QFileDialog::AnyFile);
  dialog->setNameFilter(q(texts::kZipFilter));
  dialog->setDefaultSuffix(QStringLiteral("zip"));
#ifndef __APPLE__
  dialog->setOption(QFileDialog::DontUseNativeDialog, true);
#endif
  dialog->setDirectory(q(core_->config().homeDir));
  dialog->selectFile(q(proposedName));
  if (auto* grid = qobject_cast<QGridLayout*>(dialog->layout())) {
    auto* message = new QLabel(q(texts::kSavePanelMessage), dialog);
    message->setWordWrap(true);
    grid->addWidget(message, grid->rowCount(), 0, 1, grid->columnCount());
  }
  auto once = std::make_shared<std::function<void(std::optional<std::string>)>>(std::move(done));
  connect(dialog, &QFileDialog::finished, dialog, [dialog, once](int result) {
    std::optional<std::string> chosen;
    const QStringList files = dialog->selectedFiles();
    if (result == QDialog::Accepted && !files.isEmpty() && !files.first().isEmpty()) {
      QString path = files.first();
      if (!path.endsWith(QStringLiteral(".zip"), Qt::CaseInsensitive)) path += QStringLiteral(".zip");
      chosen = path.toStdString();
    }
    if (*once) {
      auto fn = std::move(*once);
      *once = nullptr;
      fn(chosen);
    }
  });
  dialog->open();
}

}  // namespace ombrel
