#include "app/installer_app.h"

namespace ombrel {

OmbrelVMInstallerApp::OmbrelVMInstallerApp(InstallerConfig cfg, QObject* parent)
    : QObject(parent), core_(std::move(cfg)) {}

OmbrelVMInstallerApp::~OmbrelVMInstallerApp() = default;

void OmbrelVMInstallerApp::applicationDidFinishLaunching() {
  window_ = std::make_unique<QWidget>();
  window_->setWindowTitle(QStringLiteral("Ombrel VM 信箱安装器 · 图形向导（预览版）"));
  window_->setFixedSize(640, 680);
  window_->show();
}

}  // namespace ombrel
