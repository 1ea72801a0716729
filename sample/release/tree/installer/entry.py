#!/usr/bin/env python3
"""Install core of the mailbox add-on release (protocol 1).

  entry.py install   --protocol 1 [--no-integrate] [--min-version V] [--json]
  entry.py status    --protocol 1 [--json]
  entry.py integrate --protocol 1 --hosts a,b [--json]

Layout under ~/Library/Application Support/OmbrelVMManager-Mailbox:
  releases/<version>/   one full release tree per version
  current  -> releases/<version>   the active release (switched atomically)
  previous -> releases/<version>   the release active before it (kept for rollback)
  bin/ombrel-mailbox    the command-line tool of the active release

Runs under `python3 -I` with the standard library only (Python 3.9+); HOME
comes from the environment.
"""
import argparse
import contextlib
import errno
import fcntl
import json
import os
import re
import secrets
import shutil
import stat
import sys

PROTOCOL = "1"
APP_DIR_NAME = "OmbrelVMManager-Mailbox"
SKILL_NAME = "ombrel-mailbox"
BASE_APP_BUNDLE = "Ombrel VM 管理器.app"
VERSION_RE = re.compile(r"\A([0-9]{1,6})\.([0-9]{1,6})\.([0-9]{1,6})\Z")

# Skill hosts: key, label, the host's folder under HOME, its skills folder under HOME.
HOSTS = (
    ("claude-code", "Claude Code", ".claude", ".claude/skills"),
    ("codex", "Codex CLI", ".codex", ".codex/skills"),
    ("gemini-cli", "Gemini CLI", ".gemini", ".gemini/skills"),
    ("cursor", "Cursor", ".cursor", ".cursor/skills"),
    ("opencode", "OpenCode", ".config/opencode", ".config/opencode/skills"),
)

RELEASE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class CoreError(Exception):
    pass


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


def skill_path(skills_rel):
    return os.path.join(home_dir(), skills_rel, SKILL_NAME, "SKILL.md")


# --- small helpers -----------------------------------------------------------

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


def atomic_write(path, data, mode=0o644):
    """Writes bytes to a hidden sibling, then renames it over `path`."""
    d = os.path.dirname(path)
    tmp = os.path.join(d, ".%s.%s.tmp" % (os.path.basename(path), secrets.token_hex(6)))
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_NOFOLLOW", 0), mode)
    try:
        with os.fdopen(fd, "wb") as f:
            fd = -1
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.chmod(tmp, mode)
        os.replace(tmp, path)
    except BaseException:
        if fd >= 0:
            os.close(fd)
        with contextlib.suppress(OSError):
            os.unlink(tmp)
        raise


def atomic_symlink(target, link):
    """Points `link` at `target` in one rename: readers see the old or the new link."""
    tmp = os.path.join(os.path.dirname(link), ".%s.%s.tmp" % (os.path.basename(link),
                                                            secrets.token_hex(6)))
    os.symlink(target, tmp)
    try:
        os.replace(tmp, link)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(tmp)
        raise


def link_version(link):
    """Version a `current`/`previous` link points at (releases/<v>), or None."""
    try:
        target = os.readlink(link)
    except OSError:
        return None
    name = os.path.basename(target.rstrip("/"))
    return name if VERSION_RE.match(name) else None


def remove_tree(path):
    if os.path.islink(path) or not os.path.isdir(path):
        with contextlib.suppress(FileNotFoundError):
            os.unlink(path)
        return
    shutil.rmtree(path)


@contextlib.contextmanager
def install_lock(base):
    fd = os.open(os.path.join(base, ".lock"), os.O_RDWR | os.O_CREAT | getattr(os, "O_NOFOLLOW", 0),
                 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        yield
    finally:
        os.close(fd)


def copy_release(src, dest):
    """Copies the release tree; links are never followed or copied."""
    def ignore(d, names):
        skip = []
        for n in names:
            p = os.path.join(d, n)
            if n == "__pycache__" or os.path.islink(p):
                skip.append(n)
        return skip
    shutil.copytree(src, dest, symlinks=True, ignore=ignore)
    os.chmod(dest, 0o755)


# --- install -----------------------------------------------------------------

def place_cli(release_dir, warnings):
    src = os.path.join(release_dir, "bin", "ombrel-mailbox")
    dest = cli_install_path()
    os.makedirs(os.path.dirname(dest), mode=0o755, exist_ok=True)
    with open(src, "rb") as f:
        atomic_write(dest, f.read(), 0o755)

    local_bin = os.path.join(home_dir(), ".local", "bin")
    link = os.path.join(local_bin, "ombrel-mailbox")
    try:
        os.makedirs(local_bin, mode=0o755, exist_ok=True)
    except OSError as e:
        warnings.append("could not create %s: %s" % (local_bin, e.strerror or e))
        return dest
    if os.path.lexists(link):
        try:
            ours = os.path.islink(link) and os.readlink(link) == dest
        except OSError:
            ours = False
        if not ours:
            warnings.append("%s already exists and was left alone; the tool is at %s" % (link, dest))
        return dest
    try:
        atomic_symlink(dest, link)
    except OSError as e:
        warnings.append("could not link %s: %s" % (link, e.strerror or e))
    return dest


def prune(releases, keep):
    for name in os.listdir(releases):
        if name in keep:
            continue
        # Only our own entries: version folders and left-over staging folders.
        if VERSION_RE.match(name) or name.startswith(".staging-") or name.startswith(".old-"):
            remove_tree(os.path.join(releases, name))


def replace_release(staging, final, current):
    """Swaps a fresh copy in for an existing releases/<version>.

    `current` always names a complete tree: it moves to the staging copy
    first, the folder is swapped while nothing points at it, then `current`
    comes back to releases/<version>.
    """
    releases = os.path.dirname(final)
    rel = lambda p: os.path.join("releases", os.path.basename(p))  # noqa: E731
    atomic_symlink(rel(staging), current)
    aside = os.path.join(releases, ".old-" + secrets.token_hex(6))
    fresh = os.path.join(releases, ".staging-" + secrets.token_hex(6))
    try:
        os.replace(final, aside)
        copy_release(staging, fresh)
        os.replace(fresh, final)
    except BaseException:
        if os.path.lexists(fresh):
            remove_tree(fresh)
        if not os.path.lexists(final) and os.path.lexists(aside):
            os.replace(aside, final)
        raise
    finally:
        # Back to the canonical name (the old tree if the swap failed).
        if os.path.isdir(final):
            atomic_symlink(rel(final), current)
    remove_tree(aside)


def do_install(args):
    version = read_release_version(RELEASE_ROOT)
    if args.min_version:
        if parse_version(version) < parse_version(args.min_version):
            raise CoreError("release %s is below the minimum version %s" % (version, args.min_version))
    if not os.path.isfile(os.path.join(RELEASE_ROOT, "installer", "entry.py")):
        raise CoreError("release tree has no installer/entry.py: %s" % RELEASE_ROOT)

    base = app_dir()
    os.makedirs(base, mode=0o755, exist_ok=True)
    releases = os.path.join(base, "releases")
    os.makedirs(releases, mode=0o755, exist_ok=True)
    current = os.path.join(base, "current")
    previous = os.path.join(base, "previous")
    warnings = []

    with install_lock(base):
        old_version = link_version(current)
        if os.path.lexists(current) and not os.path.islink(current):
            # A plain folder at `current` (not made by us): keep it, out of the way.
            os.replace(current, os.path.join(releases, ".old-current-" + secrets.token_hex(6)))
            warnings.append("a folder at %s was moved into releases/" % current)

        staging = os.path.join(releases, ".staging-" + secrets.token_hex(6))
        final = os.path.join(releases, version)
        try:
            copy_release(RELEASE_ROOT, staging)
            read_release_version(staging)
            if os.path.lexists(final):
                replace_release(staging, final, current)
            else:
                os.replace(staging, final)
                atomic_symlink(os.path.join("releases", version), current)
        finally:
            if os.path.lexists(staging):
                remove_tree(staging)

        if old_version and old_version != version and os.path.isdir(os.path.join(releases, old_version)):
            atomic_symlink(os.path.join("releases", old_version), previous)
        keep = {version}
        prev_version = link_version(previous)
        if (prev_version and prev_version != version
                and os.path.isdir(os.path.join(releases, prev_version))):
            keep.add(prev_version)
        elif os.path.lexists(previous):
            os.unlink(previous)
            prev_version = None
        prune(releases, keep)

        cli = place_cli(final, warnings)
        os.makedirs(mailbox_dir(), mode=0o700, exist_ok=True)
        for box in ("inbox", "outbox"):
            os.makedirs(os.path.join(mailbox_dir(), box), mode=0o700, exist_ok=True)

    written = []
    if not args.no_integrate:
        detected = [key for key, _l, host_rel, _s in HOSTS
                    if os.path.isdir(os.path.join(home_dir(), host_rel))]
        written = write_skills(detected)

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


# --- status and skills -------------------------------------------------------

def installed_version():
    try:
        return read_release_version(os.path.join(app_dir(), "current"))
    except (OSError, ValueError, CoreError):
        return None


def skill_items():
    items = []
    for key, label, host_rel, skills_rel in HOSTS:
        items.append({
            "host": key,
            "label": label,
            "detected": os.path.isdir(os.path.join(home_dir(), host_rel)),
            "installed": os.path.isfile(skill_path(skills_rel)),
            "skill_path": skill_path(skills_rel),
        })
    return items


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
         "done": os.path.isdir(os.path.join(mailbox_dir(), "outbox"))},
        {"id": "skill_written", "label": "至少一个 AI 工具已写入信箱 Skill",
         "done": any(s["installed"] for s in skills)},
    ]


def do_status(_args):
    skills = skill_items()
    return {"ok": True, "version": installed_version(), "skills": skills,
            "checklist": checklist(skills)}


def skill_text():
    with open(os.path.join(RELEASE_ROOT, "skill", "SKILL.md"), "r", encoding="utf-8") as f:
        return f.read().replace("@CLI_PATH@", cli_install_path())


def write_skills(keys):
    table = {h[0]: h for h in HOSTS}
    text = skill_text().encode("utf-8")
    written = []
    for key in keys:
        path = skill_path(table[key][3])
        os.makedirs(os.path.dirname(path), mode=0o755, exist_ok=True)
        atomic_write(path, text, 0o644)
        written.append({"host": key, "path": path})
    return written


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
    written = write_skills(ordered)
    skills = skill_items()
    return {"ok": True, "written": written, "checklist": checklist(skills)}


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
    except (CoreError, OSError, ValueError) as e:
        emit({"ok": False, "error": str(e)}, as_json)
        return 1
    emit(reply, as_json)
    return 0


if __name__ == "__main__":
    sys.exit(main())
