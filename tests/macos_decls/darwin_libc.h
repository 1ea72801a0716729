#pragma once
// The Darwin libc names the macOS branches use and glibc lacks (values from
// Darwin's man pages and headers' documented constants); forced in first by
// the compile check, never shipped.
#include <stdio.h>
#include <spawn.h>
#include <unistd.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>  // makedev: Darwin's <sys/types.h> has it
// Darwin's struct stat names its times st_[amc]timespec (and has no st_[amc]tim).
#define st_atimespec st_atim
#define st_mtimespec st_mtim
#define st_ctimespec st_ctim
// glibc calls Darwin lacks: a macOS branch that reaches one does not compile.
#define getrandom getrandom_is_not_on_macos
#define pipe2 pipe2_is_not_on_macos
#define sigtimedwait sigtimedwait_is_not_on_macos
#define renameat2 renameat2_is_not_on_macos
#ifdef __cplusplus
extern "C" {
#endif
#define POSIX_SPAWN_CLOEXEC_DEFAULT 0x4000
#define _CS_DARWIN_USER_TEMP_DIR 65537
#define RENAME_EXCL 0x00000004
int renamex_np(const char* from, const char* to, unsigned int flags);
#ifdef __cplusplus
}
#endif
