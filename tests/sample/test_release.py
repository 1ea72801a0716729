"""The sample release: its packed archives, its install core (installer/entry.py)
and its mailbox CLI, run under the real python3 in a temporary HOME."""
import json
import os
import signal
import stat
import subprocess
import tarfile
import threading
import time

import pytest

PY = "/usr/bin/python3"
RELEASES = os.environ.get("OMBREL_SAMPLE_RELEASES", "")
TREE = os.environ.get("OMBREL_SAMPLE_TREE", "")
PACKER = os.environ.get("OMBREL_SAMPLE_PACKER", "")
SAFE_EXTRACT = os.environ.get("OMBREL_SAFE_EXTRACT", "")
DIST_SERVER = os.environ.get("OMBREL_DIST_SERVER", "")
VERSIONS = ["1.0.0", "1.0.1", "1.1.0", "1.2.0", "1.3.0"]
APP = os.path.join("Library", "Application Support", "OmbrelVMManager-Mailbox")
HOSTS = ["claude-code", "codex", "gemini-cli", "cursor", "opencode"]

if not RELEASES:
    pytest.skip("OMBREL_SAMPLE_RELEASES not set (run through ctest)", allow_module_level=True)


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

    def __init__(self, tmp_path):
        self.home = tmp_path / "home"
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
    assert sorted(os.listdir(machine.app / "releases")) == ["1.1.0", "1.2.0"]
    assert [n for n in os.listdir(machine.app) if n.endswith(".tmp")] == []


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


def test_fresh_refusal_creates_nothing(machine, tmp_path):
    root = extract("1.1.0", tmp_path / "x")
    code, reply, _ = run_entry(os.path.join(root, "installer", "entry.py"), machine.home, "install",
                               "--protocol", "1", "--min-version", "1.1.1", "--json")
    assert code == 1 and reply["ok"] is False
    assert not (machine.home / "Library").exists()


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


# --- status and integrate -----------------------------------------------------

def test_status_lists_every_host_and_detects_their_folders(machine):
    assert machine.install("1.2.0")[0] == 0
    (machine.home / ".claude").mkdir()
    (machine.home / ".gemini").mkdir()
    st = machine.status()
    assert [s["host"] for s in st["skills"]] == HOSTS
    detected = {s["host"]: s["detected"] for s in st["skills"]}
    assert detected == {"claude-code": True, "codex": False, "gemini-cli": True, "cursor": False,
                        "opencode": False}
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
    code, reply, r = machine.integrate("claude-code,cursor")
    assert code == 0, r.stdout + r.stderr
    assert reply["ok"] is True
    assert machine.skill(".claude").is_file()
    assert machine.skill(".cursor").is_file()       # created although not detected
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
    assert installed == {"claude-code": True, "codex": False, "gemini-cli": False, "cursor": True,
                         "opencode": False}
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
