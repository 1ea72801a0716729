/*
 * Runs a tinyproxy child on loopback for a test and swaps the proxy environment variables for a
 * scope. The constructor writes a configuration, spawns the program and polls the port until a
 * connection succeeds, so url() and log() are usable once it returns. pid_ carries ownership:
 * above zero it names a child still to be signalled and reaped, by kill() or the destructor. The
 * environment belongs to the whole process, so nested ProxyVariables scopes must end in reverse
 * order of their start.
 */
#include "forward_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace ombrel::test {
namespace {

// The destructor unsets these names and no others, so a variable passed to ProxyVariables has to
// be listed here to be gone after the scope.
constexpr const char* kNames[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                  "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

// Binding with port 0 lets the kernel choose, and getsockname reads the choice back; 0 reports a
// failure of either.
int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return 0;
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

ForwardProxy::ForwardProxy(const std::string& dir, ForwardProxyOptions options) : dir_(dir) {
  // A port taken between the probe and tinyproxy's bind makes it exit: try another.
  for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
    port_ = freePort();
    // Truncated because each attempt writes a different port.
    std::ofstream conf(dir_ + "/tinyproxy.conf", std::ios::trunc);
    conf << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 60\nMaxClients 64\nAllow 127.0.0.1\n"
         << "LogFile \"" << dir_ << "/tinyproxy.log\"\nLogLevel Connect\nDisableViaHeader Yes\n";
    if (!options.user.empty()) conf << "BasicAuth " << options.user << " " << options.password << "\n";
    for (int p : options.connectPorts) conf << "ConnectPort " << p << "\n";
    // Flushes the text to disk before the child is spawned to read it.
    conf.close();
    const std::string confPath = dir_ + "/tinyproxy.conf";
    // -d keeps tinyproxy in the foreground, so the spawned pid is the proxy itself and can be
    // signalled and waited for.
    std::vector<std::string> args = {"/usr/bin/tinyproxy", "-d", "-c", confPath};
    std::vector<char*> argv;
    // The pointers refer into args, which must stay unchanged until posix_spawn has returned.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string out = dir_ + "/tinyproxy.out";
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("cannot start tinyproxy");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool up = false;
    while (std::chrono::steady_clock::now() < deadline) {
      if (accepts(port_)) {
        up = true;
        break;
      }
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) break;  // exited: port taken
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (up) {
      pid_ = pid;
    } else {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  if (pid_ < 0) throw std::runtime_error("tinyproxy did not start");
}

ForwardProxy::~ForwardProxy() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

void ForwardProxy::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  // The pid is reaped and may be reused by the system; -1 makes the destructor and a second kill()
  // do nothing.
  pid_ = -1;
}

std::string ForwardProxy::url(const std::string& credentials) const {
  return "http://" + (credentials.empty() ? std::string() : credentials + "@") + "127.0.0.1:" +
         std::to_string(port_);
}

std::string ForwardProxy::log() const {
  std::ifstream in(dir_ + "/tinyproxy.log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

ProxyVariables::ProxyVariables(const std::vector<std::pair<std::string, std::string>>& set) {
  for (const char* name : kNames) {
    // Copied before unsetenv, which may invalidate getenv's pointer. A variable that was not set
    // is not saved and so stays unset afterwards.
    if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
    ::unsetenv(name);
  }
  for (const auto& [name, value] : set) ::setenv(name.c_str(), value.c_str(), 1);
}

ProxyVariables::~ProxyVariables() {
  for (const char* name : kNames) ::unsetenv(name);
  for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
}

}  // namespace ombrel::test
