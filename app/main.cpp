// Program entry: "--self-test" anywhere runs the headless self-test,
// "--help" and "--version" answer without a display; anything else starts
// the graphical installer.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include "app/app_main.h"
#include "app/installer_app.h"
#include "app/self_test.h"
#include "core/constants.h"

namespace {

// The self-test's verdict is its one line on standard output: a line that
// cannot be written (closed or full output) is a failure, not a pass.
int runSelfTestProgram() {
  ::signal(SIGPIPE, SIG_IGN);
  // Closed at start: hold the slot so no file opened later lands on it.
  const bool outClosed = ::fcntl(STDOUT_FILENO, F_GETFD) < 0 && errno == EBADF;
  if (outClosed) {
    const int n = ::open("/dev/null", O_WRONLY);
    if (n >= 0 && n != STDOUT_FILENO) {
      ::dup2(n, STDOUT_FILENO);
      ::close(n);
    }
  }
  std::ostringstream out;
  const bool ok = ombrel::runSelfTestsWith(ombrel::InstallerConfig::compiledIn(), {}, out, std::cerr);
  const std::string line = out.str();
  int err = outClosed ? EBADF : 0;
  for (std::size_t done = 0; err == 0 && done < line.size();) {
    const ssize_t w = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) err = w < 0 ? errno : EIO;
    else done += static_cast<std::size_t>(w);
  }
  if (err != 0) {
    std::cerr << "SELF-TEST ERROR: 结果无法写入标准输出：" << std::strerror(err) << "\n";
    return 1;
  }
  return ok ? 0 : 1;
}

constexpr const char* kHelp =
    "用法：ombrel-installer [选项]\n"
    "不带选项时打开图形安装窗口（Ombrel VM 信箱安装器）。\n"
    "\n"
    "选项：\n"
    "  --self-test     运行内置自检：不打开窗口，在标准输出写一行 JSON\n"
    "  -h, --help      显示本说明后退出\n"
    "  -V, --version   显示版本号后退出\n"
    "  另可使用 Qt 的通用选项（例如 -platform offscreen）。\n"
    "\n"
    "退出状态：\n"
    "  0    正常退出；自检全部通过\n"
    "  1    自检未通过，或结果无法写入标准输出\n"
    "  129  收到 SIGHUP；130 收到 SIGINT；143 收到 SIGTERM\n"
    "       （正在运行的子进程已结束，临时目录已删除）\n";

// Written without a display: these answers never need one.
int printAndExit(const std::string& text) {
  ::signal(SIGPIPE, SIG_IGN);
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t w = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return 1;
    done += static_cast<std::size_t>(w);
  }
  return 0;
}

// Arguments the system adds when it launches the app (macOS's process
// serial number) are neither ours nor Qt's, and never the user's mistake.
bool fromTheSystem(std::string_view a) { return a.rfind("-psn_", 0) == 0; }

// Qt's documented command-line options; those marked take the next argument.
// Used only when there is no display, where Qt never reads them itself.
bool isQtOption(std::string_view a, bool& takesValue) {
  static constexpr std::string_view withValue[] = {
      "-platform", "-platformpluginpath", "-platformtheme", "-plugin", "-qwindowgeometry", "-geometry",
      "-qwindowtitle", "-title", "-qwindowicon", "-icon", "-session", "-display", "-name", "-style",
      "-stylesheet", "-qmljsdebugger", "-visual", "-fn", "-font", "-bg", "-background", "-fg",
      "-foreground", "-btn", "-button", "-cmap", "-im", "-inputstyle", "-ncols"};
  static constexpr std::string_view flags[] = {"-reverse", "-widgetcount", "-nograb", "-dograb", "-sync",
                                               "-testability", "-qwindowfocus"};
  if (a.rfind("--", 0) == 0 && a.size() > 2) a.remove_prefix(1);  // Qt reads "--style" as "-style"
  const auto eq = a.find('=');
  const std::string_view name = a.substr(0, eq);
  for (std::string_view o : withValue)
    if (name == o) {
      takesValue = eq == std::string_view::npos;
      return true;
    }
  for (std::string_view o : flags)
    if (a == o) return takesValue = false, true;
  return false;
}

// Where Qt would find a display: macOS always has one; elsewhere a platform
// chosen on the command line or in the environment, or an X or Wayland display.
bool haveDisplay(int argc, char** argv) {
#ifdef __APPLE__
  (void)argc;
  (void)argv;
  return true;
#else
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "-platform" || std::string_view(argv[i]).rfind("-platform=", 0) == 0) return true;
  for (const char* v : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(v);
    if (value && *value) return true;
  }
  return false;
#endif
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view a(argv[i]);
    if (a == "--self-test") return runSelfTestProgram();
    if (a == "--help" || a == "-h") return printAndExit(kHelp);
    if (a == "--version" || a == "-V") {
      return printAndExit("ombrel-installer " + ombrel::InstallerConstants::installerVersion() + "\n");
    }
  }
  // Without a display Qt would abort before reading its options: an unknown
  // one is misuse, said as such.
  if (!haveDisplay(argc, argv)) {
    for (int i = 1; i < argc; ++i) {
      const std::string_view a(argv[i]);
      bool takesValue = false;
      if (fromTheSystem(a)) continue;
      if (isQtOption(a, takesValue)) {
        i += takesValue ? 1 : 0;
        continue;
      }
      std::cerr << "ombrel-installer: 未知的参数：" << a << "\n请用 --help 查看用法。\n";
      return 2;
    }
  }
  QApplication app(argc, argv);
  // Qt has taken its own options out; what is left it did not know either.
  // The window opens all the same: a launcher's stray argument must not keep
  // the user from installing.
  for (int i = 1; i < argc; ++i)
    if (!fromTheSystem(argv[i])) std::cerr << "ombrel-installer: 忽略未知的参数：" << argv[i] << "\n";
  QApplication::setApplicationName(QStringLiteral("Ombrel VM 信箱安装器"));
  ombrel::OmbrelVMInstallerApp delegate;
  ombrel::runInstallerAndExit(app, delegate);
}
