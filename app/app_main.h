#pragma once
// Runs the graphical installer's event loop and ends the process when it
// stops, without waiting for background work (a running install included).
#include <QApplication>

#include "app/installer_app.h"

namespace ombrel {

[[noreturn]] void runInstallerAndExit(QApplication& qapp, OmbrelVMInstallerApp& delegate);

}  // namespace ombrel
