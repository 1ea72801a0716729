"""The install core on the way out and on the next run: stop signals run its
clean-up, a killed run's staging tree goes under the lock, a held lock is
reported as such, pruning stays inside the application folder, and what the
core makes is flushed into its folder."""
import fcntl
import json
import os
import signal

import pytest

from test_release import (APP, events, extract, install_args, load_core, make_current_a_plain_folder,
                          probe, run_install)


@pytest.fixture(scope="module")
def cores(tmp_path_factory):
    base = tmp_path_factory.mktemp("cleanup-cores")
    return {v: extract(v, base / v) for v in ("1.2.0", "1.3.0")}


def staging_left(app):
    releases = app / "releases"
    return sorted(n for n in os.listdir(releases) if n.startswith(".staging-")) if releases.is_dir() else []


@pytest.mark.parametrize("sig", ["SIGTERM", "SIGINT", "SIGHUP"])
def test_a_stop_signal_during_the_flush_of_the_new_tree_removes_it_and_changes_nothing_else(
        sig, cores, tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    assert run_install(cores["1.2.0"], home)[0] == 0
    app = home / APP
    before = os.readlink(app / "current")
    r = probe(home, cores["1.3.0"], sig + "@syncfs", tmp_path / "log")
    num = getattr(signal, sig)
    assert r.returncode == 128 + num, r.stdout + r.stderr
    reply = json.loads(r.stdout)
    assert reply["ok"] is False and reply["code"] == "interrupted"
    assert ["syncfs"] in events(tmp_path / "log")
    assert staging_left(app) == []
    assert os.readlink(app / "current") == before
    assert sorted(os.listdir(app / "releases")) == ["1.2.0"]
    assert not (app / ".switch.json").exists()


def test_a_staging_tree_a_killed_run_left_goes_under_the_lock_before_the_new_copy(cores, tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    assert run_install(cores["1.2.0"], home)[0] == 0
    app = home / APP
    releases = app / "releases"
    stale = releases / ".staging-0123456789ab"
    (stale / "bin").mkdir(parents=True)
    (stale / "bin" / "tool").write_text("half a copy")
    # Not of the name form this core makes: somebody else's, it stays.
    (releases / ".staging-mine").mkdir()
    r = probe(home, cores["1.3.0"], 0, tmp_path / "log")
    assert r.returncode == 0, r.stdout + r.stderr
    ev = [e for e in events(tmp_path / "log") if e[0] == "m"]
    lock = next(i for i, e in enumerate(ev) if e[1] == "open" and e[2][0] == str(app / ".lock"))
    swept = next(i for i, e in enumerate(ev) if e[1] == "shutil.rmtree" and e[2][0] == str(stale))
    own = next(i for i, e in enumerate(ev) if e[1] == "os.mkdir" and e[2][0].startswith(str(releases / ".staging-"))
               and e[2][0] != str(stale))
    assert lock < swept < own
    assert not stale.exists()
    assert (releases / ".staging-mine").is_dir()


def test_a_core_that_cannot_have_its_lock_says_another_install_holds_it(cores, monkeypatch, tmp_path, capsys):
    home = tmp_path / "home"
    app = home / APP
    app.mkdir(parents=True)
    core = load_core(monkeypatch, home, cores["1.3.0"])
    monkeypatch.setattr(core, "LOCK_WAIT_SECONDS", 0.3)
    holder = os.open(app / ".lock", os.O_RDWR | os.O_CREAT, 0o600)
    try:
        fcntl.flock(holder, fcntl.LOCK_EX)
        for argv in (install_args(core.RELEASE_ROOT)[1:],
                     ["integrate", "--protocol", "1", "--hosts", "codex", "--json"]):
            (home / ".codex").mkdir(exist_ok=True)
            assert core.main(argv) == core.EXIT_LOCK_BUSY
            reply = json.loads(capsys.readouterr().out)
            assert reply["code"] == "core_lock_busy" and "另一个安装" in reply["error"], reply
    finally:
        os.close(holder)
    assert sorted(os.listdir(app)) == [".lock", "releases"] and os.listdir(app / "releases") == []


# releases/ and its entries: what the core may prune. Each row sets one thing
# up and names what must stay.
def _releases_elsewhere(app, tmp_path, owner):
    elsewhere = tmp_path / "elsewhere"
    os.rename(app / "releases", elsewhere)
    os.symlink(elsewhere, app / "releases")
    if owner is not None:
        os.chown(elsewhere, owner, owner)
    return {"1.1.0", "1.2.0", "1.3.0"}


PRUNE_OWNER_CASES = [
    ("releases a link to another user's folder", lambda app, tmp, other: _releases_elsewhere(app, tmp, other),
     True, True),
    ("releases a link to the user's own folder elsewhere",
     lambda app, tmp, other: _releases_elsewhere(app, tmp, None), False, True),
    ("an old tree another user owns", lambda app, tmp, other: (
        os.chown(app / "releases" / "1.1.0", other, other), {"1.1.0", "1.3.0"})[1], True, False),
    ("the application folder another user's", lambda app, tmp, other: (
        os.chown(app, other, other), {"1.1.0", "1.2.0", "1.3.0"})[1], True, True),
    ("everything the user's", lambda app, tmp, other: {"1.3.0"}, False, False),
]


@pytest.mark.parametrize("case,arrange,needs_root,refused", PRUNE_OWNER_CASES,
                         ids=[c[0] for c in PRUNE_OWNER_CASES])
def test_pruning_removes_only_the_users_own_trees_inside_the_application_folder(
        monkeypatch, tmp_path, case, arrange, needs_root, refused):
    if needs_root and os.getuid() != 0:
        pytest.skip("needs root to give a folder to another user")
    home = tmp_path / "home"
    app = home / APP
    for name in ("1.1.0", "1.2.0", "1.3.0"):
        (app / "releases" / name).mkdir(parents=True)
        (app / "releases" / name / "note.txt").write_text("someone's note")
    os.symlink("releases/1.3.0", app / "current")
    kept = arrange(app, tmp_path, 65534)
    core = load_core(monkeypatch, home)
    if refused:
        with pytest.raises(core.CoreError, match="未清理任何旧版本"):
            core.prune_unreferenced(str(app))
    else:
        core.prune_unreferenced(str(app))
    assert set(os.listdir(app / "releases")) == kept


def fsyncs_after(ev, pred):
    """The folders flushed after the first mutation matching `pred`."""
    at = next(i for i, e in enumerate(ev) if e[0] == "m" and pred(e))
    return [e[1] for e in ev[at:] if e[0] == "fsync"]


def test_every_name_the_core_makes_is_flushed_into_its_folder(cores, tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    (home / ".codex").mkdir()
    app = str(home / APP)
    r = probe(home, cores["1.3.0"], 0, tmp_path / "log",
              "install", "--protocol", "1", "--min-version", "1.0.1", "--json")
    assert r.returncode == 0, r.stdout + r.stderr
    ev = events(tmp_path / "log")

    def made(path):
        return lambda e: e[1] == "os.mkdir" and e[2][0] == path

    def renamed_to(path):
        return lambda e: e[1] == "os.rename" and e[2][1] == path

    library = os.path.join(str(home), "Library")
    support = os.path.join(library, "Application Support")
    local_bin = os.path.join(str(home), ".local", "bin")
    for what, pred, folder in [
        ("Library", made(library), str(home)),
        ("Application Support", made(support), library),
        ("the application folder", made(app), support),
        ("the tool link", renamed_to(os.path.join(app, "bin", "ombrel-mailbox")), os.path.join(app, "bin")),
        ("the link in ~/.local/bin", renamed_to(os.path.join(local_bin, "ombrel-mailbox")), local_bin),
        ("skills.json", renamed_to(os.path.join(app, "skills.json")), app),
    ]:
        assert folder in fsyncs_after(ev, pred), what


def test_the_users_plain_folder_set_aside_into_releases_is_flushed_there(cores, tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    assert run_install(cores["1.2.0"], home)[0] == 0
    make_current_a_plain_folder(home / APP)
    r = probe(home, cores["1.3.0"], 0, tmp_path / "log")
    assert r.returncode == 0, r.stdout + r.stderr
    ev = events(tmp_path / "log")
    releases = str(home / APP / "releases")
    # The switch link is made under the kept name, then swapped with the folder.
    aside = lambda e: e[1] == "os.symlink" and os.path.basename(e[2][1]).startswith(".old-current-")
    assert releases in fsyncs_after(ev, aside)
