#!/usr/bin/env python3
"""Compiles every C++ source a Mac builds as a Mac would (the macOS side of
each branch, none of Linux's), with clang and -Werror, against declarations
of our own (this folder) written from Apple's documented signatures and
Darwin's man pages. Catches type errors, warnings only the macOS side has and
glibc-only calls, before a Mac ever builds them. Not a link, not a run.

    check.py BUILD_DIR   (its compile_commands.json gives every file's flags)
"""
import concurrent.futures
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
# Every source a Mac builds (the product and its tests): the macOS branches,
# and the calls outside any branch that only Linux has.
PRODUCT_DIRS = ("app", "cli", "core", "diagnostics", "pipeline", "tests")
# What the Mac's CMake defines besides (the libcurl build-tree runs load).
MAC_DEFINES = ['-DOMBREL_DEV_LIBCURL="/deps/lib/libcurl.4.dylib"',
               '-DOMBREL_REAL_LIBCURL="/deps/lib/libcurl.4.dylib"']


def simulated(text):
    # The copy takes the macOS side of every branch and none of Linux's.
    text = text.replace("__APPLE__", "OMBREL_SIM_APPLE")
    return re.sub(r"\b__linux__\b", "OMBREL_SIM_LINUX", text)


def flags_for(entry):
    args = entry.get("arguments") or shlex.split(entry["command"])
    out, skip = [], False
    for a in args[1:]:
        if skip:
            skip = False
            continue
        if a in ("-o", "-c"):
            skip = True
            continue
        if a == entry["file"] or a.endswith(".cpp"):
            continue
        # A Mac bundle carries no QtDBus.
        if a == "-DQT_DBUS_LIB" or a.endswith("/QtDBus"):
            if out and out[-1] == "-isystem":
                out.pop()
            continue
        out.append(a)
    return out


def linux_only_programs():
    # The test programs a Mac does not build (tests/platforms.cmake).
    with open(os.path.join(ROOT, "tests", "platforms.cmake")) as f:
        m = re.search(r"set\(OMBREL_LINUX_ONLY_PROGRAMS\s+([^)]*)\)", f.read())
    return set(m.group(1).split()) if m else set()


def main():
    build = sys.argv[1]
    compiler = shutil.which("clang++")
    if not compiler:
        print("check.py: no clang++", file=sys.stderr)
        return 77
    with open(os.path.join(build, "compile_commands.json")) as f:
        entries = {os.path.relpath(e["file"], ROOT): e for e in json.load(f)}
    failed = []
    with tempfile.TemporaryDirectory() as tmp:
        # The project's headers too, so that their macOS branches are taken.
        for top in PRODUCT_DIRS:
            for dirpath, _, files in os.walk(os.path.join(ROOT, top)):
                for name in files:
                    if name.endswith(".h"):
                        rel = os.path.relpath(os.path.join(dirpath, name), ROOT)
                        os.makedirs(os.path.join(tmp, os.path.dirname(rel)), exist_ok=True)
                        with open(os.path.join(ROOT, rel)) as src, open(os.path.join(tmp, rel), "w") as dst:
                            dst.write(simulated(src.read()))
        sources = sorted(r for r in entries if r.split(os.sep)[0] in PRODUCT_DIRS and r.endswith(".cpp"))
        jobs = []
        skipped = linux_only_programs()
        for rel in sources:
            entry = entries[rel]
            command = entry.get("command") or " ".join(entry.get("arguments", []))
            if any("/%s.dir/" % target in command for target in skipped):
                continue
            copy = os.path.join(tmp, rel)
            os.makedirs(os.path.dirname(copy), exist_ok=True)
            with open(os.path.join(ROOT, rel)) as src, open(copy, "w") as dst:
                dst.write(simulated(src.read()))
            cmd = [compiler, "-fsyntax-only", "-DOMBREL_SIM_APPLE=1", "-I", tmp, "-I", HERE,
                   "-include", os.path.join(HERE, "darwin_libc.h")] + MAC_DEFINES + flags_for(entry) + \
                  ["-Wall", "-Wextra", "-Werror", copy]
            jobs.append((rel, copy, cmd, entry.get("directory", build)))

        def compile_one(job):
            rel, copy, cmd, cwd = job
            r = subprocess.run(cmd, cwd=cwd, capture_output=True, text=True)
            return rel, r.returncode, r.stderr.replace(copy, rel)

        with concurrent.futures.ThreadPoolExecutor(max_workers=3) as pool:
            for rel, rc, err in pool.map(compile_one, jobs):
                if rc != 0:
                    failed.append(rel)
                    sys.stderr.write(err)
        if not jobs:
            failed.append("(no product source in compile_commands.json)")
    for rel in failed:
        print("macOS side does not compile: " + rel, file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
