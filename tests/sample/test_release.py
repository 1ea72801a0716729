"""The sample release: its packed archives, its install core (installer/entry.py)
and its mailbox CLI, run under the real python3 in a temporary HOME."""
import concurrent.futures
import hashlib
import json
import os
import re
import shutil
import signal
import stat
import subprocess
import tarfile
import threading
import time

import pytest

PY = "/usr/bin/python3"
PROBE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "core_probe.py")
RELEASES = os.environ.get("OMBREL_SAMPLE_RELEASES", "")
TREE = os.environ.get("OMBREL_SAMPLE_TREE", "")
PACKER = os.environ.get("OMBREL_SAMPLE_PACKER", "")
SAFE_EXTRACT = os.environ.get("OMBREL_SAFE_EXTRACT", "")
DIST_SERVER = os.environ.get("OMBREL_DIST_SERVER", "")
VERSIONS = ["1.0.0", "1.0.1", "1.1.0", "1.2.0", "1.3.0"]
APP = os.path.join("Library", "Application Support", "OmbrelVMManager-Mailbox")

if not RELEASES:
    pytest.skip("OMBREL_SAMPLE_RELEASES not set (run through ctest)", allow_module_level=True)


def core_hosts(root=TREE):
    """The install core's skill hosts (key, label, folder under HOME), read from
    its source rather than imported, so that reading them runs none of it."""
    import ast
    with open(os.path.join(root, "installer", "entry.py"), encoding="utf-8") as f:
        module = ast.parse(f.read())
    for node in module.body:
        if isinstance(node, ast.Assign) and any(getattr(t, "id", None) == "HOSTS" for t in node.targets):
            return [tuple(h) for h in ast.literal_eval(node.value)]
    raise AssertionError("the install core names no HOSTS")


HOSTS = core_hosts()


def tarball(version):
    return os.path.join(RELEASES, "ombrelvmmanager-mailbox-v%s.tar.gz" % version)


def env_for(home, tmp=None):
    return {"HOME": str(home), "PATH": "/usr/bin:/bin", "LANG": "C", "LC_ALL": "C",
            "TMPDIR": str(tmp or home)}


def extract(version, dest):
    """The installer's own extraction step; proves the archive passes its rules."""
    r = subprocess.run([PY, "-I", SAFE_EXTRACT, tarball(version), str(dest), "1.0.1"],
                       capture_output=True, text=True, env=env_for(dest.parent))
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)["root_dir"]


def run_entry(entry, home, *args):
    r = subprocess.run([PY, "-I", entry] + list(args), capture_output=True, text=True,
                       env=env_for(home), stdin=subprocess.DEVNULL, timeout=90)
    reply = None
    if r.stdout.strip():
        reply = json.loads(r.stdout)
    return r.returncode, reply, r


class Machine:
    """A temporary HOME plus a place to extract releases into."""

    def __init__(self, tmp_path, home_name="home"):
        self.home = tmp_path / home_name
        self.home.mkdir()
        self.work = tmp_path / "work"
        self.work.mkdir()
        self.app = self.home / APP
        self.n = 0

    def install(self, version, *extra, keep_extracted=False, integrate=False):
        self.n += 1
        dest = self.work / ("x%d" % self.n)
        root = extract(version, dest)
        flags = [] if integrate else ["--no-integrate"]
        code, reply, r = run_entry(os.path.join(root, "installer", "entry.py"), self.home,
                                   "install", "--protocol", "1", *flags,
                                   "--min-version", "1.0.1", "--json", *extra)
        if not keep_extracted:
            subprocess.run(["rm", "-rf", str(dest)], check=True)
        return code, reply, r

    @property
    def installed_entry(self):
        return str(self.app / "current" / "installer" / "entry.py")

    def status(self):
        code, reply, r = run_entry(self.installed_entry, self.home, "status", "--protocol", "1", "--json")
        assert code == 0, r.stdout + r.stderr
        return reply

    def integrate(self, hosts):
        return run_entry(self.installed_entry, self.home, "integrate", "--protocol", "1",
                         "--hosts", hosts, "--json")

    def skill(self, host_dir):
        return self.home / host_dir / "skills" / "ombrel-mailbox" / "SKILL.md"


@pytest.fixture
def machine(tmp_path):
    return Machine(tmp_path)


# --- packed archives ---------------------------------------------------------

@pytest.mark.parametrize("version", VERSIONS)
def test_archive_layout_is_deterministic_and_passes_extraction(version, tmp_path):
    top = "ombrelvmmanager-mailbox-v" + version
    with tarfile.open(tarball(version), "r:gz") as tar:
        members = tar.getmembers()
        assert members[0].name == top and members[0].isdir()
        for m in members:
            assert m.isdir() or m.isfile(), m.name
            assert m.name == top or m.name.startswith(top + "/")
            assert (m.uid, m.gid, m.uname, m.gname) == (0, 0, "", "")
            assert m.mtime == members[0].mtime
            assert m.mode in (0o755, 0o644), (m.name, oct(m.mode))
            if m.isdir():
                assert m.mode == 0o755
        # every directory precedes its contents
        seen = set()
        for m in members:
            parent = m.name.rsplit("/", 1)[0]
            assert m.name == top or parent in seen, m.name
            if m.isdir():
                seen.add(m.name)
        release = json.load(tar.extractfile(top + "/release.json"))
        assert release["version"] == version
        assert tar.getmember(top + "/bin/ombrel-mailbox").mode == 0o755
        cli = tar.extractfile(top + "/bin/ombrel-mailbox").read()
        assert b"@VERSION@" not in cli and version.encode() in cli

    dest = tmp_path / "x"
    if version == "1.0.0":
        r = subprocess.run([PY, "-I", SAFE_EXTRACT, tarball(version), str(dest), "1.0.1"],
                           capture_output=True, text=True)
        assert r.returncode == 1 and "rollback_rejected:" in r.stderr
    else:
        assert extract(version, dest).endswith("/" + top)

    subprocess.run([PY, PACKER, "--tree", TREE, "--out-dir", str(tmp_path / "again"),
                    "--version", version], check=True)
    with open(tarball(version), "rb") as a, open(tmp_path / "again" / os.path.basename(tarball(version)),
                                                 "rb") as b:
        assert a.read() == b.read()


# --- install -----------------------------------------------------------------

def test_install_puts_release_in_place_and_needs_nothing_from_extraction(machine):
    (machine.home / ".claude").mkdir()
    code, reply, r = machine.install("1.2.0")
    assert code == 0, r.stdout + r.stderr
    assert reply["ok"] is True
    assert reply["version"] == "1.2.0"
    assert reply["status"] == "installed"
    assert reply["warnings"] == []
    cli = reply["cli_path"]
    assert cli == str(machine.app / "bin" / "ombrel-mailbox")
    assert os.access(cli, os.X_OK)

    current = machine.app / "current"
    assert os.readlink(current) == os.path.join("releases", "1.2.0")
    rel = current / "release.json"
    assert stat.S_ISREG(os.lstat(rel).st_mode)
    assert json.loads(rel.read_text())["version"] == "1.2.0"
    assert (current / "installer" / "entry.py").is_file()
    assert os.readlink(machine.home / ".local" / "bin" / "ombrel-mailbox") == cli
    # --no-integrate: a detected host gets no skill
    assert not machine.skill(".claude").exists()

    # The extraction directory is gone; the installed core and CLI still work.
    assert machine.status()["version"] == "1.2.0"
    out = subprocess.run([cli, "path"], capture_output=True, text=True, env=env_for(machine.home))
    assert out.stdout.strip() == str(machine.home / "OmbrelMailbox")
    assert sorted(os.listdir(machine.app)) == [".lock", "bin", "current", "releases"]


def test_install_without_no_integrate_writes_detected_hosts_only(machine):
    (machine.home / ".codex").mkdir()
    code, reply, r = machine.install("1.2.0", integrate=True)
    assert code == 0, r.stdout + r.stderr
    assert machine.skill(".codex").is_file()
    assert not (machine.home / ".claude").exists()
    assert [w["host"] for w in reply["skills_written"]] == ["codex"]


def test_upgrades_keep_only_current_and_previous(machine):
    for v in ["1.0.1", "1.1.0", "1.2.0", "1.3.0"]:
        code, reply, r = machine.install(v)
        assert code == 0, r.stdout + r.stderr
        assert reply["version"] == v
    assert sorted(os.listdir(machine.app / "releases")) == ["1.2.0", "1.3.0"]
    assert os.readlink(machine.app / "current") == os.path.join("releases", "1.3.0")
    assert os.readlink(machine.app / "previous") == os.path.join("releases", "1.2.0")
    assert reply["previous_version"] == "1.2.0"
    out = subprocess.run([reply["cli_path"], "version"], capture_output=True, text=True,
                         env=env_for(machine.home))
    assert out.stdout.strip() == "1.3.0"


def test_reinstall_of_same_version_repairs_and_keeps_previous(machine):
    assert machine.install("1.1.0")[0] == 0
    assert machine.install("1.2.0")[0] == 0
    (machine.app / "releases" / "1.2.0" / "README.md").unlink()
    code, reply, r = machine.install("1.2.0")
    assert code == 0, r.stdout + r.stderr
    assert reply["version"] == "1.2.0"
    assert (machine.app / "current" / "README.md").is_file()
    assert os.readlink(machine.app / "previous") == os.path.join("releases", "1.1.0")
    # The repaired copy is a fresh tree; the replaced one is gone.
    assert os.readlink(machine.app / "current") == os.path.join("releases", "1.2.0-1")
    assert sorted(os.listdir(machine.app / "releases")) == ["1.1.0", "1.2.0-1"]
    assert [n for n in os.listdir(machine.app) if n.endswith(".tmp")] == []
    # The next reinstall takes the plain name again.
    assert machine.install("1.2.0")[0] == 0
    assert sorted(os.listdir(machine.app / "releases")) == ["1.1.0", "1.2.0"]


def test_current_never_disappears_during_reinstalls(machine):
    assert machine.install("1.2.0")[0] == 0
    probe = machine.app / "current" / "release.json"
    misses = []
    done = threading.Event()

    def watch():
        while not done.is_set():
            try:
                json.loads(probe.read_text())
            except (OSError, ValueError) as e:
                misses.append(repr(e))

    t = threading.Thread(target=watch)
    t.start()
    try:
        for v in ["1.2.0", "1.3.0", "1.3.0", "1.2.0"]:
            assert machine.install(v)[0] == 0
    finally:
        done.set()
        t.join()
    assert misses == []


def test_version_below_min_version_is_refused_and_nothing_changes(machine):
    assert machine.install("1.1.0")[0] == 0
    before = os.readlink(machine.app / "current")
    code, reply, _ = machine.install("1.1.0", "--min-version", "1.2.0")
    assert code == 1
    assert reply["ok"] is False and "1.2.0" in reply["error"]
    assert os.readlink(machine.app / "current") == before
    assert sorted(os.listdir(machine.app / "releases")) == ["1.1.0"]


@pytest.mark.parametrize("refusal", ["below the minimum version", "mailbox path a plain file"])
def test_fresh_refusal_creates_nothing(machine, tmp_path, refusal):
    root = extract("1.1.0", tmp_path / "x")
    minimum = "1.1.1"
    if refusal == "mailbox path a plain file":
        (machine.home / "OmbrelMailbox").write_text("not a folder")
        minimum = "1.0.1"
    before = state_digest(machine.home)
    code, reply, _ = run_entry(os.path.join(root, "installer", "entry.py"), machine.home, "install",
                               "--protocol", "1", "--min-version", minimum, "--json")
    assert code == 1 and reply["ok"] is False
    assert not (machine.home / "Library").exists()
    assert state_digest(machine.home) == before


@pytest.mark.parametrize("args,code", [
    (["install", "--json"], 2),                       # no --protocol
    (["install", "--protocol", "2", "--json"], 2),
    (["frobnicate", "--protocol", "1", "--json"], 2),
    (["integrate", "--protocol", "1", "--json"], 2),  # no --hosts
])
def test_command_line_misuse(machine, tmp_path, args, code):
    root = extract("1.2.0", tmp_path / "x")
    got, reply, _ = run_entry(os.path.join(root, "installer", "entry.py"), machine.home, *args)
    assert got == code
    assert reply["ok"] is False and reply["error"]
    assert not (machine.home / "Library").exists()


def test_foreign_local_bin_entry_is_left_alone_with_a_warning(machine):
    local_bin = machine.home / ".local" / "bin"
    local_bin.mkdir(parents=True)
    (local_bin / "ombrel-mailbox").write_text("#!/bin/sh\necho mine\n")
    code, reply, _ = machine.install("1.2.0")
    assert code == 0
    assert (local_bin / "ombrel-mailbox").read_text() == "#!/bin/sh\necho mine\n"
    assert len(reply["warnings"]) == 1 and str(local_bin / "ombrel-mailbox") in reply["warnings"][0]


# --- crash safety: the core killed at each file-system change --------------

def snapshot(root):
    """Every entry under `root` (a link at the top is followed, none below)."""
    out = {}
    for d, dirs, files in os.walk(root):
        for n in dirs + files:
            p = os.path.join(d, n)
            st = os.lstat(p)
            rel = os.path.relpath(p, root)
            if stat.S_ISLNK(st.st_mode):
                out[rel] = "link:" + os.readlink(p)
            elif stat.S_ISDIR(st.st_mode):
                out[rel] = "dir"
            else:
                with open(p, "rb") as f:
                    out[rel] = (stat.S_IMODE(st.st_mode), f.read())
    return out


def relink(app, name, target):
    (app / name).unlink()
    os.symlink(target, app / name)


def state_digest(home):
    """Every name, mode, content and link target under HOME, as one hash."""
    h = hashlib.sha256()
    for rel, what in sorted(snapshot(home).items()):
        h.update(repr((rel, what)).encode("utf-8", "surrogateescape"))
    return h.hexdigest()


def load_core(monkeypatch, home, root=TREE):
    """A release's install core (by default the source tree's) imported into
    this process, with HOME set unless `monkeypatch` is None."""
    import importlib.util
    if monkeypatch is not None:
        monkeypatch.setenv("HOME", str(home))
    found = importlib.util.spec_from_file_location(
        "ombrel_core_%d" % id(home), os.path.join(root, "installer", "entry.py"))
    core = importlib.util.module_from_spec(found)
    found.loader.exec_module(core)
    return core


def platform_exchanges(tmp_path):
    """Whether this machine swaps two names in one step (asked here, not of
    the core under test)."""
    import ctypes
    fn = getattr(ctypes.CDLL(None, use_errno=True), "renameat2", None)
    if fn is None:
        return False
    d = tmp_path / "exchange-probe"
    d.mkdir()
    (d / "a").mkdir()
    os.symlink("x", d / "b")
    fn.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_uint]
    swapped = fn(-100, bytes(d / "a"), -100, bytes(d / "b"), 2) == 0
    assert swapped == os.path.islink(d / "a")
    shutil.rmtree(d)
    return swapped


@pytest.fixture(scope="module")
def extracted(tmp_path_factory):
    """Releases extracted once, used read-only as the cores to run."""
    base = tmp_path_factory.mktemp("extracted")
    return {v: extract(v, base / v) for v in ("1.1.0", "1.2.0", "1.3.0")}


def install_args(root):
    return [os.path.join(root, "installer", "entry.py"), "install", "--protocol", "1",
            "--no-integrate", "--min-version", "1.0.1", "--json"]


def run_install(root, home):
    entry = install_args(root)
    return run_entry(entry[0], home, *entry[1:])


def probe(home, root, kill_at, log, *args):
    """The core run under core_probe.py (killed before mutation `kill_at`, 0: never)."""
    argv = list(args) or install_args(root)[1:]
    return subprocess.run([PY, "-I", "-B", PROBE, str(kill_at), str(log),
                           os.path.join(root, "installer", "entry.py")] + argv,
                          capture_output=True, text=True, env=env_for(home),
                          stdin=subprocess.DEVNULL, timeout=90)


def events(log):
    with open(log, encoding="utf-8") as f:
        return [json.loads(line) for line in f]


def make_current_a_plain_folder(app, note="my notes\n"):
    """What a restore that follows links leaves: `current` a copy, with a user file in it."""
    current = app / "current"
    tree = os.path.realpath(current)
    current.unlink()
    shutil.copytree(tree, current, symlinks=True)
    (current / "NOTES.txt").write_text(note)


def version_at(link):
    return json.loads((link / "release.json").read_text())["version"]


def assert_settled(home, version, tree, previous_version):
    """A finished install: `current` on a whole tree, `previous` on the release
    before, nothing else of ours left anywhere."""
    app = home / APP
    target = os.readlink(app / "current")
    assert re.fullmatch(r"releases/[0-9]+\.[0-9]+\.[0-9]+(-[0-9]+)?", target), target
    assert snapshot(app / "current") == tree
    assert version_at(app / "previous") == previous_version
    assert sorted(os.listdir(app)) == [".lock", "bin", "current", "previous", "releases"]
    assert sorted(os.listdir(app / "releases")) == sorted(
        {os.path.basename(target), os.path.basename(os.readlink(app / "previous"))})
    assert os.listdir(app / "bin") == ["ombrel-mailbox"]
    assert os.listdir(home / ".local" / "bin") == ["ombrel-mailbox"]
    out = subprocess.run([str(app / "bin" / "ombrel-mailbox"), "version"], capture_output=True,
                         text=True, env=env_for(home))
    assert out.stdout.strip() == version


def resolves_to_tree(link, trees):
    """`link` leads to a folder whose whole content is one of `trees`."""
    return os.path.isdir(link) and snapshot(link) in trees


@pytest.mark.parametrize("case,history,release,previous", [
    ("upgrade", ["1.1.0", "1.2.0"], "1.3.0", "1.2.0"),
    ("same-version reinstall", ["1.1.0", "1.2.0"], "1.2.0", "1.1.0"),
    ("upgrade over a plain current folder", ["1.1.0", "1.2.0"], "1.3.0", "1.2.0"),
    ("upgrade, current an absolute link", ["1.1.0", "1.2.0"], "1.3.0", "1.2.0"),
    ("upgrade, current a dot link", ["1.1.0", "1.2.0"], "1.3.0", "1.2.0"),
    ("reinstall, both links absolute", ["1.1.0", "1.2.0"], "1.2.0", "1.1.0"),
    ("failed upgrade, mailbox a plain file", ["1.1.0", "1.2.0"], "1.3.0", "1.2.0"),
])
def test_killed_at_every_change_leaves_a_whole_current_and_the_next_run_settles(
        case, history, release, previous, extracted, tmp_path):
    template = tmp_path / "template"
    template.mkdir()
    for v in history:
        code, _reply, r = run_install(extracted[v], template)
        assert code == 0, r.stdout
    plain = "plain current" in case
    failing = case.startswith("failed")
    if plain:
        make_current_a_plain_folder(template / APP)
    if failing:
        shutil.rmtree(template / "OmbrelMailbox")
        (template / "OmbrelMailbox").write_text("not a folder")
    old_tree = snapshot(template / APP / "current")
    new_tree = snapshot(extracted[release])
    exchanges = platform_exchanges(tmp_path)
    whole = [snapshot(extracted[v]) for v in history] + [new_tree]

    def link_forms(app):
        """Rewrites the links of a copied machine in the form the case names."""
        names = ["current", "previous"] if "both links" in case else ["current"]
        for name in names:
            if "absolute" in case:
                relink(app, name, os.path.realpath(app / name))
            elif "dot link" in case:
                relink(app, name, "./" + os.readlink(app / name))

    def kill_then_rerun(n):
        """Kills the install before its n-th change (0: lets it finish), checks
        what is left, runs the install again and checks the result."""
        home = tmp_path / ("h%d" % n)
        shutil.copytree(template, home, symlinks=True)
        app = home / APP
        link_forms(app)
        before = state_digest(home)
        r = probe(home, extracted[release], n, tmp_path / ("log%d" % n))
        if n == 0:
            assert r.returncode == (1 if failing else 0), r.stdout + r.stderr
            changes = sum(1 for e in events(tmp_path / "log0") if e[0] == "m")
        else:
            assert r.returncode == -signal.SIGKILL, (n, r.returncode, r.stdout, r.stderr)
            changes = None
        current = app / "current"
        if os.path.lexists(current):
            assert snapshot(current) in (old_tree, new_tree), "kill %d: current is not whole" % n
        else:
            # Only where the platform cannot swap the folder with the new link:
            # between setting it aside and the switch, with the journal that
            # puts it back.
            assert plain and not exchanges and (app / ".switch.json").is_file(), \
                "kill %d: no current" % n
        if not plain:
            assert resolves_to_tree(app / "previous", whole), "kill %d: previous is not whole" % n

        if failing:
            # A failed run changes nothing, killed or not; so does the next.
            assert state_digest(home) == before, "kill %d changed the machine" % n
            code, reply, rr = run_install(extracted[release], home)
            assert code == 1 and "未做任何更改" in reply["error"], (n, rr.stdout)
            assert state_digest(home) == before
            (home / "OmbrelMailbox").unlink()
        code, reply, rr = run_install(extracted[release], home)
        assert code == 0, (n, rr.stdout, rr.stderr)
        assert reply["previous_version"] == previous, n
        assert_settled(home, release, new_tree, previous)
        if plain:
            assert (app / "previous" / "NOTES.txt").read_text() == "my notes\n"
        shutil.rmtree(home)
        return changes

    changes = kill_then_rerun(0)
    # A refused upgrade checks before it makes anything: not one change.
    assert changes == 0 if failing else changes > 10
    # Every change is a kill point; the runs are independent machines.
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        for f in [pool.submit(kill_then_rerun, n) for n in range(1, changes + 1)]:
            f.result()


def staging_rename(ev, app, tree):
    """Index of the rename of the staging tree to releases/<tree>, and the staging path."""
    final = os.path.join(app, "releases", tree)
    found = [(i, e[2][0]) for i, e in enumerate(ev) if e[:2] == ["m", "os.rename"] and e[2][1] == final]
    assert len(found) == 1, found
    return found[0]


def test_install_writes_the_whole_tree_then_flushes_its_file_system_before_placing_it(
        extracted, tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    assert run_install(extracted["1.2.0"], home)[0] == 0
    app = str(home / APP)
    r = probe(home, extracted["1.3.0"], 0, tmp_path / "log")
    assert r.returncode == 0, r.stdout + r.stderr
    ev = events(tmp_path / "log")
    placed, staging = staging_rename(ev, app, "1.3.0")
    writes = [i for i, e in enumerate(ev) if e[:2] == ["m", "open"] and isinstance(e[2][0], str)
              and (e[2][0] + "/").startswith(staging + "/")]
    assert len(writes) == sum(1 for v in snapshot(extracted["1.3.0"]).values() if v != "dir")
    flushes = [i for i, e in enumerate(ev) if e == ["syncfs"]]
    assert len(flushes) == 1 and writes[-1] < flushes[0] < placed
    switch = [i for i, e in enumerate(ev) if e[:2] == ["m", "os.rename"] and e[2][1] == os.path.join(app, "current")]
    assert len(switch) == 1 and placed < switch[0]
    assert app in [e[1] for e in ev[switch[0]:] if e[0] == "fsync"]


def test_without_a_file_system_flush_every_file_then_every_folder_deepest_first_is_flushed_before_placing(
        extracted, tmp_path, monkeypatch, capsys):
    home = tmp_path / "home"
    home.mkdir()
    assert run_install(extracted["1.2.0"], home)[0] == 0
    app = str(home / APP)
    core = load_core(monkeypatch, home, extracted["1.3.0"])
    monkeypatch.setattr(core, "syncfs", lambda fd: False)
    ev = []
    real_fsync, real_rename = os.fsync, os.rename

    def fsync(fd):
        real_fsync(fd)
        ev.append(["fsync", os.readlink("/proc/self/fd/%d" % fd)])

    def rename(a, b, **kw):
        real_rename(a, b, **kw)
        ev.append(["m", "os.rename", [str(a), str(b)]])

    monkeypatch.setattr(os, "fsync", fsync)
    monkeypatch.setattr(os, "rename", rename)
    assert core.main(install_args(extracted["1.3.0"])[1:]) == 0, capsys.readouterr().out
    placed, staging = staging_rename(ev, app, "1.3.0")
    order = [os.path.relpath(e[1], staging) for e in ev[:placed]
             if e[0] == "fsync" and (e[1] + "/").startswith(staging + "/")]
    assert set(order) == set(snapshot(extracted["1.3.0"])) | {"."}
    assert len(order) == len(set(order))
    # A folder is flushed after everything in it.
    for i, rel in enumerate(order):
        inside = [o for o in order if rel == "." or o.startswith(rel + "/")]
        assert all(order.index(o) < i for o in inside if o != rel), rel


def test_same_version_reinstall_switches_to_a_fresh_tree_and_never_touches_the_held_one(
        extracted, tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    for v in ("1.1.0", "1.2.0"):
        assert run_install(extracted[v], home)[0] == 0
    app = str(home / APP)
    held = os.path.join(app, "releases", "1.2.0")
    r = probe(home, extracted["1.2.0"], 0, tmp_path / "log")
    assert r.returncode == 0, r.stdout + r.stderr
    ev = [e for e in events(tmp_path / "log") if e[0] == "m"]
    links = {e[2][1]: e[2][0] for e in ev if e[1] == "os.symlink"}
    switches = [(i, links.get(e[2][0])) for i, e in enumerate(ev)
                if e[1] == "os.rename" and e[2][1] == os.path.join(app, "current")]
    assert [t for _i, t in switches] == ["releases/1.2.0-1"]
    before = ev[:switches[0][0]]
    touched = [e for e in before for a in e[2] if isinstance(a, str) and (a + "/").startswith(held + "/")]
    assert touched == []
    assert not os.path.exists(held)


def test_every_run_sweeps_the_temporary_names_a_killed_run_left(machine):
    (machine.home / ".claude").mkdir()
    assert machine.install("1.2.0")[0] == 0
    assert machine.integrate("claude-code")[0] == 0
    app = machine.app
    skill_dir = machine.skill(".claude").parent
    local_bin = machine.home / ".local" / "bin"
    os.symlink("releases/1.2.0", app / ".current.0123456789ab.tmp")
    os.symlink("releases/1.2.0", app / ".previous.abcdef012345.tmp")
    (app / "bin" / ".ombrel-mailbox.0123456789ab.tmp").write_text("#!/bin/sh\n")
    (app / "releases" / ".staging-0123456789ab").mkdir()
    (app / "releases" / ".staging-0123456789ab" / "release.json").write_text("{}")
    (local_bin / ".ombrel-mailbox.0123456789ab.tmp").write_text("x")
    (skill_dir / ".SKILL.md.0123456789ab.tmp").write_text("half")
    # Look-alikes that are not ours stay.
    (local_bin / "notes.tmp").write_text("mine")
    (skill_dir / "SKILL.md.orig").write_text("mine")

    code, reply, r = machine.install("1.3.0")
    assert code == 0, r.stdout
    assert machine.integrate("claude-code")[0] == 0
    assert sorted(os.listdir(app)) == [".lock", "bin", "current", "previous", "releases", "skills.json"]
    assert os.listdir(app / "bin") == ["ombrel-mailbox"]
    assert sorted(os.listdir(app / "releases")) == ["1.2.0", "1.3.0"]
    assert sorted(os.listdir(local_bin)) == ["notes.tmp", "ombrel-mailbox"]
    assert sorted(os.listdir(skill_dir)) == ["SKILL.md", "SKILL.md.orig"]


def test_plain_current_folder_is_kept_with_its_files_and_read_as_the_old_release(machine):
    assert machine.install("1.1.0")[0] == 0
    assert machine.install("1.2.0")[0] == 0
    make_current_a_plain_folder(machine.app)
    code, reply, r = machine.install("1.3.0")
    assert code == 0, r.stdout
    kept = [n for n in os.listdir(machine.app / "releases") if n.startswith(".old-current-")]
    assert len(kept) == 1
    kept_path = machine.app / "releases" / kept[0]
    assert (kept_path / "NOTES.txt").read_text() == "my notes\n"
    assert len(reply["warnings"]) == 1 and str(kept_path) in reply["warnings"][0]
    assert reply["previous_version"] == "1.2.0"
    assert os.readlink(machine.app / "previous") == os.path.join("releases", kept[0])
    # Never pruned, also once it is no longer `previous`.
    assert machine.install("1.3.0")[0] == 0
    code, reply, _ = machine.install("1.3.0")
    assert code == 0
    assert (kept_path / "NOTES.txt").read_text() == "my notes\n"


@pytest.mark.parametrize("swap", ["the platform's exchange", "no exchange here", "exchange fails"])
def test_a_plain_current_folder_is_swapped_with_the_new_link_or_set_aside_first(
        machine, extracted, monkeypatch, capsys, swap):
    for v in ("1.1.0", "1.2.0"):
        assert machine.install(v)[0] == 0
    make_current_a_plain_folder(machine.app)
    core = load_core(monkeypatch, machine.home, extracted["1.3.0"])
    real = core.exchange
    calls = []

    def spy(a, b):
        calls.append((os.path.islink(a), os.path.isdir(b) and not os.path.islink(b)))
        if swap == "no exchange here":
            return False
        if swap == "exchange fails":
            import errno
            raise OSError(errno.EIO, "I/O error", a)
        return real(a, b)

    monkeypatch.setattr(core, "exchange", spy)
    if swap == "the platform's exchange" and not platform_exchanges(machine.work):
        pytest.skip("this file system cannot exchange two names")
    before = state_digest(machine.home)
    code = core.main(install_args(extracted["1.3.0"])[1:])
    reply = json.loads(capsys.readouterr().out)
    # Asked to swap the new link (parked under the kept name) with the folder.
    assert calls == [(True, True)]
    if swap == "exchange fails":
        assert code == 1 and "I/O error" in reply["error"]
        assert state_digest(machine.home) == before
        return
    assert code == 0, reply
    kept = [n for n in os.listdir(machine.app / "releases") if n.startswith(".old-current-")]
    assert len(kept) == 1 and not os.path.islink(machine.app / "releases" / kept[0])
    assert (machine.app / "releases" / kept[0] / "NOTES.txt").read_text() == "my notes\n"
    assert os.readlink(machine.app / "current") == "releases/1.3.0"
    assert os.readlink(machine.app / "previous") == "releases/" + kept[0]
    assert reply["previous_version"] == "1.2.0"
    assert not (machine.app / ".switch.json").exists()


def test_a_switch_link_left_under_a_kept_name_goes_and_a_kept_folder_stays(machine):
    assert machine.install("1.2.0")[0] == 0
    os.symlink("releases/1.3.0", machine.app / "releases" / ".old-current-0123456789ab")
    (machine.app / "releases" / ".old-current-ba9876543210").mkdir()
    assert machine.install("1.3.0")[0] == 0
    assert sorted(os.listdir(machine.app / "releases")) == [".old-current-ba9876543210", "1.2.0", "1.3.0"]


def test_a_current_link_that_leads_outside_releases_is_never_made_previous(machine, tmp_path):
    assert machine.install("1.1.0")[0] == 0
    assert machine.install("1.2.0")[0] == 0
    elsewhere = tmp_path / "elsewhere"
    shutil.copytree(os.path.realpath(machine.app / "current"), elsewhere)
    (machine.app / "current").unlink()
    (machine.app / "current").symlink_to(elsewhere)
    before = snapshot(elsewhere)
    code, reply, r = machine.install("1.3.0")
    assert code == 0, r.stdout
    assert os.readlink(machine.app / "previous") == os.path.join("releases", "1.1.0")
    assert reply["previous_version"] == "1.1.0"
    assert snapshot(elsewhere) == before


@pytest.mark.parametrize("blocker", ["mailbox is a file", "outbox is a file", "mailbox is a link",
                                     "bin is a file", "inbox missing, outbox a file",
                                     "no mailbox yet, bin is a file"])
def test_what_the_new_release_needs_is_prepared_before_the_switch(machine, tmp_path, blocker):
    assert machine.install("1.1.0")[0] == 0
    assert machine.install("1.2.0")[0] == 0
    mailbox = machine.home / "OmbrelMailbox"
    if blocker == "mailbox is a file":
        shutil.rmtree(mailbox)
        mailbox.write_text("not a folder")
    elif blocker in ("outbox is a file", "inbox missing, outbox a file"):
        (mailbox / "outbox").rmdir()
        (mailbox / "outbox").write_text("not a folder")
        if "inbox missing" in blocker:
            (mailbox / "inbox").rmdir()
    elif blocker == "mailbox is a link":
        shutil.rmtree(mailbox)
        (tmp_path / "elsewhere").mkdir()
        mailbox.symlink_to(tmp_path / "elsewhere")
    else:
        (machine.app / "bin" / "ombrel-mailbox").unlink()
        (machine.app / "bin").rmdir()
        (machine.app / "bin").write_text("not a folder")
        if "no mailbox" in blocker:
            shutil.rmtree(mailbox)
    before = state_digest(machine.home)
    code, reply, r = machine.install("1.3.0")
    assert code == 1, r.stdout
    assert reply["ok"] is False and "未做任何更改" in reply["error"]
    assert state_digest(machine.home) == before       # nothing made, nothing removed
    assert version_at(machine.app / "current") == "1.2.0"
    if blocker == "mailbox is a link":
        assert os.listdir(tmp_path / "elsewhere") == []


# How a `current` / `previous` link may be written; each resolves to the same
# tree as "releases/X" does.
LINK_FORMS = {
    "relative": lambda app, tree: "releases/" + tree,
    "absolute": lambda app, tree: str(app / "releases" / tree),
    "dot": lambda app, tree: "./releases/" + tree,
    "trailing slash": lambda app, tree: "releases/" + tree + "/",
    "dot-dot": lambda app, tree: "../OmbrelVMManager-Mailbox/releases/./" + tree + "//",
}


@pytest.mark.parametrize("form", sorted(LINK_FORMS))
@pytest.mark.parametrize("outcome", ["upgrade", "failed upgrade", "same-version reinstall"])
def test_current_and_previous_are_read_as_the_system_follows_them(machine, form, outcome):
    for v in ("1.1.0", "1.2.0"):
        assert machine.install(v)[0] == 0
    relink(machine.app, "current", LINK_FORMS[form](machine.app, "1.2.0"))
    relink(machine.app, "previous", LINK_FORMS[form](machine.app, "1.1.0"))
    if outcome == "failed upgrade":
        shutil.rmtree(machine.home / "OmbrelMailbox")
        (machine.home / "OmbrelMailbox").write_text("not a folder")
        before = state_digest(machine.home)
        code, reply, r = machine.install("1.3.0")
        assert code == 1, r.stdout
        assert "未做任何更改" in reply["error"]
        assert state_digest(machine.home) == before      # the message is true
        assert machine.status()["version"] == "1.2.0"
        return
    release, prev = ("1.3.0", "1.2.0") if outcome == "upgrade" else ("1.2.0", "1.1.0")
    code, reply, r = machine.install(release)
    assert code == 0, r.stdout
    assert reply["warnings"] == [] and reply["previous_version"] == prev
    assert version_at(machine.app / "current") == release
    assert version_at(machine.app / "previous") == prev
    assert os.readlink(machine.app / "previous") == "releases/" + prev
    trees = sorted(os.listdir(machine.app / "releases"))
    assert trees == sorted({os.path.basename(os.readlink(machine.app / "current")), prev})
    assert machine.status()["version"] == release


# (current, previous) as written into the links; None: no link. Expected: the
# trees that stay, or None when pruning is refused and everything stays.
PRUNE_CASES = [
    ("relative", "releases/1.2.0", "releases/1.1.0", {"1.1.0", "1.2.0"}),
    ("absolute", "{app}/releases/1.2.0", "{app}/releases/1.1.0/", {"1.1.0", "1.2.0"}),
    ("dot and dot-dot", "./releases/../releases/1.2.0", "../OmbrelVMManager-Mailbox/releases/1.1.0",
     {"1.1.0", "1.2.0"}),
    ("via a linked home", "{linked}/releases/1.2.0", None, {"1.2.0"}),
    ("no previous", "releases/1.2.0", None, {"1.2.0"}),
    ("outside releases", "{outside}", "releases/1.1.0", None),
    ("dangling", "releases/9.9.9", "releases/1.1.0", None),
    ("the releases folder itself", "releases/", "releases/1.1.0", None),
    ("a file in releases", "releases/notes.txt", None, None),
    ("a loop", "current", None, None),
    ("previous outside", "releases/1.2.0", "{outside}", None),
]


@pytest.mark.parametrize("case,current,previous,kept", PRUNE_CASES, ids=[c[0] for c in PRUNE_CASES])
def test_pruning_keeps_what_the_links_resolve_to_and_refuses_what_it_cannot_place(
        monkeypatch, tmp_path, case, current, previous, kept):
    home = tmp_path / "home"
    app = home / APP
    releases = app / "releases"
    for name in ("1.1.0", "1.2.0", "1.3.0", ".staging-0123456789ab"):
        (releases / name).mkdir(parents=True)
        (releases / name / "release.json").write_text('{"version": "1.2.0"}')
    (releases / "notes.txt").write_text("x")
    outside = tmp_path / "outside"
    outside.mkdir()
    (tmp_path / "linked").symlink_to(home)
    subst = {"app": str(app), "outside": str(outside), "linked": str(tmp_path / "linked" / APP)}
    for name, target in (("current", current), ("previous", previous)):
        if target is not None:
            os.symlink(target.format(**subst), app / name)
    core = load_core(monkeypatch, home)
    before = sorted(os.listdir(releases))
    if kept is None:
        with pytest.raises(core.CoreError, match="未清理任何旧版本"):
            core.prune_unreferenced(str(app))
        assert sorted(os.listdir(releases)) == before
    else:
        core.prune_unreferenced(str(app))
        assert sorted(os.listdir(releases)) == sorted(kept | {"notes.txt"})


# A switch record left by a killed run, and where `current` points: the switch
# happened only when `current` resolves to the record's tree. Then `previous`
# is set from the record; otherwise the record's `previous` is not applied.
RECOVERY_CASES = [
    ("current still on the old tree", "releases/1.2.0", {"to": "releases/1.3.0", "previous": "releases/1.2.0"},
     "releases/1.1.0"),
    ("current on the record's tree", "releases/1.3.0", {"to": "releases/1.3.0", "previous": "releases/1.2.0"},
     "releases/1.2.0"),
    ("current on it through an absolute link", "{app}/releases/1.3.0",
     {"to": "releases/1.3.0", "previous": "releases/1.2.0"}, "releases/1.2.0"),
    ("current on it through ./ and a trailing slash", "./releases/1.3.0/",
     {"to": "releases/1.3.0", "previous": "releases/1.2.0"}, "releases/1.2.0"),
    ("current dangling", "releases/1.4.0", {"to": "releases/1.3.0", "previous": "releases/1.2.0"},
     "releases/1.1.0"),
    ("current on a tree of the same name elsewhere", "{outside}/1.3.0",
     {"to": "releases/1.3.0", "previous": "releases/1.2.0"}, "releases/1.1.0"),
    ("record without a target", "releases/1.2.0", {"previous": "releases/1.2.0"}, "releases/1.1.0"),
]


@pytest.mark.parametrize("case,current,record,previous", RECOVERY_CASES, ids=[c[0] for c in RECOVERY_CASES])
def test_recovery_takes_the_switch_as_made_only_where_current_resolves_to_its_target(
        monkeypatch, tmp_path, case, current, record, previous):
    home = tmp_path / "home"
    app = home / APP
    for name in ("1.1.0", "1.2.0", "1.3.0"):
        (app / "releases" / name).mkdir(parents=True)
    (tmp_path / "outside" / "1.3.0").mkdir(parents=True)
    os.symlink(current.format(app=app, outside=tmp_path / "outside"), app / "current")
    os.symlink("releases/1.1.0", app / "previous")
    (app / ".switch.json").write_text(json.dumps(record))
    load_core(monkeypatch, home).recover(str(app))
    assert os.readlink(app / "previous") == previous
    assert not (app / ".switch.json").exists()


def test_a_switch_record_current_does_not_point_at_keeps_previous_through_the_next_install(
        machine, extracted):
    for v in ("1.1.0", "1.2.0"):
        assert machine.install(v)[0] == 0
    # What a run killed after placing its tree and writing its record, before
    # the switch, leaves behind.
    shutil.copytree(extracted["1.3.0"], machine.app / "releases" / "1.3.0")
    (machine.app / ".switch.json").write_text(json.dumps({"to": "releases/1.3.0",
                                                         "previous": "releases/1.2.0"}))
    code, reply, r = machine.install("1.2.0")
    assert code == 0, r.stdout
    assert reply["previous_version"] == "1.1.0"
    assert os.readlink(machine.app / "previous") == "releases/1.1.0"
    assert sorted(os.listdir(machine.app / "releases")) == ["1.1.0", "1.2.0-1"]


def test_trouble_after_the_switch_is_a_warning_not_a_failure(machine):
    assert machine.install("1.2.0")[0] == 0
    (machine.app / "previous").mkdir()          # a folder of the user's where the link goes
    (machine.app / "previous" / "keep.txt").write_text("mine")
    code, reply, r = machine.install("1.3.0")
    assert code == 0, r.stdout
    assert reply["ok"] is True and version_at(machine.app / "current") == "1.3.0"
    assert len(reply["warnings"]) == 1 and "previous" in reply["warnings"][0]
    assert (machine.app / "previous" / "keep.txt").read_text() == "mine"
    assert not (machine.app / ".switch.json").exists()
    out = subprocess.run([reply["cli_path"], "version"], capture_output=True, text=True,
                         env=env_for(machine.home))
    assert out.stdout.strip() == "1.3.0"


def test_versions_compare_numerically_so_leading_zeros_are_the_same_release(machine, tmp_path):
    assert machine.install("1.1.0")[0] == 0
    assert machine.install("1.2.0")[0] == 0
    subprocess.run([PY, PACKER, "--tree", TREE, "--out-dir", str(tmp_path / "packed"),
                    "--version", "1.02.0"], check=True)
    root = subprocess.run([PY, "-I", SAFE_EXTRACT,
                           str(tmp_path / "packed" / "ombrelvmmanager-mailbox-v1.02.0.tar.gz"),
                           str(tmp_path / "x"), "1.0.1", "1.2.0"], capture_output=True, text=True,
                          env=env_for(tmp_path))
    assert root.returncode == 0, root.stderr
    code, reply, r = run_install(json.loads(root.stdout)["root_dir"], machine.home)
    assert code == 0, r.stdout
    assert reply["version"] == "1.02.0"
    assert reply["previous_version"] == "1.1.0"
    assert version_at(machine.app / "previous") == "1.1.0"
    assert sorted(os.listdir(machine.app / "releases")) == ["1.1.0", "1.2.0-1"]


# --- status and integrate -----------------------------------------------------

def test_status_lists_every_host_and_detects_their_folders(machine):
    assert machine.install("1.2.0")[0] == 0
    made = {".claude", ".gemini"}
    for folder in made:
        (machine.home / folder).mkdir()
    st = machine.status()
    assert [(s["host"], s["label"]) for s in st["skills"]] == [(key, label) for key, label, _ in HOSTS]
    detected = {s["host"]: s["detected"] for s in st["skills"]}
    assert detected == {key: folder in made for key, _, folder in HOSTS}
    assert sum(detected.values()) == len(made)
    assert not any(s["installed"] for s in st["skills"])
    assert all(isinstance(s["label"], str) and s["label"] for s in st["skills"])
    checklist = {c["id"]: c for c in st["checklist"]}
    assert list(checklist) == ["cli_installed", "base_app", "mailbox_dir", "skill_written"]
    assert all(any("\u4e00" <= ch <= "\u9fff" for ch in c["label"]) for c in st["checklist"])
    assert checklist["cli_installed"]["done"] is True
    assert checklist["mailbox_dir"]["done"] is True
    assert checklist["skill_written"]["done"] is False

    (machine.home / "Applications" / "Ombrel VM 管理器.app").mkdir(parents=True)
    assert {c["id"]: c["done"] for c in machine.status()["checklist"]}["base_app"] is True


def test_integrate_writes_exactly_the_named_hosts(machine):
    assert machine.install("1.2.0")[0] == 0
    (machine.home / ".claude").mkdir()
    (machine.home / ".codex").mkdir()
    (machine.home / ".cursor").mkdir()
    code, reply, r = machine.integrate("claude-code,cursor")
    assert code == 0, r.stdout + r.stderr
    assert reply["ok"] is True and reply["warnings"] == []
    assert machine.skill(".claude").is_file()
    assert machine.skill(".cursor").is_file()
    assert not machine.skill(".codex").exists()     # detected but not named
    assert not (machine.home / ".gemini").exists()
    text = machine.skill(".claude").read_text(encoding="utf-8")
    assert text.startswith("---\nname: ombrel-mailbox\ndescription: ")
    assert "\n---\n" in text[4:]
    assert str(machine.app / "bin" / "ombrel-mailbox") in text
    assert "共享信箱" in text and "shared mailbox" in text
    assert os.listdir(machine.skill(".claude").parent) == ["SKILL.md"]

    st = machine.status()
    installed = {s["host"]: s["installed"] for s in st["skills"]}
    assert installed == {key: key in ("claude-code", "cursor") for key, _, _ in HOSTS}
    assert {c["id"]: c["done"] for c in st["checklist"]}["skill_written"] is True


@pytest.mark.parametrize("hosts", ["claude-code,bogus", "Claude-Code", "", "codex,,cursor"])
def test_integrate_refuses_bad_host_lists_and_writes_nothing(machine, hosts):
    assert machine.install("1.2.0")[0] == 0
    code, reply, r = machine.integrate(hosts)
    assert code == 1
    assert reply["ok"] is False and reply["error"], r.stdout
    if "bogus" in hosts:
        assert "bogus" in reply["error"]
    for d in (".claude", ".codex", ".cursor"):
        assert not (machine.home / d).exists()


def test_integrate_writes_only_hosts_that_are_installed_and_names_each_one_missing(machine):
    assert machine.install("1.2.0")[0] == 0
    (machine.home / ".claude").mkdir()
    code, reply, r = machine.integrate("cursor,claude-code,codex")
    assert code == 1, r.stdout
    assert reply["ok"] is False
    assert "Cursor" in reply["error"] and "Codex CLI" in reply["error"]
    assert str(machine.home / ".cursor") in reply["error"]
    assert [w["host"] for w in reply["written"]] == ["claude-code"]
    assert machine.skill(".claude").is_file()
    assert not (machine.home / ".cursor").exists() and not (machine.home / ".codex").exists()
    detected = {s["host"]: s["detected"] for s in machine.status()["skills"]}
    assert detected["cursor"] is False and detected["codex"] is False


@pytest.mark.parametrize("where", ["skills", "skills/ombrel-mailbox"])
def test_integrate_refuses_a_link_below_the_host_folder(machine, tmp_path, where):
    assert machine.install("1.2.0")[0] == 0
    outside = tmp_path / "outside"
    outside.mkdir()
    link = machine.home / ".claude" / where
    link.parent.mkdir(parents=True)
    link.symlink_to(outside)
    code, reply, r = machine.integrate("claude-code")
    assert code == 1, r.stdout
    assert reply["ok"] is False and str(machine.home / ".claude") in reply["error"]
    assert os.listdir(outside) == []
    assert {s["host"]: s["installed"] for s in machine.status()["skills"]}["claude-code"] is False


def test_integrate_sets_a_linked_skill_file_aside_and_leaves_its_target_alone(machine, tmp_path):
    assert machine.install("1.2.0")[0] == 0
    target = tmp_path / "my-skill.md"
    target.write_text("mine")
    skill = machine.skill(".claude")
    skill.parent.mkdir(parents=True)
    skill.symlink_to(target)
    code, reply, r = machine.integrate("claude-code")
    assert code == 0, r.stdout
    assert target.read_text() == "mine"
    assert stat.S_ISREG(os.lstat(skill).st_mode)
    aside = [n for n in os.listdir(skill.parent) if n.startswith("SKILL.md.bak-")]
    assert len(aside) == 1 and os.readlink(skill.parent / aside[0]) == str(target)
    assert len(reply["warnings"]) == 1 and aside[0] in reply["warnings"][0]


def test_a_linked_host_folder_is_the_users_choice_and_is_written_into(machine, tmp_path):
    assert machine.install("1.2.0")[0] == 0
    dotfiles = tmp_path / "dotfiles" / "claude"
    dotfiles.mkdir(parents=True)
    (machine.home / ".claude").symlink_to(dotfiles)
    code, reply, r = machine.integrate("claude-code")
    assert code == 0, r.stdout
    assert (dotfiles / "skills" / "ombrel-mailbox" / "SKILL.md").is_file()


def test_a_skill_file_this_core_did_not_write_is_kept_aside(machine):
    assert machine.install("1.2.0")[0] == 0
    (machine.home / ".claude").mkdir()
    (machine.home / ".codex").mkdir()
    skill = machine.skill(".claude")
    for _ in range(2):                       # ours: rewritten without a copy
        code, reply, r = machine.integrate("claude-code")
        assert code == 0 and reply["warnings"] == [], r.stdout
    assert os.listdir(skill.parent) == ["SKILL.md"]
    fresh = skill.read_text(encoding="utf-8")

    skill.write_text(fresh + "\nMy own rule.\n", encoding="utf-8")
    theirs = machine.skill(".codex")
    theirs.parent.mkdir(parents=True)
    theirs.write_text("a skill of the same name, not ours\n")
    code, reply, r = machine.integrate("claude-code,codex")
    assert code == 0, r.stdout
    assert skill.read_text(encoding="utf-8") == fresh
    for path, kept in ((skill, fresh + "\nMy own rule.\n"), (theirs, "a skill of the same name, not ours\n")):
        aside = [n for n in os.listdir(path.parent) if n.startswith("SKILL.md.bak-")]
        assert len(aside) == 1, os.listdir(path.parent)
        assert (path.parent / aside[0]).read_text(encoding="utf-8") == kept
        assert any(str(path.parent / aside[0]) in w for w in reply["warnings"])
    assert len(reply["warnings"]) == 2


def code_span(text):
    """The content of the one CommonMark code span that makes up `text`."""
    fence = re.match(r"`+", text).group(0)
    rest = text[len(fence):]
    close = [m for m in re.finditer(r"`+", rest) if len(m.group(0)) == len(fence)]
    assert close and close[0].end() == len(rest), "the code span does not end the line: %r" % text
    inner = rest[:close[0].start()]
    if len(inner) > 2 and inner[0] == inner[-1] == " ":
        inner = inner[1:-1]
    return json.loads(inner) if inner.startswith('"') else inner


@pytest.mark.parametrize("home_name", ["home", "家 目录", "we`ird", "new\nline", "tab\there"])
def test_the_tool_path_in_the_skill_is_quoted_so_it_cannot_break_out(tmp_path, home_name):
    machine = Machine(tmp_path, home_name)
    assert machine.install("1.2.0")[0] == 0
    (machine.home / ".claude").mkdir()
    code, _reply, r = machine.integrate("claude-code")
    assert code == 0, r.stdout
    text = machine.skill(".claude").read_text(encoding="utf-8")
    with open(os.path.join(TREE, "skill", "SKILL.md"), encoding="utf-8") as f:
        template = f.read()
    assert text.count("\n") == template.count("\n")
    assert text.split("\n---\n", 1)[0] == template.split("\n---\n", 1)[0]
    prefix = "命令行工具 / command-line tool: "
    line = [ln for ln in text.split("\n") if ln.startswith(prefix)]
    assert len(line) == 1
    assert code_span(line[0][len(prefix):]) == str(machine.app / "bin" / "ombrel-mailbox")


# --- the mailbox CLI ---------------------------------------------------------

def test_mailbox_cli_send_never_overwrites(machine, tmp_path):
    code, reply, _ = machine.install("1.2.0")
    assert code == 0
    cli = reply["cli_path"]
    src = tmp_path / "report.txt"
    src.write_text("one")
    env = env_for(machine.home)
    for _ in range(2):
        assert subprocess.run([cli, "send", str(src)], env=env).returncode == 0
    outbox = machine.home / "OmbrelMailbox" / "outbox"
    assert sorted(os.listdir(outbox)) == ["report-1.txt", "report.txt"]
    listing = subprocess.run([cli, "list", "outbox"], capture_output=True, text=True, env=env).stdout
    assert "outbox/ (2)" in listing and "report-1.txt" in listing
    assert subprocess.run([cli, "send", str(tmp_path / "missing")], env=env,
                          capture_output=True).returncode == 1


@pytest.mark.parametrize("link", ["OmbrelMailbox", "OmbrelMailbox/outbox", "OmbrelMailbox/inbox"])
def test_mailbox_cli_refuses_a_linked_mailbox_root_or_box(machine, tmp_path, link):
    code, reply, _ = machine.install("1.2.0")
    assert code == 0
    cli = reply["cli_path"]
    env = env_for(machine.home)
    path = machine.home / link
    shutil.rmtree(path)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    if link == "OmbrelMailbox":
        for box in ("inbox", "outbox"):
            (elsewhere / box).mkdir()
    path.symlink_to(elsewhere)
    before = snapshot(elsewhere)
    src = tmp_path / "report.txt"
    src.write_text("one")
    # send uses the outbox, list every box: each refuses a link on its way.
    refused = [["list"]] + ([] if link.endswith("inbox") else [["send", str(src)]])
    for args in refused:
        r = subprocess.run([cli] + args, capture_output=True, text=True, env=env)
        assert r.returncode == 1, (args, r.stdout)
        assert r.stderr == "ombrel-mailbox: not a directory: %s\n" % path
    assert snapshot(elsewhere) == before


# --- ombrel-dist-server ------------------------------------------------------

@pytest.mark.skipif(not DIST_SERVER or not os.path.exists(DIST_SERVER), reason="ombrel-dist-server not built")
def test_dist_server_prints_keys_serves_and_stops_on_sigterm(tmp_path):
    state = tmp_path / "state"
    out = subprocess.run([DIST_SERVER, "--state", str(state), "--print-pubkeys"], capture_output=True,
                         text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    lines = dict(line.split("=", 1) for line in out.stdout.splitlines())
    assert sorted(lines) == ["active", "ca", "standby"]
    assert lines["active"].startswith("ssh-ed25519 ") and len(lines["active"]) == 80
    assert lines["active"] != lines["standby"]
    assert os.path.isabs(lines["ca"]) and os.path.isfile(lines["ca"])

    ready = tmp_path / "port"
    p = subprocess.Popen([DIST_SERVER, "--state", str(state), "--ready-file", str(ready)],
                         stderr=subprocess.PIPE)
    try:
        deadline = time.time() + 30
        while not ready.exists() and time.time() < deadline and p.poll() is None:
            time.sleep(0.02)
        port = int(ready.read_text())
        import http.client
        import ssl
        ctx = ssl.create_default_context(cafile=lines["ca"])
        conn = http.client.HTTPSConnection("127.0.0.1", port, context=ctx, timeout=30)
        conn.request("POST", "/api/download", body=b"{}", headers={"Host": "dist.ombrel.test",
                                                                    "Content-Type": "application/json"})
        resp = conn.getresponse()
        assert resp.status == 200
        assert json.loads(resp.read())["download_url"].startswith(
            "https://dist.ombrel.test/api/files/1.2.0/tarball?")
        conn.close()
    finally:
        p.send_signal(signal.SIGTERM)
        assert p.wait(timeout=30) == 0
