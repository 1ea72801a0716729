// Races the file helpers must notice, made to happen at the exact moment by
// wrapping the system call they race with: this program's own openat and
// flock run the race once when armed, then call the C library's.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <filesystem>
#include <functional>
#include <string>

#include "core/fs_util.h"
#include "core/install_lock.h"
#include "support/test_env.h"

namespace {

// The race to run at the next armed call, once.
std::function<void(int fd, const char* path)> gOnOpenatParent;
std::function<void(int fd)> gOnFlock;

std::string pathOfFd(int fd) {
  char buf[4096];
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

extern "C" int openat(int dirfd, const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  if (gOnOpenatParent && std::string(path) == "..") {
    auto race = std::move(gOnOpenatParent);
    gOnOpenatParent = nullptr;
    race(dirfd, path);
  }
  using Fn = int (*)(int, const char*, int, ...);
  static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "openat"));
  return real(dirfd, path, flags, mode);
}

extern "C" int flock(int fd, int op) {
  if (gOnFlock && op == LOCK_EX) {
    auto race = std::move(gOnFlock);
    gOnFlock = nullptr;
    race(fd);
  }
  using Fn = int (*)(int, int);
  static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "flock"));
  return real(fd, op);
}

namespace ombrel {
namespace {

namespace fs = std::filesystem;

// Removal deep enough that the walk closes a parent and reopens it through
// ".." on the way up; the race moves the level being left into a folder of
// someone else's first. The walk must stop there, not go on in that folder.
TEST(FsRaces, TreeRemovalStopsWhereDotDotNoLongerLeadsToTheParentItLeft) {
  test::TempDir root("race-dotdot");
  const std::string tree = root.sub("tree");
  const std::string victim = root.sub("victim");
  std::string level = tree;
  for (int depth = 0; depth < 8; ++depth) {
    test::makeDirs(level, 0755);
    for (int i = 0; i < 20; ++i) test::writeFile(level + "/f" + std::to_string(i), "x");
    level += "/l";
  }
  test::makeDirs(victim, 0755);
  for (int i = 0; i < 20; ++i) test::writeFile(victim + "/f" + std::to_string(i), "someone's");
  std::string moved;
  gOnOpenatParent = [&](int fd, const char*) {
    moved = pathOfFd(fd);
    ASSERT_EQ(::rename(moved.c_str(), (victim + "/l").c_str()), 0) << moved;
  };

  const TreeRemovalReport r = removeTree(tree);
  gOnOpenatParent = nullptr;
  ASSERT_FALSE(moved.empty()) << "the walk never reopened a parent";
  EXPECT_FALSE(r.complete());
  for (int i = 0; i < 20; ++i)
    EXPECT_TRUE(fs::exists(victim + "/f" + std::to_string(i))) << "f" << i << " of a folder never ours";
}

// The lease's folder swapped for another between mkdir and flock: the lease
// notices, and the folder its path names is the one it holds.
TEST(FsRaces, ALeaseHoldsTheFolderItsPathNamesWhenTheFolderIsSwappedBeforeItsLock) {
  test::TempDir root("race-lease");
  const InstallerConfig cfg = test::rootedConfig(root.path());
  std::string swapped;
  gOnFlock = [&](int fd) {
    swapped = pathOfFd(fd);
    ASSERT_EQ(::rename(swapped.c_str(), (swapped + ".moved").c_str()), 0);
    ASSERT_EQ(::mkdir(swapped.c_str(), 0700), 0);  // someone else's folder under the name
  };
  WorkDirLease lease(cfg, "qzk-race");
  gOnFlock = nullptr;
  ASSERT_FALSE(swapped.empty()) << "the lease never locked";
  const int fd = ::open(lease.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0) << "the folder at " << lease.path() << " is not held";
  ::close(fd);
  removeTreeNoThrow(swapped);
  removeTreeNoThrow(swapped + ".moved");
}

}  // namespace
}  // namespace ombrel
