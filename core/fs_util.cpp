#include "core/fs_util.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <dirent.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

namespace ombrel {

std::string platformHomeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

std::string platformTempDir() {
#ifdef __APPLE__
  char buf[1024];
  if (size_t n = confstr(_CS_DARWIN_USER_TEMP_DIR, buf, sizeof buf); n > 0 && n <= sizeof buf) {
    std::string s(buf);
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
  }
#endif
  if (const char* t = std::getenv("TMPDIR"); t && *t) {
    std::string s(t);
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
  }
  return "/tmp";
}

std::string newUuidUpper() {
  uuid_t u;
  uuid_generate_random(u);
  char text[37];
  uuid_unparse_upper(u, text);
  return text;
}

std::string joinPath(std::string_view a, std::string_view b) {
  std::string out(a);
  while (!out.empty() && out.back() == '/') out.pop_back();
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  out += '/';
  out += b;
  return out;
}

void throwErrno(int err, const std::string& what, const std::string& path) {
  throw std::system_error(err, std::generic_category(), what + ": " + path);
}
void throwErrno(const std::string& what, const std::string& path) { throwErrno(errno, what, path); }

void atomicWriteFile(const std::string& path, std::string_view data, unsigned mode) {
  const std::string tmp = path + ".tmp-" + newUuidUpper();
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throwErrno("cannot create file", tmp);
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(tmp.c_str());
      throwErrno(err, "cannot write file", path);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0 || ::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throwErrno(err, "cannot write file", path);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throwErrno(err, "cannot move file into place", path);
  }
}

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Directories held open at once; the rest are closed and found again
// through ".." (checked to be the same directory) on the way up.
constexpr std::size_t kOpenDirs = 4;

bool descriptorsShort(int err) { return err == EMFILE || err == ENFILE; }

// One directory on the way down: how its parent names it, what it is, its
// descriptor (or -1 while closed), the names still to remove inside it.
struct Level {
  std::string name;
  dev_t dev = 0;
  ino_t ino = 0;
  int fd = -1;
  bool listed = false;
  bool keptBelow = false;  // something inside stays: its own removal cannot succeed
  std::vector<std::string> pending;
};

class TreeRemover {
 public:
  explicit TreeRemover(const std::string& path) : path_(path) {}
  ~TreeRemover() {
    for (auto& l : levels_)
      if (l.fd >= 0) ::close(l.fd);
  }

  TreeRemovalReport run() {
    struct stat st;
    if (::lstat(path_.c_str(), &st) != 0) {
      if (errno != ENOENT) keep(path_, errno);
      return std::move(report_);
    }
    if (!S_ISDIR(st.st_mode)) {
      if (::unlink(path_.c_str()) != 0 && errno != ENOENT) keep(path_, errno);
      return std::move(report_);
    }
    int fd = openRetrying(AT_FDCWD, path_.c_str(), st);
    if (fd < 0) {
      const int err = errno;
      if (::rmdir(path_.c_str()) != 0 && errno != ENOENT) keep(path_, err);
      return std::move(report_);
    }
    levels_.push_back(Level{"", st.st_dev, st.st_ino, fd, false, false, {}});
    while (!levels_.empty()) step();
    return std::move(report_);
  }

 private:
  // One move: list the top directory, remove one entry of it, go down into
  // a subdirectory or, when it is empty, up out of it.
  void step() {
    Level& top = levels_.back();
    if (!top.listed) {
      list(top);
      top.listed = true;
    }
    if (top.pending.empty()) {
      ascend();
      return;
    }
    const std::string name = std::move(top.pending.back());
    top.pending.pop_back();
    struct stat st;
    if (::fstatat(top.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) keepBelow(name, errno);
      return;
    }
    if (!S_ISDIR(st.st_mode)) {
      if (::unlinkat(top.fd, name.c_str(), 0) != 0 && errno != ENOENT) keepBelow(name, errno);
      return;
    }
    const int sub = openRetrying(top.fd, name.c_str(), st);
    if (sub < 0) {
      const int err = errno;
      // An empty directory we may not open can still go.
      if (::unlinkat(top.fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) keepBelow(name, err);
      return;
    }
    struct stat opened;
    if (::fstat(sub, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
      ::close(sub);  // swapped while we looked: leave it
      keepBelow(name, EBUSY);
      return;
    }
    levels_.push_back(Level{name, opened.st_dev, opened.st_ino, sub, false, false, {}});
    closeSurplus();
  }

  // The top directory is empty (or all it keeps is noted): remove it from
  // its parent, which is opened again first when it was closed.
  void ascend() {
    Level done = std::move(levels_.back());
    levels_.pop_back();
    if (levels_.empty()) {
      ::close(done.fd);
      if (::rmdir(path_.c_str()) != 0 && errno != ENOENT && !done.keptBelow) keep(path_, errno);
      return;
    }
    Level& parent = levels_.back();
    if (parent.fd < 0) parent.fd = reopenParent(done.fd, parent);
    ::close(done.fd);
    if (parent.fd < 0) {
      // The way up is lost (moved, or no descriptor at all): what is left
      // above stays, and says so.
      keep(pathOf(levels_.size()), errno ? errno : EBUSY);
      for (auto& l : levels_)
        if (l.fd >= 0) ::close(l.fd);
      levels_.clear();
      return;
    }
    if (done.keptBelow) {
      parent.keptBelow = true;
      return;
    }
    if (::unlinkat(parent.fd, done.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      const int err = errno;
      parent.keptBelow = true;
      keep(joinPath(pathOf(levels_.size()), done.name), err);
    }
  }

  // Names first, removal after: the listing never sees its own changes. The
  // directory is made writable and searchable for its owner first: a
  // read-only one (a copied bundle may hold one) would otherwise keep its
  // entries, and with them the whole tree.
  void list(Level& l) {
    struct stat st;
    if (::fstat(l.fd, &st) == 0 && (st.st_mode & S_IRWXU) != S_IRWXU)
      ::fchmod(l.fd, (st.st_mode & 07777) | S_IRWXU);
    int listFd = -1;
    for (int attempt = 0; attempt < 2 && listFd < 0; ++attempt) {
      listFd = ::openat(l.fd, ".", kDirFlags);
      if (listFd < 0 && !(descriptorsShort(errno) && closeAllButTop())) break;
    }
    if (listFd < 0) {
      keep(pathOf(levels_.size()), errno);
      l.keptBelow = true;
      return;
    }
    DIR* dir = ::fdopendir(listFd);
    if (!dir) {
      keep(pathOf(levels_.size()), errno);
      l.keptBelow = true;
      ::close(listFd);
      return;
    }
    try {
      while (const dirent* e = ::readdir(dir)) {
        const std::string_view n = e->d_name;
        if (n != "." && n != "..") l.pending.emplace_back(n);
      }
    } catch (...) {
      l.keptBelow = true;  // out of memory: what was not listed stays
    }
    ::closedir(dir);
  }

  // openat of a directory, made searchable when it is not, retried once
  // with every other directory closed when descriptors run short.
  int openRetrying(int at, const char* name, const struct stat& st) {
    int fd = ::openat(at, name, kDirFlags);
    if (fd < 0 && errno == EACCES &&
        ::fchmodat(at, name, (st.st_mode & 07777) | S_IRWXU, AT_SYMLINK_NOFOLLOW) == 0)
      fd = ::openat(at, name, kDirFlags);
    if (fd < 0 && descriptorsShort(errno) && closeAllButTop()) fd = ::openat(at, name, kDirFlags);
    return fd;
  }

  // The parent of the directory open as `childFd`, when ".." is still the
  // directory we came down from; -1 otherwise.
  int reopenParent(int childFd, const Level& parent) {
    int fd = ::openat(childFd, "..", kDirFlags);
    if (fd < 0 && descriptorsShort(errno) && closeAllButTop()) fd = ::openat(childFd, "..", kDirFlags);
    if (fd < 0) return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_dev != parent.dev || st.st_ino != parent.ino) {
      ::close(fd);
      errno = EBUSY;
      return -1;
    }
    return fd;
  }

  void closeSurplus() {
    std::size_t open = 0;
    for (auto it = levels_.rbegin(); it != levels_.rend(); ++it) {
      if (it->fd < 0) continue;
      if (++open > kOpenDirs) {
        ::close(it->fd);
        it->fd = -1;
      }
    }
  }
  // Closes every directory but the top one; false when none was open.
  bool closeAllButTop() {
    bool closed = false;
    for (std::size_t i = 0; i + 1 < levels_.size(); ++i) {
      if (levels_[i].fd >= 0) {
        ::close(levels_[i].fd);
        levels_[i].fd = -1;
        closed = true;
      }
    }
    return closed;
  }

  // The path of the directory `depth` levels down (1: the tree itself).
  std::string pathOf(std::size_t depth) const {
    std::string p = path_;
    for (std::size_t i = 1; i < depth && i < levels_.size(); ++i) p = joinPath(p, levels_[i].name);
    return p;
  }

  void keepBelow(const std::string& name, int err) {
    levels_.back().keptBelow = true;
    keep(joinPath(pathOf(levels_.size()), name), err);
  }
  void keep(const std::string& path, int err) {
    if (report_.leftCount++ == 0) report_.firstError = err;
    try {
      if (report_.left.size() < TreeRemovalReport::kMaxListed) report_.left.push_back(path);
    } catch (...) {
    }
  }

  const std::string& path_;
  std::vector<Level> levels_;
  TreeRemovalReport report_;
};

}  // namespace

std::string TreeRemovalReport::describe() const {
  if (complete()) return {};
  std::string s = "未能删除 " + std::to_string(leftCount) + " 项";
  if (!left.empty()) s += "，首项：" + left.front();
  if (firstError != 0) s += "（" + std::error_code(firstError, std::generic_category()).message() + "）";
  return s;
}

TreeRemovalReport removeTree(const std::string& path) noexcept {
  if (path.empty()) return {};
  try {
    return TreeRemover(path).run();
  } catch (...) {
    TreeRemovalReport r;
    r.leftCount = 1;
    r.firstError = ENOMEM;
    return r;
  }
}

void removeTreeNoThrow(const std::string& path) noexcept { (void)removeTree(path); }

bool isValidUtf8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) { ++i; continue; }
    size_t len;
    unsigned cp;
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
    else return false;
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

}  // namespace ombrel
