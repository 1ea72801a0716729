#!/usr/bin/env python3
"""Compiles the macOS branches of the C++ sources here, with clang and
-Werror, against declarations of our own (this folder) written from Apple's
documented signatures. Catches type errors, C++-only slips and warnings that
only the macOS side has, before a Mac ever builds them. Not a link, not a run.

    check.py BUILD_DIR   (its compile_commands.json gives every file's flags)
"""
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
# Every source with a branch of its own on macOS.
SOURCES = [
    "core/mac_trust.cpp", "core/mac_proxy.cpp", "core/proxy_source.cpp", "core/fetch.cpp",
    "core/curl_api.cpp", "core/process_runner.cpp", "core/probes.cpp", "core/fs_util.cpp",
    "core/installer_config.cpp", "pipeline/base_app.cpp", "pipeline/install_mailbox.cpp",
    "diagnostics/bundle_export.cpp", "app/desktop_services.cpp", "app/main.cpp",
    "app/installer_app.cpp", "app/window_style.cpp",
]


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
        for top in ("app", "cli", "core", "diagnostics", "pipeline"):
            for dirpath, _, files in os.walk(os.path.join(ROOT, top)):
                for name in files:
                    if name.endswith(".h"):
                        rel = os.path.relpath(os.path.join(dirpath, name), ROOT)
                        os.makedirs(os.path.join(tmp, os.path.dirname(rel)), exist_ok=True)
                        with open(os.path.join(ROOT, rel)) as src, open(os.path.join(tmp, rel), "w") as dst:
                            dst.write(simulated(src.read()))
        for rel in SOURCES:
            entry = entries.get(rel)
            if entry is None:
                failed.append(rel + " (not in compile_commands.json)")
                continue
            copy = os.path.join(tmp, rel)
            os.makedirs(os.path.dirname(copy), exist_ok=True)
            with open(os.path.join(ROOT, rel)) as src, open(copy, "w") as dst:
                dst.write(simulated(src.read()))
            cmd = [compiler, "-fsyntax-only", "-DOMBREL_SIM_APPLE=1", "-I", tmp, "-I", HERE,
                   "-include", os.path.join(HERE, "darwin_libc.h")] + flags_for(entry) + \
                  ["-Wall", "-Wextra", "-Werror", copy]
            r = subprocess.run(cmd, cwd=entry.get("directory", build), capture_output=True, text=True)
            if r.returncode != 0:
                failed.append(rel)
                sys.stderr.write(r.stderr.replace(copy, rel))
    for rel in failed:
        print("macOS side does not compile: " + rel, file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
