#pragma once
// Shared pieces of the window suites: a rooted test configuration with small
// fake tools, a base-application bundle, a stand-in installed core, alert
// capture and window grabs.
#include <QCheckBox>
#include <QCoreApplication>
#include <QDir>
#include <QLabel>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QSignalSpy>
#include <QString>
#include <QStringList>
#include <QTest>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/installer_app.h"
#include "app/window_style.h"
#include "support/test_env.h"

namespace ombrel::guitest {

inline QString qs(const std::string& s) { return QString::fromStdString(s); }

// A temporary machine: home, temp, Applications and a tools folder.
struct Machine {
  test::TempDir root{"gui"};
  InstallerConfig cfg;
  std::string toolsDir;
  std::string cltFlag;  // the fake command-line-tools probe succeeds while this exists

  explicit Machine(bool toolsReady = true) {
    cfg = test::rootedConfig(root.path());
    toolsDir = root.sub("tools");
    test::makeDirs(toolsDir);
    cltFlag = root.sub("clt-installed");
    test::writeFile(toolsDir + "/clt-probe", "#!/bin/sh\ntest -e '" + cltFlag + "'\n", 0755);
    cfg.cltProbe = toolsDir + "/clt-probe";
    cfg.cltProbeArgs = {};
    // The system's installer for the tools: a stand-in that says it was started.
    test::writeFile(toolsDir + "/clt-installer", "#!/bin/sh\necho started >> '" + cltInstalledMarker() + "'\n", 0755);
    cfg.cltInstaller = toolsDir + "/clt-installer";
    cfg.cltInstallerArgs.clear();
    cfg.python3 = "/usr/bin/python3";
    // Nothing here may reach a real network.
    cfg.apiBase = "https://dist.ombrel.test";
    cfg.connectTo = {"dist.ombrel.test:443:127.0.0.1:9"};
    cfg.caFile.clear();
    cfg.dataTimeoutSeconds = 5;
    cfg.transferTimeoutSeconds = 20;
    setToolsReady(toolsReady);
  }

  void setToolsReady(bool ready) {
    if (ready) {
      test::writeFile(cltFlag, "1");
    } else {
      ::unlink(cltFlag.c_str());
    }
  }

  std::string home() const { return cfg.homeDir; }
  std::string cltInstalledMarker() const { return root.path() + "/clt-installer-started"; }

  // A base-application bundle the probe accepts, in `appsDir`.
  std::string installBaseApp(const std::string& appsDir, const std::string& version,
                             const std::string& bundleName = "Ombrel VM 管理器.app") {
    const std::string bundle = appsDir + "/" + bundleName;
    test::makeDirs(bundle + "/Contents");
    test::writeFile(bundle + "/Contents/Info.plist",
                    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                    "<plist version=\"1.0\"><dict>"
                    "<key>CFBundleIdentifier</key><string>local.ombrel.vm-manager</string>"
                    "<key>CFBundleShortVersionString</key><string>" +
                        version + "</string></dict></plist>\n");
    return bundle;
  }
  std::string installBaseApp(const std::string& version) {
    return installBaseApp(cfg.systemApplicationsDir, version);
  }

  std::string installedCoreDir() const {
    return cfg.homeDir + "/Library/Application Support/OmbrelVMManager-Mailbox/current/installer";
  }

  // A stand-in installed core: "status" answers `statusJson`; "integrate"
  // records its arguments in `argsFile()` and exits with `integrateStatus`,
  // printing `integrateOut`.
  void writeInstalledCore(const std::string& statusJson, int integrateStatus = 0,
                          const std::string& integrateOut = "{\"ok\": true}") {
    test::makeDirs(installedCoreDir());
    const std::string script =
        "import json, sys, os\n"
        "here = os.path.dirname(os.path.abspath(__file__))\n"
        "args = sys.argv[1:]\n"
        "if args[0] == 'status':\n"
        "    sys.stdout.write(open(os.path.join(here, 'status.json'), encoding='utf-8').read())\n"
        "    sys.exit(0)\n"
        "if args[0] == 'integrate':\n"
        "    with open(os.path.join(here, 'integrate-args.txt'), 'a', encoding='utf-8') as f:\n"
        "        f.write(json.dumps(args) + '\\n')\n"
        "    sys.stdout.write(" +
        std::string("open(os.path.join(here, 'integrate-out.txt'), encoding='utf-8').read())\n") +
        "    sys.exit(int(open(os.path.join(here, 'integrate-status.txt')).read()))\n"
        "sys.exit(2)\n";
    test::writeFile(installedCoreDir() + "/entry.py", script);
    test::writeFile(installedCoreDir() + "/status.json", statusJson);
    test::writeFile(installedCoreDir() + "/integrate-out.txt", integrateOut);
    test::writeFile(installedCoreDir() + "/integrate-status.txt", std::to_string(integrateStatus));
  }
  std::string argsFile() const { return installedCoreDir() + "/integrate-args.txt"; }
};

// Every alert the window shows, in order.
struct AlertLog {
  std::vector<std::pair<QString, QString>> alerts;
  explicit AlertLog(OmbrelVMInstallerApp& app) {
    QObject::connect(&app, &OmbrelVMInstallerApp::alertShown, &app,
                     [this](const QString& m, const QString& i) { alerts.emplace_back(m, i); });
  }
  size_t size() const { return alerts.size(); }
  const std::pair<QString, QString>& last() const { return alerts.back(); }
};

// The window's application object with its platform seams answered by the test.
struct Window {
  std::unique_ptr<OmbrelVMInstallerApp> app;
  std::unique_ptr<AlertLog> alerts;
  std::vector<std::string> opened;
  std::vector<std::string> revealed;
  bool revealWorks = true;  // the file browser's answer: located, or nothing confirmed
  std::optional<std::string> openError;
  std::optional<std::string> savePath;  // the save panel's answer
  std::string proposedName;
  int terminated = 0;

  explicit Window(const InstallerConfig& cfg) {
    app = std::make_unique<OmbrelVMInstallerApp>(cfg);
    alerts = std::make_unique<AlertLog>(*app);
    app->openApplication = [this](const std::string& p) {
      opened.push_back(p);
      return openError;
    };
    app->revealFile = [this](const std::string& p, std::function<void(RevealOutcome)> done) {
      revealed.push_back(p);
      done(revealWorks ? RevealOutcome::Located : RevealOutcome::NotShown);
    };
    app->askSavePath = [this](const std::string& proposed,
                              std::function<void(std::optional<std::string>)> done) {
      proposedName = proposed;
      done(savePath);
    };
    app->terminate = [this] { ++terminated; };
    app->applicationDidFinishLaunching();
    // The environment probes follow the first frame.
    probed = QTest::qWaitFor([this] { return app->hasProbedEnvironment(); }, 5000);
  }
  bool probed = false;
  OmbrelVMInstallerApp* operator->() const { return app.get(); }

  // Runs the environment probes (on their worker) and waits for the answer
  // to reach the window.
  bool refreshAndWait(int ms = 10000) {
    QSignalSpy answered(&app->controller(), &InstallController::environmentProbed);
    app->refreshEnvironmentState();
    return answered.wait(ms);
  }
  // Waits until the tools probe a timer tick started has answered.
  bool waitToolsProbe(int ms = 10000) {
    return QTest::qWaitFor([this] { return !app->controller().probeRunning(); }, ms);
  }

  // Presses the button of the alert on screen; false when there is none.
  bool dismissAlert() {
    QMessageBox* box = app->currentAlert();
    if (!box || box->buttons().isEmpty()) return false;
    box->buttons().first()->click();
    return true;
  }

  // Lets queued log lines and results reach the window.
  static void settle() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  QString log() const { return app->logArea()->toPlainText(); }
  std::vector<QString> skillTitles() const {
    std::vector<QString> out;
    for (const auto& sc : app->pane()->skillCheckboxes()) out.push_back(sc.button->text());
    return out;
  }
};

// Waits until the window's install has ended (at most `ms`), then lets its
// last lines and results arrive; false when it is still running.
inline bool waitIdle(Window& w, int ms = 120000) {
  QElapsedTimer t;
  t.start();
  while (w->isInstalling() && t.elapsed() < ms) QTest::qWait(20);
  Window::settle();
  return !w->isInstalling();
}

// Saves what the window shows to $OMBREL_GUI_SHOTS/<name>.png.
inline void grabWindow(QWidget* w, const QString& name) {
  QString dir = qEnvironmentVariable("OMBREL_GUI_SHOTS");
  if (dir.isEmpty()) dir = QStringLiteral(OMBREL_BINARY_DIR "/gui-shots");
  QDir().mkpath(dir);
  QCoreApplication::processEvents();
  const QPixmap shot = w->grab();
  QVERIFY2(shot.save(dir + "/" + name + ".png"), qPrintable(dir + "/" + name + ".png"));
}

// A loopback TCP port that accepts connections and never answers: a transfer
// to it stalls until the fetch's own time limits.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return port_; }
  std::string connectTo(const std::string& host) const {
    return host + ":443:127.0.0.1:" + std::to_string(port_);
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace ombrel::guitest
