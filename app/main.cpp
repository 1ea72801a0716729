// Program entry: "--self-test" anywhere runs the headless self-test;
// anything else starts the graphical installer.
#include <QApplication>
#include <QTimer>
#include <cstdlib>
#include <string_view>

#include "app/installer_app.h"

int main(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--self-test") {
      return ombrel::OmbrelVMInstallerApp::runSelfTests() ? 0 : 1;
    }
  }
  QApplication app(argc, argv);
  ombrel::OmbrelVMInstallerApp delegate;
  QTimer::singleShot(0, &delegate, [&delegate] { delegate.applicationDidFinishLaunching(); });
  const int rc = app.exec();
  std::fflush(nullptr);
  // Background work is not waited for: end the process at once.
  std::_Exit(rc);
}
