// Program entry: "--self-test" anywhere runs the headless self-test,
// "--help" and "--version" answer without a display; anything else starts
// the graphical installer.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <cerrno>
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
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Ombrel VM 信箱安装器"));
  ombrel::OmbrelVMInstallerApp delegate;
  ombrel::runInstallerAndExit(app, delegate);
}
