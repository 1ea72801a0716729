#pragma once
// The application object of the graphical installer: owns the one
// InstallerCore and the main window.
#include <QObject>
#include <QWidget>
#include <memory>

#include "core/installer_core.h"

namespace ombrel {

class OmbrelVMInstallerApp : public QObject {
  Q_OBJECT
 public:
  explicit OmbrelVMInstallerApp(InstallerConfig cfg = InstallerConfig::compiledIn(),
                                QObject* parent = nullptr);
  ~OmbrelVMInstallerApp() override;

  void applicationDidFinishLaunching();
  QWidget* window() const { return window_.get(); }

  // The headless self-test; true when every case passed.
  static bool runSelfTests();

 private:
  InstallerCore core_;
  std::unique_ptr<QWidget> window_;
};

}  // namespace ombrel
