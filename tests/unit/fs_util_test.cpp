// Removal of temporary trees: read-only directories inside do not keep them,
// links are removed as links and never followed.
#include "core/fs_util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>

#include "support/deep_plist.h"
#include "support/test_env.h"

namespace ombrel {
namespace {

namespace fs = std::filesystem;

bool lexists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}
unsigned modeOf(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The tree as a copied bundle or an extracted release may leave it: a
// read-only directory holding files and a directory nobody may even read,
// plus links to a read-only directory outside that must stay untouched.
struct Fixture {
  test::TempDir root{"rmtree"};
  std::string tree = root.sub("tree");
  std::string outside = root.sub("outside");

  Fixture() {
    test::writeFile(outside + "/keep", "keep");
    ::chmod(outside.c_str(), 0555);
    test::writeFile(tree + "/ro/file", "x");
    test::writeFile(tree + "/ro/sealed/inner/file", "x");
    ::symlink(outside.c_str(), (tree + "/ro/link").c_str());
    ::symlink((outside + "/keep").c_str(), (tree + "/ro/sealed/filelink").c_str());
    ::chmod((tree + "/ro/sealed/inner").c_str(), 0555);
    ::chmod((tree + "/ro/sealed").c_str(), 0000);
    ::chmod((tree + "/ro").c_str(), 0555);
  }
  ~Fixture() {
    ::chmod(outside.c_str(), 0755);
    if (lexists(tree)) {
      for (const char* d : {"/ro", "/ro/sealed", "/ro/sealed/inner"}) ::chmod((tree + d).c_str(), 0755);
    }
  }
  // Hands everything to `uid` (root may otherwise remove anything).
  void giveTo(unsigned uid) {
    EXPECT_EQ(::chown(root.path().c_str(), uid, uid), 0);
    EXPECT_EQ(::chown(tree.c_str(), uid, uid), 0);
    EXPECT_EQ(::chown(outside.c_str(), uid, uid), 0);
    EXPECT_EQ(::lchown((outside + "/keep").c_str(), uid, uid), 0);
    ::chmod((tree + "/ro/sealed").c_str(), 0700);
    for (const auto& e : fs::recursive_directory_iterator(tree))
      EXPECT_EQ(::lchown(e.path().c_str(), uid, uid), 0) << e.path();
    ::chmod((tree + "/ro/sealed").c_str(), 0000);
  }
};

// Runs `f` as an ordinary user: as root, on this thread with root given up.
template <class F>
void asOrdinaryUser(Fixture& fx, F f) {
  if (::geteuid() != 0) {
    f();
    return;
  }
  const unsigned nobody = 65534;
  fx.giveTo(nobody);
  test::ThreadCredentials asNobody(nobody, nobody);
  ASSERT_TRUE(asNobody.ok());
  f();
}

TEST(RemoveTree, ReadOnlyDirectoriesAreEmptiedAndLinksNeverFollowed) {
  Fixture fx;
  asOrdinaryUser(fx, [&] { removeTreeNoThrow(fx.tree); });
  EXPECT_FALSE(lexists(fx.tree));
  EXPECT_EQ(test::readFile(fx.outside + "/keep"), "keep");
  EXPECT_EQ(modeOf(fx.outside), 0555u);
}

TEST(RemoveTree, ALinkGivenAsTheTreeIsRemovedItself) {
  Fixture fx;
  const std::string link = fx.root.sub("link");
  ASSERT_EQ(::symlink(fx.outside.c_str(), link.c_str()), 0);
  removeTreeNoThrow(link);
  EXPECT_FALSE(lexists(link));
  EXPECT_EQ(test::readFile(fx.outside + "/keep"), "keep");
  EXPECT_EQ(modeOf(fx.outside), 0555u);
  removeTreeNoThrow(fx.root.sub("missing"));  // nothing there: no effect, no throw
  removeTreeNoThrow("");
}

// A chain of `depth` directories "d" under `top`, a file in every tenth,
// made through descriptors: its paths are far longer than any path call takes.
void makeDeepTree(const std::string& top, std::size_t depth) {
  ASSERT_EQ(::mkdir(top.c_str(), 0700), 0);
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (std::size_t i = 0; i < depth; ++i) {
    if (i % 10 == 0) {
      const int f = ::openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(f, 0);
      ::close(f);
    }
    ASSERT_EQ(::mkdirat(fd, "d", 0700), 0) << i;
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0) << i;
    fd = next;
  }
  ::close(fd);
}

// A fresh directory in memory where there is such a file system (10,000
// directories on a busy disk take tens of seconds), else in the temp dir.
struct ScratchDir {
  std::string path;
  ScratchDir() {
    std::string tmpl = (::access("/dev/shm", W_OK) == 0 ? std::string("/dev/shm") : platformTempDir()) +
                       "/rmtree-deep-XXXXXX";
    if (::mkdtemp(tmpl.data())) path = tmpl;
  }
  ~ScratchDir() {
    if (!path.empty()) removeTreeNoThrow(path);
  }
};

TEST(RemoveTree, TenThousandLevelsOnASmallStack) {
  ScratchDir root;
  ASSERT_FALSE(root.path.empty());
  const std::string tree = root.path + "/tree";
  makeDeepTree(tree, 10000);
  TreeRemovalReport report;
  test::runOnStack(512 * 1024, [&] { report = removeTree(tree); });
  EXPECT_TRUE(report.complete()) << report.describe();
  EXPECT_EQ(report.describe(), "");
  EXPECT_FALSE(lexists(tree));
}

// With descriptors short (a low limit, most of it taken already) a deep tree
// still goes completely: directories are closed on the way down and found
// again on the way up.
TEST(RemoveTree, DescriptorsRunningShort) {
  struct Case {
    const char* name;
    rlim_t limit;
    int free;  // descriptors left free under the limit; -1: all that are
  } cases[] = {
      {"limit 16", 16, -1},
      {"limit 16, three free", 16, 3},
      {"limit 16, two free", 16, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir root("rmtree-fd");
    const std::string tree = root.sub("tree");
    makeDeepTree(tree, 200);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const rlimit limit{c.limit, c.limit};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(3);
      std::vector<int> taken;
      for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
      if (c.free < 0) {
        for (int fd : taken) ::close(fd);
      } else {
        if (taken.size() < static_cast<std::size_t>(c.free)) ::_exit(4);
        for (int k = 0; k < c.free; ++k) ::close(taken[taken.size() - 1 - static_cast<std::size_t>(k)]);
      }
      const TreeRemovalReport r = removeTree(tree);
      ::_exit(r.complete() && !lexists(tree) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: entries left behind";
    EXPECT_FALSE(lexists(tree));
  }
}

// What cannot go is reported by path, once; what holds it stays silently.
TEST(RemoveTree, ReportsWhatItCouldNotRemove) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a directory an ordinary user may not change";
  test::TempDir root("rmtree-report");
  const std::string tree = root.sub("tree");
  test::writeFile(tree + "/gone/file", "x");
  test::writeFile(tree + "/theirs/a", "x");
  test::writeFile(tree + "/theirs/b", "x");
  const unsigned nobody = 65534;
  ASSERT_EQ(::chown(root.path().c_str(), nobody, nobody), 0);
  for (const char* p : {"", "/gone", "/gone/file"}) ASSERT_EQ(::chown((tree + p).c_str(), nobody, nobody), 0);
  ::chmod((tree + "/theirs").c_str(), 0755);  // root's: nobody may not empty it
  TreeRemovalReport r;
  {
    test::ThreadCredentials asNobody(nobody, nobody);
    ASSERT_TRUE(asNobody.ok());
    r = removeTree(tree);
  }
  EXPECT_FALSE(lexists(tree + "/gone"));
  EXPECT_TRUE(lexists(tree + "/theirs/a"));
  EXPECT_EQ(r.leftCount, 2u);
  EXPECT_EQ(r.firstError, EACCES);
  std::vector<std::string> left = r.left;
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{tree + "/theirs/a", tree + "/theirs/b"}));
  EXPECT_EQ(r.describe().rfind("未能删除 2 项，首项：" + tree + "/theirs/", 0), 0u) << r.describe();

  EXPECT_TRUE(removeTree(root.sub("missing")).complete());
  EXPECT_TRUE(removeTree("").complete());
}

TEST(ScopedTempDir, RemovesItsTreeOnResetAndAtScopeEnd) {
  Fixture fx;
  asOrdinaryUser(fx, [&] {
    const std::string next = fx.root.sub("next");
    {
      ScopedTempDir guard(fx.tree);
      EXPECT_EQ(guard.path(), fx.tree);
      ASSERT_EQ(::mkdir(next.c_str(), 0700), 0);
      guard.reset(next);
      EXPECT_FALSE(lexists(fx.tree));
      EXPECT_TRUE(lexists(next));
    }
    EXPECT_FALSE(lexists(next));
    ScopedTempDir empty;  // owns nothing, removes nothing
  });
}

TEST(ScopedTempDir, RemoveNowReportsAndOwnsNothingAfter) {
  test::TempDir root("scoped-remove");
  test::writeFile(root.sub("t/a/b"), "x");
  ScopedTempDir guard(root.sub("t"));
  EXPECT_TRUE(guard.remove().complete());
  EXPECT_EQ(guard.path(), "");
  EXPECT_FALSE(lexists(root.sub("t")));
  EXPECT_TRUE(guard.remove().complete());
}

}  // namespace
}  // namespace ombrel
