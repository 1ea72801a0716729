#pragma once
// The application object of the graphical installer: owns the one
// InstallerCore for the whole run and puts the window's areas together.
// The areas live in their own rooms (header_area, install_row, log_area,
// lower_pane), the alerts in alert_queue, the install's states in
// install_controller. Only the main thread touches its fields and controls;
// appendLog is the one operation other threads may call.
#include <QColor>
#include <QFont>
#include <QMainWindow>
#include <QObject>
#include <QPointer>
#include <QProgressBar>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/install_controller.h"
#include "app/install_row.h"
#include "app/lower_pane.h"
#include "app/alert_queue.h"
#include "app/desktop_services.h"
#include "app/header_area.h"
#include "app/log_area.h"
#include "pipeline/installer_core.h"
#include "core/records.h"

class QAction;
class QCheckBox;
class QFrame;
class QLabel;
class QMenuBar;
class QMessageBox;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;
class QVBoxLayout;
class QWidget;

namespace ombrel {

class OmbrelVMInstallerApp : public QObject {
  Q_OBJECT
 public:
  explicit OmbrelVMInstallerApp(InstallerConfig cfg = InstallerConfig::compiledIn(),
                                QObject* parent = nullptr);
  ~OmbrelVMInstallerApp() override;

  // Launch: menu, window, then to the front; the first environment refresh
  // runs right after the window's first frame (the probes take a while).
  void applicationDidFinishLaunching();
  static bool applicationShouldTerminateAfterLastWindowClosed() { return true; }
  void buildMenu();
  void buildWindow();
  // True once the launch-time environment refresh has run.
  bool hasProbedEnvironment() const { return probedEnvironment_; }

  // Appends one line to the log, always through the main thread's queue.
  // Safe from any thread.
  void appendLog(const std::string& text);

  void refreshEnvironmentState();
  void onInstallCLT();
  void onStartInstall();
  void renderPostInstall(const InstallOutcome& outcome);
  void renderChecklist(const std::vector<ChecklistItem>& items);
  void onApplySkills();
  void onOpenBaseApp();
  void onExportDiagnostics();

  // The headless self-test; true when every case passed.
  static bool runSelfTests();

  // Makes sure the application font can draw Chinese (adds a CJK family as
  // fallback when the platform default lacks one). Needs a QApplication.
  static void ensureCjkFont();
  // Loads Qt's own Chinese texts (standard dialogs, context menus) once.
  // Answers whether they were found.
  static bool loadQtTranslations();
  // The system font at `points` macOS points (window_style.h).
  static QFont uiFont(double points, int weight = 400);
  static QFont logFont();
  // The badge colours (the platform's green and orange) and the label colours.
  static QColor systemGreen();
  static QColor systemOrange();
  static QColor secondaryLabelColor();
  static QColor primaryLabelColor();

  // --- the window's rooms, which the tests talk to ----------------------------
  HeaderArea* header() const { return header_; }
  CltBanner* banner() const { return cltBanner_; }
  // The rows below the header, built right after the first frame (or here,
  // when asked for first).
  InstallRow* installRow() const { return row(); }
  LogArea* logArea() const;
  LowerPane* pane() const;

  // --- fields ---------------------------------------------------------------
  InstallerCore& core() { return *core_; }
  InstallController& controller() const { return *controller_; }
  QMainWindow* window() const { return qobject_cast<QMainWindow*>(window_.data()); }
  QMenuBar* menuBar() const { return menuBar_; }
  QAction* quitAction() const { return quitAction_; }
  QLabel* statusBadge() const { return header_->badge(); }
  QFrame* cltBanner() const { return cltBanner_; }
  QLabel* cltLabel() const { return cltBanner_->label(); }
  QPushButton* cltButton() const { return cltBanner_->button(); }
  QTimer* cltTimer() const { return cltTimer_; }
  QCheckBox* installBaseCheck() const { return row()->installBaseCheck(); }
  QPushButton* startButton() const { return row()->startButton(); }
  // Beside the progress bar while an install runs; hidden otherwise.
  QPushButton* cancelButton() const { return row()->cancelButton(); }
  QProgressBar* progressBar() const { return row()->progressBar(); }
  QPlainTextEdit* logView() const;
  QWidget* skillBox() const { return pane()->skillBox(); }
  const std::vector<SkillCheckbox>& skillCheckboxes() const { return pane()->skillCheckboxes(); }
  QPushButton* applySkillsButton() const { return pane()->applyButton(); }
  QLabel* checklistLabel() const { return pane()->checklistLabel(); }
  QPushButton* openBaseButton() const { return pane()->openBaseButton(); }
  QPushButton* exportDiagButton() const { return pane()->exportButton(); }
  const std::optional<InstallOutcome>& lastOutcome() const { return lastOutcome_; }
  bool isInstalling() const { return controller_->isInstalling(); }

  QString logText() const;
  bool isProgressAnimating() const { return row()->isBusy(); }
  // The lower part of the window (skill list, buttons, checklist), scrolled
  // when it does not fit.
  QScrollArea* lowerPane() const;
  // The window's content, scrolled as a whole where even the rows above the
  // lower pane do not fit the screen.
  QScrollArea* contentScroll() const { return scroll_; }
  // Scrolls whatever holds `w` so that it is in view (the focus does this
  // by itself).
  void scrollIntoView(QWidget* w);
  // The alert on screen, if any; further alerts wait behind it.
  QMessageBox* currentAlert() const { return alerts_->current(); }
  size_t pendingAlerts() const { return alerts_->pending(); }

  // Download progress, main thread: bytes received against the expected
  // total (negative: unknown, the bar stays busy).
  void showDownloadProgress(std::int64_t received, std::int64_t expected);
  // Ends the running install (the cancel button's action).
  void onCancelInstall();

  // --- platform seams (tests replace them so nothing is launched) ----------
  // Opens the application bundle at `path`; answers an error description on
  // failure. May complete on any thread; its answer is handled on the main one.
  std::function<std::optional<std::string>(const std::string& path)> openApplication;
  // Shows the file at `path` in the file browser (selected where the platform
  // can, else its folder opened) and calls `done` on the main thread, soon,
  // with what the desktop confirmed.
  std::function<void(const std::string& path, std::function<void(RevealOutcome)> done)> revealFile;
  // Asks where to save the bundle (proposing `proposedName`) and calls `done`
  // on the main thread with the chosen path, or nothing when cancelled.
  std::function<void(const std::string& proposedName,
                     std::function<void(std::optional<std::string>)> done)>
      askSavePath;
  // Ends the program (the quit menu item, the window's close).
  std::function<void()> terminate;

 signals:
  // Every alert, as it is shown.
  void alertShown(const QString& message, const QString& informative);
  // What the window announces to assistive tools (success, failure, cancel).
  void announced(const QString& text);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Window parts, top to bottom.
  void placeWindow();
  void runLaunchProbes();
  void showLowerPane();
  // The rows below the header: built once, placed under the banner.
  void buildRest();
  void placeRest();
  InstallRow* row() const;
  // Gives the content the height the lower pane needs, from 640 x 680 up to
  // what the screen can show; beyond that the lower pane scrolls, and where
  // the rows above it do not fit either, the whole content does.
  void fitContent();
  // The root stack's height without the lower pane, at the content's width;
  // each row above the pane is held at least at its height.
  int pinAbovePane();
  void installReturnShortcut();
  void fixTabOrder();

  void appendLogNow(const QString& line);
  void showAlert(const QString& message, const QString& informative, AlertQueue::Kind kind,
                 QWidget* returnTo = nullptr, AlertQueue::Action action = {});
  // The export's alert: "shown" only where the desktop confirmed it.
  void showExported(const QString& info, const QString& file, const QString& fileManager, RevealOutcome outcome,
                    QPointer<QWidget> origin);
  // Disables or re-enables a button that runs an action; focus that Qt moved
  // away on disabling comes back when it is enabled again.
  // `origin`: the control that started the action; the focus comes back to
  // the button when it was the one, even where a panel took the focus.
  void setActionEnabled(QPushButton* button, bool enabled, QWidget* origin = nullptr);
  // What has the keyboard as an action starts: the focused control in the
  // window, else the action's own button.
  QWidget* actionOrigin(QPushButton* button) const;
  void returnInstallFocus();
  // Tells assistive tools (and the `announced` signal) how an install ended.
  void announce(const QString& text);
  void applyStartButtonRule();
  bool keyboardUntouched() const;
  void setStartEnabled(bool enabled);
  void applyEnvironment();
  void cltTick();
  void stopCltTimer();
  void installStateChanged(InstallController::State state);
  void installSucceeded(const InstallOutcome& outcome);
  void installFailed(const QString& description);
  void installCancelled();
  void startExport(const std::string& path, QPointer<QWidget> origin);
  void defaultAskSavePath(const std::string& proposedName,
                          std::function<void(std::optional<std::string>)> done);

  // Lives as long as any background work that may still post to the window;
  // `app` is only dereferenced on the main thread.
  struct Relay {
    QPointer<OmbrelVMInstallerApp> app;
  };
  // Runs `fn` on the main thread with the application object, if it is still there.
  static void postToMain(const std::shared_ptr<Relay>& relay,
                         std::function<void(OmbrelVMInstallerApp&)> fn);

  std::shared_ptr<InstallerCore> core_;  // shared with running work items
  std::shared_ptr<Relay> relay_;
  InstallController* controller_;
  AlertQueue* alerts_;
  // The QMainWindow, held as a QWidget: events that arrive while it is being
  // destroyed compare against it without a downcast.
  QPointer<QWidget> window_;
  QMenuBar* menuBar_ = nullptr;
  QAction* quitAction_ = nullptr;
  HeaderArea* header_;
  CltBanner* cltBanner_;
  QPointer<QTimer> cltTimer_;
  // Built right after the window's first frame (or when first asked for).
  InstallRow* installRow_ = nullptr;
  LogArea* logView_ = nullptr;
  LowerPane* lowerPane_ = nullptr;
  QWidget* content_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  std::optional<InstallOutcome> lastOutcome_;
  bool probedEnvironment_ = false;
  bool launchProbesScheduled_ = false;
  bool startFocusGiven_ = false;
  bool bannerFocusGiven_ = false;
  bool readyLogged_ = false;
  bool downloadCancelled_ = false;
  bool terminatePending_ = false;
  bool closed_ = false;

  // Per disabled action button whose focus comes back: the count of user
  // inputs in the window when it was disabled.
  struct FocusReturn {
    QPointer<QPushButton> button;
    std::uint64_t inputs;
  };
  std::vector<FocusReturn> focusReturns_;
  std::uint64_t userInputs_ = 0;
  QPointer<QWidget> installOrigin_;
  bool installFocusPending_ = false;

  // Areas not yet placed in the window are owned here.
  std::vector<QPointer<QWidget>> ownedControls_;
};

}  // namespace ombrel
