// Program entry: "--self-test" anywhere runs the headless self-test;
// anything else starts the graphical installer.
#include <QApplication>
#include <string_view>

#include "app/app_main.h"
#include "app/installer_app.h"

int main(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--self-test") {
      return ombrel::OmbrelVMInstallerApp::runSelfTests() ? 0 : 1;
    }
  }
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Ombrel VM 信箱安装器"));
  ombrel::OmbrelVMInstallerApp delegate;
  ombrel::runInstallerAndExit(app, delegate);
}
