#!/usr/bin/env python3
"""Install core of the mailbox add-on release (protocol 1).

  entry.py install   --protocol 1 [--no-integrate] [--min-version V] [--json]
  entry.py status    --protocol 1 [--json]
  entry.py integrate --protocol 1 --hosts a,b [--json]

Layout under ~/Library/Application Support/OmbrelVMManager-Mailbox:
  releases/<X.Y.Z>[-N]/  one full release tree each; a reinstall of the same
                         version gets a fresh name (-N) so that the tree a
                         reader may hold is never changed or moved
  releases/.old-current-<hex>/   a plain folder found at `current`, kept as is
                         (swapped with the new link in one step where the
                         platform can exchange two names)
  current  -> releases/<tree>    the active release (switched in one rename)
  previous -> releases/<tree>    the release active before it (kept for rollback)
  bin/ombrel-mailbox -> ../current/bin/ombrel-mailbox   the active release's tool
  skills.json            what this core last wrote into each skill file
  .lock                  serialises installs and skill writes
  .switch.json           present only while a switch is in flight

An install prepares everything first (the new tree copied and flushed, the
mailbox folders, the tool link) and switches `current` last; a run killed at
any point leaves `current` on a whole tree, and the next run finishes or
undoes what the journal says and sweeps the temporary names. Trees nothing
points at are removed only after a switch, and not at all while `current` or
`previous` is a link that does not resolve to a tree under releases/.

SIGTERM, SIGINT and SIGHUP end a run through its clean-up (a new tree not yet
switched in goes; the switch itself and its record are never cut in two); a
staging tree of a run killed outright goes with the next run, under the lock.
A run that cannot have the lock within LOCK_WAIT_SECONDS answers
"core_lock_busy" with exit status 75. Only trees the running user owns inside
its own application folder are ever pruned.

Runs under `python3 -I` with the standard library only (Python 3.9+); HOME
comes from the environment.
"""
import argparse
import contextlib
import errno
import fcntl
import hashlib
import json
import os
import re
import secrets
import shutil
import signal
import stat
import sys
import time
import unicodedata

PROTOCOL = "1"
APP_DIR_NAME = "OmbrelVMManager-Mailbox"
SKILL_NAME = "ombrel-mailbox"
SKILL_FILE = "SKILL.md"
BASE_APP_BUNDLE = "Ombrel VM 管理器.app"
VERSION_RE = re.compile(r"\A([0-9]{1,6})\.([0-9]{1,6})\.([0-9]{1,6})\Z")
# Names of release trees under releases/: the version, or the version with a
# counter for a reinstall.
TREE_RE = re.compile(r"\A[0-9]{1,6}\.[0-9]{1,6}\.[0-9]{1,6}(?:-[0-9]{1,4})?\Z")
# Temporary names this core makes: ".<name>.<12 hex>.tmp" beside the target,
# and staging or set-aside trees under releases/.
TMP_RE = re.compile(r"\A\.(.+)\.[0-9a-f]{12}\.tmp\Z")
RELEASES_TMP_RE = re.compile(r"\A\.(?:staging|old)-[0-9a-f]{12}\Z")
KEPT_PREFIX = ".old-current-"
JOURNAL = ".switch.json"
MANIFEST = "skills.json"
CLI_LINK_TARGET = os.path.join("..", "current", "bin", "ombrel-mailbox")
O_NOFOLLOW = getattr(os, "O_NOFOLLOW", 0)
O_DIRECTORY = getattr(os, "O_DIRECTORY", 0)
# sendfile between two files: Linux only (macOS's wants a socket).
SENDFILE_FILES = sys.platform.startswith("linux") and hasattr(os, "sendfile")
STAGING_RE = re.compile(r"\A\.staging-[0-9a-f]{12}\Z")
# How long a run waits for the core's own lock: well inside the front end's
# 90 s bound for the whole run, so that a held lock is reported as such.
LOCK_WAIT_SECONDS = 60
# The exit status of a run that found the core's lock held for the whole wait.
EXIT_LOCK_BUSY = 75
STOP_SIGNALS = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)

# Skill hosts: key, label, the host's folder under HOME. The skill goes to
# <host folder>/skills/ombrel-mailbox/SKILL.md.
HOSTS = (
    ("claude-code", "Claude Code", ".claude"),
    ("codex", "Codex CLI", ".codex"),
    ("gemini-cli", "Gemini CLI", ".gemini"),
    ("cursor", "Cursor", ".cursor"),
    ("opencode", "OpenCode", ".config/opencode"),
)
SKILL_SUBDIRS = ("skills", SKILL_NAME)

RELEASE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class CoreError(Exception):
    pass


class LockBusy(CoreError):
    pass


class Interrupted(BaseException):
    """A stop signal: raised where the run is, so that every clean-up on the
    way out runs (a BaseException, so no `except Exception` swallows it)."""

    def __init__(self, sig):
        super().__init__("interrupted by signal %d" % sig)
        self.sig = sig


# The first stop signal, and how many sections that must not be cut are
# running; inside them the signal waits until the section ends.
_stop = {"sig": None, "defer": 0}


def _on_stop_signal(sig, _frame):
    if _stop["sig"] is not None:
        return  # one is already on its way out: let its clean-up finish
    _stop["sig"] = sig
    if _stop["defer"] == 0:
        raise Interrupted(sig)


def handle_stop_signals():
    for sig in STOP_SIGNALS:
        signal.signal(sig, _on_stop_signal)


@contextlib.contextmanager
def signals_deferred():
    """A section a stop signal must not cut (a switch and the note that it
    happened, a clean-up): the signal is raised once the section is done."""
    _stop["defer"] += 1
    try:
        yield
    finally:
        _stop["defer"] -= 1
    if _stop["defer"] == 0 and _stop["sig"] is not None:
        raise Interrupted(_stop["sig"])


# --- paths -------------------------------------------------------------------

def home_dir():
    home = os.environ.get("HOME")
    if not home:
        import pwd
        home = pwd.getpwuid(os.getuid()).pw_dir
    if not home or not os.path.isabs(home):
        raise CoreError("HOME is not an absolute path")
    return home


def app_dir():
    return os.path.join(home_dir(), "Library", "Application Support", APP_DIR_NAME)


def cli_install_path():
    return os.path.join(app_dir(), "bin", "ombrel-mailbox")


def mailbox_dir():
    return os.path.join(home_dir(), "OmbrelMailbox")


def host_dir(host_rel):
    return os.path.join(home_dir(), host_rel)


def skill_path(host_rel):
    return os.path.join(host_dir(host_rel), *SKILL_SUBDIRS, SKILL_FILE)


# --- versions ----------------------------------------------------------------

def parse_version(text):
    m = VERSION_RE.match(text) if isinstance(text, str) else None
    if not m:
        raise CoreError("version must look like X.Y.Z: %r" % (text,))
    return tuple(int(g) for g in m.groups())


def read_release_version(tree):
    path = os.path.join(tree, "release.json")
    st = os.lstat(path)
    if not stat.S_ISREG(st.st_mode):
        raise CoreError("release.json is not a regular file: %s" % path)
    with open(path, "r", encoding="utf-8") as f:
        data = json.load(f)
    if not isinstance(data, dict) or not isinstance(data.get("version"), str):
        raise CoreError("release.json has no version: %s" % path)
    parse_version(data["version"])
    return data["version"]


def tree_version(tree):
    """Version of a whole release tree as a tuple, or None when it has none."""
    try:
        return parse_version(read_release_version(tree))
    except (OSError, ValueError, CoreError):
        return None


# --- small file helpers --------------------------------------------------------

def tmp_name(path):
    return os.path.join(os.path.dirname(path),
                        ".%s.%s.tmp" % (os.path.basename(path), secrets.token_hex(6)))


def full_fsync(fd):
    """fsync, and on macOS F_FULLFSYNC, without which the drive may still hold
    the data in its cache."""
    if hasattr(fcntl, "F_FULLFSYNC"):
        try:
            fcntl.fcntl(fd, fcntl.F_FULLFSYNC)
            return
        except OSError:
            pass  # a file system without it: fsync is what there is
    os.fsync(fd)


def fsync_dir(path):
    fd = os.open(path, os.O_RDONLY | O_DIRECTORY)
    try:
        full_fsync(fd)
    finally:
        os.close(fd)


def syncfs(fd):
    """Flushes the whole file system that holds `fd` (Linux). Answers False
    where there is no such call; raises on a write-back error, which the
    kernel reports for writes since `fd` was opened."""
    if not sys.platform.startswith("linux"):
        return False
    try:
        import ctypes
        fn = getattr(ctypes.CDLL(None, use_errno=True), "syncfs", None)
    except (ImportError, OSError):
        return False
    if fn is None:
        return False
    fn.argtypes = [ctypes.c_int]
    fn.restype = ctypes.c_int
    if fn(fd) == 0:
        return True
    err = ctypes.get_errno()
    if err == errno.ENOSYS:
        return False
    raise OSError(err, os.strerror(err))


def atomic_write(path, data, mode=0o644):
    """Writes bytes to a hidden sibling, flushes it, then renames it over `path`."""
    tmp = tmp_name(path)
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | O_NOFOLLOW, mode)
    try:
        with os.fdopen(fd, "wb") as f:
            fd = -1
            f.write(data)
            f.flush()
            os.fchmod(f.fileno(), mode)
            full_fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        if fd >= 0:
            os.close(fd)
        with contextlib.suppress(OSError):
            os.unlink(tmp)
        raise


def atomic_symlink(target, link):
    """Points `link` at `target` in one rename: readers see the old or the new link."""
    tmp = tmp_name(link)
    os.symlink(target, tmp)
    try:
        os.replace(tmp, link)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(tmp)
        raise


def _libc_exchange():
    """The platform's call that swaps two names in one step, as a function of
    two paths answering 0 or -1, or None where there is none."""
    try:
        import ctypes
        libc = ctypes.CDLL(None, use_errno=True)
    except (ImportError, OSError):
        return None
    if sys.platform.startswith("linux"):
        fn = getattr(libc, "renameat2", None)      # glibc 2.28 and later
        if fn is None:
            return None
        fn.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_uint]
        fn.restype = ctypes.c_int
        at_fdcwd, rename_exchange = -100, 2
        return lambda a, b: fn(at_fdcwd, os.fsencode(a), at_fdcwd, os.fsencode(b), rename_exchange)
    if sys.platform == "darwin":
        fn = getattr(libc, "renamex_np", None)
        if fn is None:
            return None
        fn.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_uint]
        fn.restype = ctypes.c_int
        rename_swap = 0x2
        return lambda a, b: fn(os.fsencode(a), os.fsencode(b), rename_swap)
    return None


def exchange(a, b):
    """Swaps the names `a` and `b` atomically. Answers False, with nothing
    changed, where the platform or the file system cannot; raises on any
    other failure."""
    call = _libc_exchange()
    if call is None:
        return False
    if call(a, b) == 0:
        return True
    import ctypes
    err = ctypes.get_errno()
    if err in (errno.ENOSYS, errno.EINVAL, errno.ENOTSUP, errno.EOPNOTSUPP):
        return False
    raise OSError(err, os.strerror(err), a, None, b)


def makedirs_synced(path, mode=0o755):
    """os.makedirs, each folder it makes flushed into its parent."""
    missing = []
    p = path
    while not os.path.isdir(p):
        missing.append(p)
        parent = os.path.dirname(p)
        if parent == p:
            break
        p = parent
    for d in reversed(missing):
        try:
            os.mkdir(d, mode)
        except FileExistsError:
            continue
        fsync_dir(os.path.dirname(d))
    if not os.path.isdir(path):
        raise NotADirectoryError(errno.ENOTDIR, os.strerror(errno.ENOTDIR), path)


def read_link(path):
    try:
        return os.readlink(path)
    except OSError:
        return None


def remove_tree(path):
    if os.path.islink(path) or not os.path.isdir(path):
        with contextlib.suppress(FileNotFoundError):
            os.unlink(path)
        return
    shutil.rmtree(path)


def sweep_tmp(directory, stem=None):
    """Removes this core's temporary names left in `directory` (a path or an
    open folder) by a killed run."""
    dir_fd = directory if isinstance(directory, int) else None
    try:
        names = os.listdir(directory)
    except FileNotFoundError:
        return
    for name in names:
        m = TMP_RE.match(name)
        if not m or (stem is not None and m.group(1) != stem):
            continue
        p = name if dir_fd is not None else os.path.join(directory, name)
        with contextlib.suppress(FileNotFoundError):
            if not stat.S_ISDIR(os.stat(p, dir_fd=dir_fd, follow_symlinks=False).st_mode):
                os.unlink(p, dir_fd=dir_fd)


@contextlib.contextmanager
def install_lock(base, wait=None):
    """The core's own lock. A run that cannot have it within `wait` seconds
    (LOCK_WAIT_SECONDS) says that another install holds it."""
    wait = LOCK_WAIT_SECONDS if wait is None else wait
    fd = os.open(os.path.join(base, ".lock"), os.O_RDWR | os.O_CREAT | O_NOFOLLOW, 0o600)
    try:
        deadline = time.monotonic() + wait
        while True:
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except BlockingIOError:
                if time.monotonic() >= deadline:
                    raise LockBusy("另一个安装正在使用安装核心（%s 已被占用 %d 秒）"
                                   % (os.path.join(base, ".lock"), wait)) from None
                time.sleep(0.05)
        yield
    finally:
        os.close(fd)


def copy_file(src, dest, umask):
    """Copies one regular file with its permission bits (at most 0755)."""
    sfd = os.open(src, os.O_RDONLY | O_NOFOLLOW)
    try:
        st = os.fstat(sfd)
        if not stat.S_ISREG(st.st_mode):
            return False
        mode = stat.S_IMODE(st.st_mode) & 0o755
        dfd = os.open(dest, os.O_WRONLY | os.O_CREAT | os.O_EXCL | O_NOFOLLOW, mode)
        try:
            if SENDFILE_FILES:
                # The size when opened is what is copied.
                done = 0
                while done < st.st_size:
                    n = os.sendfile(dfd, sfd, done, st.st_size - done)
                    if n == 0:
                        break
                    done += n
            else:
                while True:
                    chunk = os.read(sfd, 1 << 20)
                    if not chunk:
                        break
                    view = memoryview(chunk)
                    while view:
                        view = view[os.write(dfd, view):]
            if mode & umask:
                os.fchmod(dfd, mode)
        finally:
            os.close(dfd)
    finally:
        os.close(sfd)
    return True


def copy_tree(src, dest, made, umask):
    """Copies the release tree without flushing; appends each file and folder
    made to `made`, every folder after its contents. Links and special files
    are never followed or copied."""
    os.mkdir(dest, 0o755)
    with os.scandir(src) as it:
        entries = sorted(it, key=lambda e: e.name)
    for e in entries:
        if e.name == "__pycache__":
            continue
        s, d = os.path.join(src, e.name), os.path.join(dest, e.name)
        if e.is_dir(follow_symlinks=False):
            copy_tree(s, d, made, umask)
        elif e.is_file(follow_symlinks=False) and copy_file(s, d, umask):
            made.append(d)
    os.chmod(dest, 0o755)
    made.append(dest)


def flush_each(made):
    """The second pass: every file, then each folder after everything in it."""
    last = len(made) - 1
    for i, path in enumerate(made):
        fd = os.open(path, os.O_RDONLY | O_NOFOLLOW)
        try:
            if i == last:
                # One full flush at the end pushes what the others left in
                # the drive's cache.
                full_fsync(fd)
            else:
                os.fsync(fd)
        finally:
            os.close(fd)


def copy_release(src, dest):
    """Copies the release tree, every file and folder on disk before the call
    returns. The whole tree is written first and flushed after, in one
    file-system flush where there is one (on a descriptor opened before the
    first write, so that it reports their errors), else file by file;
    nothing refers to `dest` before this returns."""
    fs_fd = os.open(os.path.dirname(dest), os.O_RDONLY | O_DIRECTORY)
    try:
        umask = os.umask(0o022)
        os.umask(umask)
        made = []
        copy_tree(src, dest, made, umask)
        if not syncfs(fs_fd):
            flush_each(made)
    finally:
        os.close(fs_fd)


# --- install -----------------------------------------------------------------

def link_tree(base, name):
    """Reads the link `base/name` (`current` or `previous`) the way the system
    follows it: relative or absolute, through `./`, `..` and trailing slashes.
    Answers (kind, tree): ("none", None) when nothing is there, ("plain", None)
    for something that is not a link (a folder of the user's, say), ("tree", X) when the link resolves to the
    folder releases/X, and ("foreign", target) for a link that resolves
    anywhere else, to something that is not a folder, or nowhere."""
    path = os.path.join(base, name)
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return "none", None
    if not stat.S_ISLNK(st.st_mode):
        return "plain", None
    target = os.readlink(path)
    resolved = os.path.realpath(path)
    releases = os.path.realpath(os.path.join(base, "releases"))
    try:
        is_dir = stat.S_ISDIR(os.lstat(resolved).st_mode)
    except OSError:
        is_dir = False
    if is_dir and os.path.dirname(resolved) == releases:
        return "tree", os.path.basename(resolved)
    return "foreign", target


def tree_link(base, name):
    """"releases/X" for a link that resolves to a release tree, else None."""
    kind, tree = link_tree(base, name)
    return os.path.join("releases", tree) if kind == "tree" else None


def fresh_tree_name(releases, version):
    stem = "%d.%d.%d" % version
    for n in range(10000):
        name = stem if n == 0 else "%s-%d" % (stem, n)
        if not os.path.lexists(os.path.join(releases, name)):
            return name
    raise CoreError("no free release folder name under %s" % releases)


def set_previous(base, target):
    link = os.path.join(base, "previous")
    if target is None:
        if os.path.lexists(link):
            os.unlink(link)
    elif read_link(link) != target:
        atomic_symlink(target, link)


def owned_releases(base):
    """The real path of releases/ when it lies inside the application folder
    and both are the running user's; None otherwise (a releases/ that leads
    into someone else's folder): nothing there is this core's to remove."""
    releases = os.path.join(base, "releases")
    real_base = os.path.realpath(base)
    real = os.path.realpath(releases)
    try:
        owned = (os.lstat(base).st_uid == os.getuid() and os.stat(releases).st_uid == os.getuid())
    except OSError:
        return None
    if not owned or os.path.dirname(real) != real_base:
        return None
    return real


def prunable(releases, name):
    """An entry of releases/ (a real path inside the application folder) that
    the running user owns."""
    try:
        return os.lstat(os.path.join(releases, name)).st_uid == os.getuid()
    except OSError:
        return False


def prune(base, keep):
    """Removes release trees nothing points at and left-over staging trees.
    Folders set aside from a plain `current` are the user's and stay."""
    releases = owned_releases(base)
    if releases is None:
        raise CoreError("%s 不在本程序的应用文件夹之内或不属于当前用户，未清理任何旧版本"
                        % os.path.join(base, "releases"))
    for name in os.listdir(releases):
        if name in keep or not prunable(releases, name):
            continue
        if name.startswith(KEPT_PREFIX):
            # A link under a kept name is only ever the switch link of a run
            # killed before its exchange; a folder there is the user's.
            p = os.path.join(releases, name)
            if os.path.islink(p):
                os.unlink(p)
            continue
        if TREE_RE.match(name) or RELEASES_TMP_RE.match(name):
            remove_tree(os.path.join(releases, name))


def sweep_staging(base):
    """Removes the staging trees of killed runs (nothing ever points at one),
    under the core's lock, before this run makes its own."""
    releases = owned_releases(base)
    if releases is None:
        return
    for name in os.listdir(releases):
        if STAGING_RE.match(name) and prunable(releases, name):
            remove_tree(os.path.join(releases, name))


def kept_trees(base):
    """The trees `current` and `previous` lead to. Raises when either is a
    link this core cannot place inside releases/: then nothing may go."""
    keep = set()
    for name in ("current", "previous"):
        kind, tree = link_tree(base, name)
        if kind == "foreign":
            raise CoreError("%s 指向 %s，不在 releases/ 之内或无法解析，未清理任何旧版本"
                            % (os.path.join(base, name), tree))
        if kind == "tree":
            keep.add(tree)
    return keep


def prune_unreferenced(base):
    prune(base, kept_trees(base))


def read_journal(base):
    path = os.path.join(base, JOURNAL)
    try:
        with open(path, "r", encoding="utf-8") as f:
            j = json.load(f)
    except FileNotFoundError:
        return None
    except (OSError, ValueError):
        j = None
    if not isinstance(j, dict) or not isinstance(j.get("to"), str):
        j = {}
    return j


def recover(base):
    """Finishes or undoes the switch a killed run was making."""
    j = read_journal(base)
    if j is None:
        return
    current = os.path.join(base, "current")
    releases = os.path.join(base, "releases")
    adopt = j.get("adopt")
    if not os.path.lexists(current):
        # Killed between setting a plain `current` folder aside and the switch:
        # back to the old folder, in place as a release tree.
        if isinstance(adopt, str) and os.path.isdir(os.path.join(releases, adopt)):
            atomic_symlink(os.path.join("releases", adopt), current)
    elif j.get("to") and tree_link(base, "current") == os.path.normpath(j["to"]):
        # The switch happened only if `current` resolves to the tree the
        # record names; otherwise the old release is still active and the
        # record's `previous` must not be applied.
        prev = j.get("previous")
        # A folder of the user's at `previous` stays; that is no reason to
        # stop this install.
        with contextlib.suppress(OSError):
            set_previous(base, prev if isinstance(prev, str) else None)
    os.unlink(os.path.join(base, JOURNAL))
    fsync_dir(base)


def mailbox_paths():
    root = mailbox_dir()
    return (root, os.path.join(root, "inbox"), os.path.join(root, "outbox"))


def refuse_mailbox(path):
    raise CoreError("信箱文件夹 %s 不是普通文件夹（是文件或符号链接），未做任何更改" % path)


def refuse_bindir(path):
    raise CoreError("%s 不是文件夹，未做任何更改" % path)


def blocked(path):
    """Something other than a real folder is at `path`."""
    try:
        return not stat.S_ISDIR(os.lstat(path).st_mode)
    except FileNotFoundError:
        return False


def refuse_blocked_places():
    """Checks every place the new release needs before anything is made, so
    that a refusal has changed nothing."""
    for path in mailbox_paths():
        if blocked(path):
            refuse_mailbox(path)
    bindir = os.path.dirname(cli_install_path())
    if blocked(bindir):
        refuse_bindir(bindir)


def prepare_mailbox():
    for path in mailbox_paths():
        try:
            os.mkdir(path, 0o700)
        except FileExistsError:
            pass
        if blocked(path):
            refuse_mailbox(path)


def prepare_cli_link():
    """bin/ombrel-mailbox follows `current`, so the switch changes the tool too."""
    dest = cli_install_path()
    bindir = os.path.dirname(dest)
    with contextlib.suppress(FileExistsError):
        os.mkdir(bindir, 0o755)
    if blocked(bindir):
        refuse_bindir(bindir)
    sweep_tmp(bindir)
    if read_link(dest) != CLI_LINK_TARGET:
        atomic_symlink(CLI_LINK_TARGET, dest)
        fsync_dir(bindir)
    return dest


def link_local_bin(dest, warnings):
    local_bin = os.path.join(home_dir(), ".local", "bin")
    link = os.path.join(local_bin, "ombrel-mailbox")
    try:
        makedirs_synced(local_bin)
    except OSError as e:
        warnings.append("could not create %s: %s" % (local_bin, e.strerror or e))
        return
    sweep_tmp(local_bin, "ombrel-mailbox")
    if os.path.lexists(link):
        if read_link(link) != dest:
            warnings.append("%s already exists and was left alone; the tool is at %s" % (link, dest))
        return
    try:
        atomic_symlink(dest, link)
        fsync_dir(local_bin)
    except OSError as e:
        warnings.append("could not link %s: %s" % (link, e.strerror or e))


def after_switch(warnings, what, fn, *args):
    """Runs one step after the switch: the new release is active, so trouble
    here is reported as a warning, never as a failed install."""
    try:
        return fn(*args)
    except Exception as e:  # noqa: BLE001 -- nothing after the switch may fail the run
        warnings.append("新版本已启用，但%s失败：%s" % (what, describe(e)))
        return None


def do_install(args):
    version = read_release_version(RELEASE_ROOT)
    new_v = parse_version(version)
    if args.min_version:
        if new_v < parse_version(args.min_version):
            raise CoreError("release %s is below the minimum version %s" % (version, args.min_version))
    if not os.path.isfile(os.path.join(RELEASE_ROOT, "installer", "entry.py")):
        raise CoreError("release tree has no installer/entry.py: %s" % RELEASE_ROOT)

    refuse_blocked_places()
    base = app_dir()
    makedirs_synced(base)
    releases = os.path.join(base, "releases")
    with contextlib.suppress(FileExistsError):
        os.mkdir(releases, 0o755)
    current = os.path.join(base, "current")
    previous = os.path.join(base, "previous")
    warnings = []

    with install_lock(base):
        # What a killed run left: its switch finished or undone, its
        # temporary names gone. Trees nothing points at stay until the new
        # release is active: an install that fails leaves everything as it
        # found it.
        recover(base)
        sweep_tmp(base)
        sweep_staging(base)

        plain = link_tree(base, "current")[0] == "plain"
        old_v = tree_version(current) if os.path.lexists(current) else None
        # `previous` only ever names a tree of ours under releases/, never
        # wherever else a link may lead.
        old_target = tree_link(base, "current")
        prev_target = tree_link(base, "previous")
        prev_v = tree_version(previous) if prev_target is not None else None

        prepare_mailbox()
        cli = prepare_cli_link()

        name = fresh_tree_name(releases, new_v)
        final = os.path.join(releases, name)
        new_target = os.path.join("releases", name)
        kept = KEPT_PREFIX + secrets.token_hex(6) if plain else None
        if kept and old_v is not None:
            old_target = os.path.join("releases", kept)
        # `previous` after the switch: the release current before it; a
        # reinstall of the same version keeps the one before that.
        if old_v is not None and old_v != new_v and old_target:
            want_prev = old_target
        elif prev_v is not None and prev_v != new_v:
            want_prev = prev_target
        else:
            want_prev = None

        staging = os.path.join(releases, ".staging-" + secrets.token_hex(6))
        journal = os.path.join(base, JOURNAL)
        switched = False
        set_aside = False
        try:
            copy_release(RELEASE_ROOT, staging)
            if read_release_version(staging) != version:
                raise CoreError("复制后的发布目录版本不符：%s" % staging)
            os.rename(staging, final)
            fsync_dir(releases)
            entry = {"to": new_target, "previous": want_prev}
            if kept:
                entry["adopt"] = kept
            atomic_write(journal, json.dumps(entry, sort_keys=True).encode("utf-8"), 0o600)
            fsync_dir(base)
            # A stop signal waits until `switched` tells the truth.
            with signals_deferred():
                if kept:
                    # The new link is made under the kept name and swapped with
                    # the folder in one step, so `current` never goes missing;
                    # where that cannot be done, the folder moves aside first.
                    aside = os.path.join(releases, kept)
                    os.symlink(new_target, aside)
                    if exchange(aside, current):
                        set_aside = True
                    else:
                        os.unlink(aside)
                        os.rename(current, aside)
                        set_aside = True
                        atomic_symlink(new_target, current)
                else:
                    atomic_symlink(new_target, current)
                switched = True
        finally:
            if not switched:
                with signals_deferred():
                    if kept and os.path.islink(os.path.join(releases, kept)):
                        with contextlib.suppress(OSError):
                            os.unlink(os.path.join(releases, kept))
                    if set_aside and not os.path.lexists(current):
                        with contextlib.suppress(OSError):
                            os.rename(os.path.join(releases, kept), current)
                    for p in (staging, final):
                        with contextlib.suppress(OSError):
                            remove_tree(p)
                    with contextlib.suppress(OSError):
                        os.unlink(journal)

        after_switch(warnings, "写入磁盘", fsync_dir, base)
        if kept:
            # The user's folder now has its name under releases/.
            after_switch(warnings, "写入磁盘", fsync_dir, releases)
            warnings.append("%s 是一个普通文件夹（不是本程序建立的链接），已原样保留在 %s"
                            % (current, os.path.join(releases, kept)))
        # The journal goes once `previous` has been set (or could not be: a
        # folder of the user's there stays); a kill before that leaves it to
        # the next run.
        after_switch(warnings, "更新 previous 链接", set_previous, base, want_prev)
        after_switch(warnings, "结束切换记录", finish_journal, base)
        # The replaced trees go only now: `current` no longer leads to them.
        after_switch(warnings, "清理旧版本", prune_unreferenced, base)
        after_switch(warnings, "链接命令行工具", link_local_bin, cli, warnings)
        prev_version = None
        if read_link(previous) is not None:
            with contextlib.suppress(OSError, ValueError, CoreError):
                prev_version = read_release_version(previous)

    written = []
    if not args.no_integrate:
        detected = [h[0] for h in HOSTS if os.path.isdir(host_dir(h[2]))]
        result = after_switch(warnings, "写入 Skill", write_skills, detected)
        if result is not None:
            written, errors, skill_warnings = result
            warnings.extend(errors + skill_warnings)

    reply = {
        "ok": True,
        "version": version,
        "status": "installed",
        "cli_path": cli,
        "release_dir": final,
        "previous_version": prev_version,
        "warnings": warnings,
    }
    if written:
        reply["skills_written"] = written
    return reply


def finish_journal(base):
    os.unlink(os.path.join(base, JOURNAL))
    fsync_dir(base)


# --- status and skills -------------------------------------------------------

def open_below(dir_fd, name, create):
    """Opens the folder `name` under `dir_fd` without following a link."""
    if create:
        with contextlib.suppress(FileExistsError):
            os.mkdir(name, 0o755, dir_fd=dir_fd)
    return os.open(name, os.O_RDONLY | O_DIRECTORY | O_NOFOLLOW, dir_fd=dir_fd)


def skill_dir_fd(host_rel, create):
    """The skill's folder under a host folder, every level below the host
    folder a real folder (a link there is refused, never followed)."""
    fd = os.open(host_dir(host_rel), os.O_RDONLY | O_DIRECTORY)
    try:
        for name in SKILL_SUBDIRS:
            nfd = open_below(fd, name, create)
            os.close(fd)
            fd = nfd
        return fd
    except BaseException:
        os.close(fd)
        raise


def skill_installed(host_rel):
    try:
        fd = skill_dir_fd(host_rel, create=False)
    except OSError:
        return False
    try:
        return stat.S_ISREG(os.stat(SKILL_FILE, dir_fd=fd, follow_symlinks=False).st_mode)
    except OSError:
        return False
    finally:
        os.close(fd)


def installed_version():
    try:
        return read_release_version(os.path.join(app_dir(), "current"))
    except (OSError, ValueError, CoreError):
        return None


def skill_items():
    items = []
    for key, label, host_rel in HOSTS:
        items.append({
            "host": key,
            "label": label,
            "detected": os.path.isdir(host_dir(host_rel)),
            "installed": skill_installed(host_rel),
            "skill_path": skill_path(host_rel),
        })
    return items


def real_dir(path):
    try:
        return stat.S_ISDIR(os.lstat(path).st_mode)
    except OSError:
        return False


def checklist(skills):
    cli = cli_install_path()
    base_app = any(os.path.isdir(os.path.join(d, BASE_APP_BUNDLE))
                   for d in ("/Applications", os.path.join(home_dir(), "Applications")))
    return [
        {"id": "cli_installed", "label": "命令行工具 ombrel-mailbox 已安装",
         "done": os.path.isfile(cli) and os.access(cli, os.X_OK)},
        {"id": "base_app", "label": "已安装 Ombrel VM 管理器",
         "done": base_app},
        {"id": "mailbox_dir", "label": "共享信箱文件夹 ~/OmbrelMailbox 已创建",
         "done": real_dir(mailbox_dir()) and real_dir(os.path.join(mailbox_dir(), "outbox"))},
        {"id": "skill_written", "label": "至少一个 AI 工具已写入信箱 Skill",
         "done": any(s["installed"] for s in skills)},
    ]


def do_status(_args):
    skills = skill_items()
    return {"ok": True, "version": installed_version(), "skills": skills,
            "checklist": checklist(skills)}


def _unsafe_char(ch):
    return ch == "`" or ch == "\\" or unicodedata.category(ch) in ("Cc", "Cf", "Cs", "Zl", "Zp")


def markdown_path(path):
    """A path as a Markdown code span. Plain paths appear as they are; one
    holding a backtick, a backslash, a control or line-separator character is
    written as an escaped JSON string, so it cannot end the span or start a
    new line in the skill."""
    if not any(_unsafe_char(ch) for ch in path):
        return "`%s`" % path
    out = []
    for ch in path:
        if ch == "\\":
            out.append("\\\\")
        elif ch == '"':
            out.append('\\"')
        elif ch != "`" and _unsafe_char(ch):
            code = ord(ch)
            out.append("\\u%04x" % code if code < 0x10000 else
                       "\\u%04x\\u%04x" % (0xD800 + ((code - 0x10000) >> 10),
                                            0xDC00 + ((code - 0x10000) & 0x3FF)))
        else:
            out.append(ch)
    text = '"%s"' % "".join(out)
    fence = "`" * (max((len(r) for r in re.findall(r"`+", text)), default=0) + 1)
    return "%s %s %s" % (fence, text, fence)


def skill_text():
    with open(os.path.join(RELEASE_ROOT, "skill", SKILL_FILE), "r", encoding="utf-8") as f:
        return f.read().replace("`@CLI_PATH@`", markdown_path(cli_install_path()))


def load_manifest(base):
    try:
        with open(os.path.join(base, MANIFEST), "r", encoding="utf-8") as f:
            data = json.load(f)
    except (OSError, ValueError):
        return {}
    files = data.get("files") if isinstance(data, dict) else None
    return {k: v for k, v in files.items() if isinstance(v, str)} if isinstance(files, dict) else {}


def save_manifest(base, files):
    sweep_tmp(base, MANIFEST)
    atomic_write(os.path.join(base, MANIFEST),
                 json.dumps({"files": files}, ensure_ascii=False, sort_keys=True).encode("utf-8"),
                 0o600)
    fsync_dir(base)


def backup_name(fd):
    stamp = time.strftime("%Y%m%d-%H%M%S")
    for n in range(1000):
        name = "%s.bak-%s%s" % (SKILL_FILE, stamp, "" if n == 0 else "-%d" % n)
        try:
            os.stat(name, dir_fd=fd, follow_symlinks=False)
        except FileNotFoundError:
            return name
    raise CoreError("no free backup name for %s" % SKILL_FILE)


def write_skill(host_rel, data, manifest, warnings):
    """Writes one host's skill file; a file this core did not write is kept
    aside first. Returns the path written."""
    path = skill_path(host_rel)
    fd = skill_dir_fd(host_rel, create=True)
    try:
        sweep_tmp(fd, SKILL_FILE)
        try:
            st = os.stat(SKILL_FILE, dir_fd=fd, follow_symlinks=False)
        except FileNotFoundError:
            st = None
        if st is not None and stat.S_ISDIR(st.st_mode):
            raise CoreError("%s 是文件夹，未写入 Skill" % path)
        if st is not None:
            ours = False
            if stat.S_ISREG(st.st_mode):
                rfd = os.open(SKILL_FILE, os.O_RDONLY | O_NOFOLLOW, dir_fd=fd)
                with os.fdopen(rfd, "rb") as f:
                    old = f.read()
                digest = hashlib.sha256(old).hexdigest()
                ours = old == data or manifest.get(path) == digest
            if not ours:
                bak = backup_name(fd)
                os.rename(SKILL_FILE, bak, src_dir_fd=fd, dst_dir_fd=fd)
                warnings.append("%s 不是本程序写入的版本（可能已被修改），原文件已另存为 %s"
                                % (path, os.path.join(os.path.dirname(path), bak)))
        tmp = ".%s.%s.tmp" % (SKILL_FILE, secrets.token_hex(6))
        wfd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | O_NOFOLLOW, 0o644, dir_fd=fd)
        try:
            with os.fdopen(wfd, "wb") as f:
                f.write(data)
                f.flush()
                os.fchmod(f.fileno(), 0o644)
                full_fsync(f.fileno())
            os.replace(tmp, SKILL_FILE, src_dir_fd=fd, dst_dir_fd=fd)
        except BaseException:
            with contextlib.suppress(OSError):
                os.unlink(tmp, dir_fd=fd)
            raise
        full_fsync(fd)
    finally:
        os.close(fd)
    manifest[path] = hashlib.sha256(data).hexdigest()
    return path


def write_skills(keys):
    """Writes the skill into each named host that is installed here.
    Returns (written, per-host errors, warnings)."""
    table = {h[0]: h for h in HOSTS}
    data = skill_text().encode("utf-8")
    base = app_dir()
    written, errors, warnings = [], [], []
    makedirs_synced(base)
    with install_lock(base):
        manifest = load_manifest(base)
        for key in keys:
            _key, label, host_rel = table[key]
            if not os.path.isdir(host_dir(host_rel)):
                errors.append("未检测到 %s（%s 不存在），未写入 Skill" % (label, host_dir(host_rel)))
                continue
            try:
                path = write_skill(host_rel, data, manifest, warnings)
            except OSError as e:
                if e.errno in (errno.ELOOP, errno.ENOTDIR):
                    errors.append("%s 下有符号链接或非文件夹，未写入 Skill：%s"
                                  % (host_dir(host_rel), describe(e)))
                else:
                    errors.append("%s：%s" % (label, describe(e)))
                continue
            except CoreError as e:
                errors.append(str(e))
                continue
            written.append({"host": key, "path": path})
        if written:
            save_manifest(base, manifest)
    return written, errors, warnings


def do_integrate(args):
    keys = args.hosts.split(",") if args.hosts is not None else []
    known = [h[0] for h in HOSTS]
    if not keys or any(not k for k in keys):
        raise CoreError("--hosts needs one or more host keys separated by commas (known: %s)"
                        % ", ".join(known))
    unknown = [k for k in keys if k not in known]
    if unknown:
        raise CoreError("unknown skill host: %s (known: %s)" % (", ".join(unknown), ", ".join(known)))
    ordered = list(dict.fromkeys(keys))
    written, errors, warnings = write_skills(ordered)
    reply = {"ok": not errors, "written": written, "warnings": warnings,
             "checklist": checklist(skill_items())}
    if errors:
        reply["error"] = "；".join(errors)
    return reply


# --- command line ------------------------------------------------------------

class ArgError(Exception):
    pass


class Parser(argparse.ArgumentParser):
    def error(self, message):
        raise ArgError(message)


def build_parser():
    parser = Parser(prog="entry.py", add_help=False)
    sub = parser.add_subparsers(dest="command", required=True, parser_class=Parser)
    for name in ("install", "status", "integrate"):
        p = sub.add_parser(name, add_help=False)
        p.add_argument("--protocol", required=True)
        p.add_argument("--json", action="store_true")
        if name == "install":
            p.add_argument("--no-integrate", action="store_true")
            p.add_argument("--min-version")
        if name == "integrate":
            p.add_argument("--hosts", required=True)
    return parser


def describe(e):
    text = str(e)
    return text if text else type(e).__name__


def emit(reply, as_json):
    if as_json:
        sys.stdout.write(json.dumps(reply, ensure_ascii=False, sort_keys=True) + "\n")
        return
    if not reply.get("ok"):
        sys.stdout.write("error: %s\n" % reply.get("error"))
        return
    for k in sorted(reply):
        if k != "ok":
            sys.stdout.write("%s: %s\n" % (k, json.dumps(reply[k], ensure_ascii=False)))


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    as_json = "--json" in argv
    try:
        args = build_parser().parse_args(argv)
    except ArgError as e:
        emit({"ok": False, "error": "usage: %s" % e}, as_json)
        return 2
    if args.protocol != PROTOCOL:
        emit({"ok": False, "error": "unsupported protocol %s (this core speaks %s)"
              % (args.protocol, PROTOCOL)}, as_json)
        return 2
    handlers = {"install": do_install, "status": do_status, "integrate": do_integrate}
    try:
        reply = handlers[args.command](args)
    except Interrupted as e:
        # Every clean-up on the way here has run.
        emit({"ok": False, "error": describe(e), "code": "interrupted"}, as_json)
        return 128 + e.sig
    except LockBusy as e:
        emit({"ok": False, "error": describe(e), "code": "core_lock_busy"}, as_json)
        return EXIT_LOCK_BUSY
    except Exception as e:  # noqa: BLE001 -- every failure answers with an "error"
        emit({"ok": False, "error": describe(e)}, as_json)
        return 1
    emit(reply, as_json)
    return 0 if reply.get("ok") else 1


if __name__ == "__main__":
    handle_stop_signals()
    sys.exit(main())
