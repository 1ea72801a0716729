#!/usr/bin/env python3
"""Packs the sample release tree into ombrelvmmanager-mailbox-v<ver>.tar.gz.

  pack_release.py --tree DIR --out-dir DIR --version 1.2.0 [--version ...]

The archives are reproducible: fixed mtime, uid/gid 0 with empty owner names,
members in sorted pre-order (each directory before its contents, the top
directory first), modes 0755 for directories and executables and 0644
otherwise, no links. "@VERSION@" in every file is replaced by the version.
"""
import argparse
import gzip
import io
import os
import re
import stat
import sys
import tarfile

FIXED_MTIME = 1700000000  # 2023-11-14T22:13:20Z
VERSION_RE = re.compile(r"\A[0-9]{1,6}\.[0-9]{1,6}\.[0-9]{1,6}\Z")
SKIP_NAMES = {"__pycache__", ".DS_Store"}


def top_dir_name(version):
    return "ombrelvmmanager-mailbox-v" + version


def walk_tree(tree):
    """(relative path, is_dir, mode, data) in sorted pre-order."""
    out = []

    def visit(abs_dir, rel_dir):
        for name in sorted(os.listdir(abs_dir)):
            if name in SKIP_NAMES or name.endswith(".pyc") or name.startswith("."):
                continue
            p = os.path.join(abs_dir, name)
            rel = name if not rel_dir else rel_dir + "/" + name
            st = os.lstat(p)
            if stat.S_ISDIR(st.st_mode):
                out.append((rel, True, 0o755, None))
                visit(p, rel)
            elif stat.S_ISREG(st.st_mode):
                mode = 0o755 if st.st_mode & stat.S_IXUSR else 0o644
                with open(p, "rb") as f:
                    out.append((rel, False, mode, f.read()))
            else:
                raise SystemExit("pack_release: not a plain file or directory: %s" % p)

    visit(tree, "")
    return out


def tar_bytes(entries, version):
    top = top_dir_name(version)
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.USTAR_FORMAT) as tar:
        def add(name, is_dir, mode, data):
            info = tarfile.TarInfo(name)
            info.mtime = FIXED_MTIME
            info.uid = info.gid = 0
            info.uname = info.gname = ""
            info.mode = mode
            if is_dir:
                info.type = tarfile.DIRTYPE
                tar.addfile(info)
            else:
                info.type = tarfile.REGTYPE
                info.size = len(data)
                tar.addfile(info, io.BytesIO(data))

        add(top, True, 0o755, None)
        for rel, is_dir, mode, data in entries:
            if data is not None:
                data = data.replace(b"@VERSION@", version.encode("ascii"))
            add(top + "/" + rel, is_dir, mode, data)
    return raw.getvalue()


def gzip_bytes(data):
    out = io.BytesIO()
    # No file name and a fixed time in the gzip header either.
    with gzip.GzipFile(filename="", mode="wb", fileobj=out, mtime=FIXED_MTIME, compresslevel=9) as gz:
        gz.write(data)
    return out.getvalue()


def pack(tree, version):
    if not VERSION_RE.match(version):
        raise SystemExit("pack_release: bad version %r" % version)
    return gzip_bytes(tar_bytes(walk_tree(tree), version))


def write_atomic(path, data):
    tmp = path + ".tmp-%d" % os.getpid()
    with open(tmp, "wb") as f:
        f.write(data)
    os.chmod(tmp, 0o644)
    os.replace(tmp, path)


def main(argv=None):
    p = argparse.ArgumentParser()
    p.add_argument("--tree", required=True)
    p.add_argument("--out-dir", required=True)
    p.add_argument("--version", action="append", required=True)
    args = p.parse_args(argv)
    os.makedirs(args.out_dir, exist_ok=True)
    for v in args.version:
        out = os.path.join(args.out_dir, top_dir_name(v) + ".tar.gz")
        write_atomic(out, pack(args.tree, v))
    return 0


if __name__ == "__main__":
    sys.exit(main())
