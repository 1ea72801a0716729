"""Runs an install core under an audit hook that watches its file-system changes.

  core_probe.py KILL_AT OUT SCRIPT ARGS...

Every mutating operation (open for writing, mkdir, rename/replace, symlink,
unlink, rmdir, chmod, ...) counts one, and so does the look-up of a C library
call that changes names (renameat2, renamex_np: the core looks each up right
before its one call). With KILL_AT > 0 the process sends
itself SIGKILL just before the KILL_AT-th one, so that operation never
happens. OUT receives, when the script ends by itself, one JSON line per
event: mutations as ["m", event, args], flushes as ["fsync", path] and the
look-up of syncfs as ["syncfs"].

KILL_AT may also be SIGNAME@syncfs (SIGTERM@syncfs, say): the process then
sends itself that signal, once, while it looks up syncfs, which is where
the core flushes its new tree, and runs on.
"""
import json
import os
import runpy
import signal
import sys

MUTATING = {
    "os.rename", "os.remove", "os.rmdir", "os.mkdir", "os.symlink", "os.link", "os.chmod",
    "os.chown", "os.truncate", "os.utime", "os.chflags", "shutil.rmtree", "shutil.copyfile",
    "shutil.copymode", "shutil.copystat", "shutil.move",
}
MUTATING_CALLS = {"renameat2", "renamex_np"}
WRITE_FLAGS = os.O_WRONLY | os.O_RDWR | os.O_CREAT | os.O_TRUNC | os.O_APPEND


def main():
    signal_at = None
    if "@" in sys.argv[1]:
        name, _point = sys.argv[1].split("@", 1)
        signal_at = getattr(signal, name)
        kill_at = 0
    else:
        kill_at = int(sys.argv[1])
    out = sys.argv[2]
    script = sys.argv[3]
    log = []
    state = {"n": 0, "on": True, "signal_at": signal_at}

    def fd_path(fd):
        try:
            return os.readlink("/proc/self/fd/%d" % fd)
        except OSError:
            return "fd:%d" % fd

    def hook(event, args):
        if not state["on"]:
            return
        if event == "open":
            flags = args[2] if len(args) > 2 and isinstance(args[2], int) else 0
            if not flags & WRITE_FLAGS:
                return
        elif event == "ctypes.dlsym":
            name = args[1] if len(args) > 1 else None
            if name == "syncfs":
                log.append(["syncfs"])
                sig, state["signal_at"] = state["signal_at"], None
                if sig is not None:
                    os.kill(os.getpid(), sig)
            if name not in MUTATING_CALLS:
                return
            args = (name,)
        elif event not in MUTATING:
            return
        state["n"] += 1
        if state["n"] == kill_at:
            state["on"] = False
            os.kill(os.getpid(), signal.SIGKILL)
        log.append(["m", event, [a if isinstance(a, (str, int, type(None))) else repr(a)
                                 for a in args]])

    real_fsync = os.fsync

    def fsync(fd):
        real_fsync(fd)
        if state["on"]:
            log.append(["fsync", fd_path(fd if isinstance(fd, int) else fd.fileno())])

    os.fsync = fsync
    sys.addaudithook(hook)
    sys.argv = [script] + sys.argv[4:]
    code = 0
    try:
        runpy.run_path(script, run_name="__main__")
    except SystemExit as e:
        code = e.code if isinstance(e.code, int) else (0 if e.code is None else 1)
    state["on"] = False
    with open(out, "w", encoding="utf-8") as f:
        for entry in log:
            f.write(json.dumps(entry) + "\n")
    sys.stdout.flush()
    os._exit(code)


if __name__ == "__main__":
    main()
