#pragma once
// Small file-system helpers shared by the core.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ombrel {

// The platform's answers: $HOME falling back to the password database; the
// per-user temporary directory (macOS: confstr, elsewhere $TMPDIR or /tmp).
std::string platformHomeDir();
std::string platformTempDir();

// A new random UUID in canonical upper-case text form.
std::string newUuidUpper();

// Joins two path pieces with exactly one slash.
std::string joinPath(std::string_view a, std::string_view b);

// Writes data to a temporary sibling, then renames it into place. The file
// gets `mode` (0600 by default). Throws std::system_error with the platform's
// text on failure; nothing is left behind.
void atomicWriteFile(const std::string& path, std::string_view data, unsigned mode = 0600);

// What a tree removal left behind: each entry whose own removal failed (a
// directory that stays only because something inside it stayed is not
// counted again), with the error of the first.
struct TreeRemovalReport {
  static constexpr std::size_t kMaxListed = 20;
  std::size_t leftCount = 0;
  std::vector<std::string> left;  // the first kMaxListed of them
  int firstError = 0;             // errno of the first failure
  bool complete() const { return leftCount == 0; }
  // One line for the log: nothing when complete.
  std::string describe() const;
};

// Removes a file or a directory tree without following symbolic links; each
// directory is made writable for its owner on the way down, so read-only
// directories inside the tree do not keep it. Works without recursion at
// any depth, keeps only a few directories open at a time and retries when
// descriptors run short. A missing path is removed already. Never throws.
TreeRemovalReport removeTree(const std::string& path) noexcept;

// removeTree, its report dropped.
void removeTreeNoThrow(const std::string& path) noexcept;

// Owns a temporary directory tree and removes it (removeTreeNoThrow) when it
// goes out of scope, however the scope ends. An empty path owns nothing.
class ScopedTempDir {
 public:
  ScopedTempDir() = default;
  explicit ScopedTempDir(std::string path) : path_(std::move(path)) {}
  ~ScopedTempDir() { reset(); }
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  const std::string& path() const { return path_; }
  // Removes the tree held so far, then owns `path`.
  void reset(std::string path = {}) noexcept {
    if (!path_.empty()) removeTreeNoThrow(path_);
    path_ = std::move(path);
  }
  // Removes the tree now, owns nothing after, and says what stayed.
  TreeRemovalReport remove() noexcept {
    TreeRemovalReport r;
    if (!path_.empty()) r = removeTree(path_);
    path_.clear();
    return r;
  }

 private:
  std::string path_;
};

// True when the bytes are valid UTF-8.
bool isValidUtf8(std::string_view bytes);

// Throws std::system_error(errno, what + ": " + path).
[[noreturn]] void throwErrno(const std::string& what, const std::string& path);
[[noreturn]] void throwErrno(int err, const std::string& what, const std::string& path);

}  // namespace ombrel
