#include "app/app_main.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QTimer>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "core/install_lock.h"
#include "core/process_runner.h"
#include "diagnostics/installer_diagnostics.h"

namespace ombrel {

namespace {

int gSignalPipe[2] = {-1, -1};
// The home whose add-on folder an interrupted install may leave a staging
// tree in; set before the watcher can run.
std::string gHomeDir;
// How long a stop signal lets the running tool end on its own (the runner
// sends it SIGTERM and waits its one-second grace): the release's install core
// removes its staging tree on the way out.
constexpr auto kToolUnwindBound = std::chrono::milliseconds(1500);

extern "C" void onStopSignal(int sig) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(sig);
  (void)!::write(gSignalPipe[1], &b, 1);
  errno = saved;
}

std::string signalName(int sig) {
  switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "信号 " + std::to_string(sig);
  }
}

[[noreturn]] void watchStopSignals() {
  unsigned char b = 0;
  while (::read(gSignalPipe[0], &b, 1) != 1) {
  }
  const int sig = b;
  // No new tool starts from here on; the running ones end with their group.
  if (CancelToken* running = processCancelToken()) running->request(sig);
  try {
    auto* stop = new CancelToken();  // never freed: the process ends below
    stop->request(sig);
    setProcessCancelToken(stop);
  } catch (...) {
    // No pipe left: the running tools are ended all the same.
  }
  (void)waitForRunningChildGroups(kToolUnwindBound);
  killRunningChildGroups();
  removeLeasedWorkDirs();
  const std::string line = "已收到 " + signalName(sig) + "，安装器已退出：" +
                           interruptionCleanupText(interruptedInstallLeftovers(gHomeDir)) + "。\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  ::_exit(128 + sig);
}

}  // namespace

void installStopSignalHandling() {
  static bool installed = false;
  if (installed) return;
#ifdef __APPLE__
  // No pipe2 on macOS; children are spawned with close-on-exec as the default anyway.
  if (::pipe(gSignalPipe) != 0) return;
  for (int fd : gSignalPipe) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#else
  if (::pipe2(gSignalPipe, O_CLOEXEC) != 0) return;
#endif
  installed = true;
  std::thread(watchStopSignals).detach();
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

void runInstallerAndExit(QApplication& qapp, OmbrelVMInstallerApp& delegate) {
  gHomeDir = delegate.core().config().homeDir;
  installStopSignalHandling();
  qapp.setQuitOnLastWindowClosed(OmbrelVMInstallerApp::applicationShouldTerminateAfterLastWindowClosed());
  QTimer::singleShot(0, &delegate, [&delegate] { delegate.applicationDidFinishLaunching(); });
  const int rc = qapp.exec();

  // Give the recorder a moment to write what it already holds, but never
  // wait on it for long: quitting must not hang.
  auto written = std::make_shared<std::promise<void>>();
  std::future<void> flushed = written->get_future();
  InstallerCore* core = &delegate.core();
  std::thread([core, written] {
    core->diagnostics.flush();
    written->set_value();
  }).detach();
  flushed.wait_for(std::chrono::milliseconds(500));

  // A running install ends with the program: nothing it started keeps
  // going (an install core switching the release after the window is gone);
  // its working directory goes now or with the next install's sweep.
  killRunningChildGroups();
  removeLeasedWorkDirs();
  std::fflush(nullptr);
  // Qt's global thread pool would wait for a running install on destruction.
  std::_Exit(rc);
}

}  // namespace ombrel
