// A small tmpfs for the cases that fill a file system: Linux only, and root
// only. Elsewhere (a Mac) mounting fails with ENOSYS and those cases skip
// with their reason, as they do on Linux without root.
#pragma once

#include <cerrno>
#include <string>

#if defined(__linux__)
#include <sys/mount.h>
#endif

namespace ombrel::test {

// hardened: nosuid, nodev. remount: new options for a tmpfs mounted there.
inline bool mountTmpfs(const std::string& dir, const std::string& options, bool hardened = false,
                       bool remount = false) {
#if defined(__linux__)
  unsigned long flags = 0;
  if (hardened) flags |= MS_NOSUID | MS_NODEV;
  if (remount) flags |= MS_REMOUNT;
  return ::mount("tmpfs", dir.c_str(), "tmpfs", flags, options.c_str()) == 0;
#else
  (void)dir, (void)options, (void)hardened, (void)remount;
  errno = ENOSYS;
  return false;
#endif
}

inline void detachMount(const std::string& dir) {
#if defined(__linux__)
  ::umount2(dir.c_str(), MNT_DETACH);
#else
  (void)dir;
#endif
}

}  // namespace ombrel::test
