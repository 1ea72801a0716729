#pragma once
// Runs the graphical installer's event loop and ends the process when it
// stops, without waiting for background work (a running install included).
#include <QApplication>

#include "app/installer_app.h"

namespace ombrel {

// SIGINT, SIGTERM and SIGHUP end the window as they end the front end: the
// running tool's process group is ended, its working folder removed, a line
// on standard error says so, and the program exits with 128 + the signal.
// Idempotent; runInstallerAndExit calls it.
void installStopSignalHandling();

[[noreturn]] void runInstallerAndExit(QApplication& qapp, OmbrelVMInstallerApp& delegate);

}  // namespace ombrel
