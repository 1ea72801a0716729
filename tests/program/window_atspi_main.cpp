// The window as the accessibility test drives it with stand-in tools: the
// product's application object and exit path, with the tools probe and
// python3 replaced where the test names them (a probe that takes seconds, an
// install core that waits).
#include <QApplication>

#include <cstdlib>

#include "app/app_main.h"
#include "app/installer_app.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Ombrel VM 信箱安装器"));
  ombrel::InstallerConfig cfg = ombrel::InstallerConfig::compiledIn();
  if (const char* probe = std::getenv("OMBREL_ATSPI_CLT_PROBE")) {
    cfg.cltProbe = probe;
    cfg.cltProbeArgs = {};
  }
  if (const char* python = std::getenv("OMBREL_ATSPI_PYTHON3")) cfg.python3 = python;
  ombrel::OmbrelVMInstallerApp delegate(cfg);
  ombrel::runInstallerAndExit(app, delegate);
}
