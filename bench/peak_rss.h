#pragma once
// Running a benchmark's child process under /usr/bin/time for its peak RSS.
// (The rusage of a child spawned from the benchmark would count the pages it
// shared with the benchmark before exec.)
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace ombrel::bench {

// What one child cost: its peak RSS and the CPU time (user + system) it and
// the children it waited for used.
struct ChildUsage {
  long peakKiB = 0;
  double cpuMs = 0;
};

// Runs argv to completion; answers what it cost. Throws when it fails.
inline ChildUsage runChildUsage(const std::vector<std::string>& command) {
  static const std::string report = "/tmp/ombrel_bench_rss." + std::to_string(getpid());
  std::vector<std::string> argv = {"/usr/bin/time", "-f", "%M %U %S", "-o", report};
  argv.insert(argv.end(), command.begin(), command.end());
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0)
    throw std::runtime_error("spawn " + argv[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(command[0] + " failed");
  ChildUsage u;
  if (FILE* f = std::fopen(report.c_str(), "r")) {
    double user = 0, sys = 0;
    if (std::fscanf(f, "%ld %lf %lf", &u.peakKiB, &user, &sys) == 3) u.cpuMs = (user + sys) * 1e3;
    std::fclose(f);
  }
  std::remove(report.c_str());
  return u;
}

// Runs argv to completion; answers its peak RSS in KiB. Throws when it fails.
inline long runChildPeakKiB(const std::vector<std::string>& command) { return runChildUsage(command).peakKiB; }

}  // namespace ombrel::bench
