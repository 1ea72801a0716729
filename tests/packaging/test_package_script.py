"""The package script's dry run on a fake bundle: the commands, their order
and their flags, without a Mac, a build or secrets."""
import os
import shlex
import shutil
import subprocess

import pytest

ROOT = os.environ.get("OMBREL_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPT = os.path.join(ROOT, "packaging", "macos", "package.sh")
BUNDLE = "OmbrelMailboxInstaller.app"

# Everything inside the fake bundle that carries its own signature.
NESTED = [
    "Contents/Frameworks/QtCore.framework",
    "Contents/Frameworks/QtGui.framework",
    "Contents/Frameworks/QtWidgets.framework",
    "Contents/Frameworks/libplist-2.0.4.dylib",
    "Contents/Frameworks/libicuuc.77.dylib",
    "Contents/Frameworks/libssl.3.dylib",
    "Contents/Frameworks/libcurl.4.dylib",
    "Contents/PlugIns/platforms/libqcocoa.dylib",
    "Contents/PlugIns/styles/libqmacstyle.dylib",
    "Contents/MacOS/ombrel-mailbox-install",
]
SECRETS = ("OMBREL_SIGN_IDENTITY", "OMBREL_INSTALLER_IDENTITY", "OMBREL_NOTARY_PROFILE")


def make_bundle(tmp_path):
    app = tmp_path / BUNDLE
    for rel in NESTED:
        path = app / rel
        if rel.endswith(".framework"):
            binary = path / "Versions" / "A" / path.name[: -len(".framework")]
            binary.parent.mkdir(parents=True)
            binary.write_bytes(b"\xcf\xfa\xed\xfe")
        else:
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(b"\xcf\xfa\xed\xfe")
    (app / "Contents" / "MacOS" / "OmbrelMailboxInstaller").write_bytes(b"\xcf\xfa\xed\xfe")
    (app / "Contents" / "Resources" / "translations").mkdir(parents=True)
    (app / "Contents" / "Resources" / "translations" / "qtbase_zh_CN.qm").write_bytes(b"qm")
    (app / "Contents" / "Info.plist").write_text("<plist/>")
    return app


def dry_run(tmp_path, *args, env_extra=None):
    env = {k: v for k, v in os.environ.items() if not k.startswith("OMBREL_")}
    env.update(env_extra or {})
    out = tmp_path / "out"
    proc = subprocess.run(["bash", SCRIPT, "--dry-run", "--out", str(out), *args],
                          capture_output=True, text=True, env=env, timeout=60)
    assert proc.returncode == 0, proc.stderr
    return [shlex.split(line) for line in proc.stdout.splitlines() if line.strip()], out


def signatures(commands):
    return [c for c in commands if c[:2] == ["codesign", "--force"]]


def test_signs_every_nested_binary_inside_out_with_the_hardened_runtime(tmp_path):
    app = make_bundle(tmp_path)
    commands, _ = dry_run(tmp_path, "--app", str(app))
    signed = [c[-1] for c in signatures(commands)]
    for rel in NESTED:
        assert str(app / rel) in signed, rel
    # Each nested item before the item that contains it; the bundle after all of them.
    position = {path: i for i, path in enumerate(signed)}
    for path, i in position.items():
        for other, j in position.items():
            if other != path and other.startswith(path + "/"):
                assert j < i, (other, path)
    assert position[str(app)] > max(position[str(app / rel)] for rel in NESTED)
    for c in signatures(commands):
        assert "--options" in c and c[c.index("--options") + 1] == "runtime", c
        assert "--timestamp" in c, c
    entitled = {c[-1] for c in signatures(commands) if "--entitlements" in c}
    assert entitled == {str(app), str(app / "Contents/MacOS/ombrel-mailbox-install")}


def test_notarises_before_stapling_and_verifies_each_artefact(tmp_path):
    app = make_bundle(tmp_path)
    commands, out = dry_run(tmp_path, "--app", str(app))
    flat = [" ".join(c) for c in commands]

    def index(pred):
        hits = [i for i, c in enumerate(commands) if pred(c)]
        assert hits, "no such command"
        return hits[0]

    dmg = next(c[-1] for c in commands if c[:2] == ["hdiutil", "create"])
    pkg = next(c[-1] for c in commands if c[0] == "productbuild")
    zipped = next(c[-1] for c in commands if c[0] == "ditto")
    for submitted, stapled in ((zipped, str(app)), (dmg, dmg), (pkg, pkg)):
        submit = index(lambda c: c[:3] == ["xcrun", "notarytool", "submit"] and c[3] == submitted)
        assert "--wait" in commands[submit]
        staple = index(lambda c: c[:3] == ["xcrun", "stapler", "staple"] and c[3] == stapled)
        assert submit < staple
        check = index(lambda c: c[0] == "spctl" and c[-1] == stapled)
        assert staple < check
    # The app is signed and verified before it is zipped for notarisation, and
    # stapled before it goes into the DMG and the package.
    verify = index(lambda c: c[:2] == ["codesign", "--verify"])
    assert "--deep" in commands[verify] and "--strict" in commands[verify]
    assert verify < index(lambda c: c[0] == "ditto")
    staple_app = index(lambda c: c[:3] == ["xcrun", "stapler", "staple"] and c[3] == str(app))
    assert staple_app < index(lambda c: c[:2] == ["hdiutil", "create"])
    assert staple_app < index(lambda c: c[0] == "pkgbuild")
    assert os.path.dirname(dmg) == str(out) and os.path.dirname(pkg) == str(out)
    assert any(c[0] == "productbuild" and "<OMBREL_INSTALLER_IDENTITY>" in c for c in commands)
    assert any("<OMBREL_NOTARY_PROFILE>" in c for c in commands), flat
    # --app given: nothing is built.
    assert not any(c[0] == "cmake" for c in commands)


def test_identities_come_from_the_environment(tmp_path):
    app = make_bundle(tmp_path)
    env = {"OMBREL_SIGN_IDENTITY": "Developer ID Application: Test (TEAM123456)",
           "OMBREL_INSTALLER_IDENTITY": "Developer ID Installer: Test (TEAM123456)",
           "OMBREL_NOTARY_PROFILE": "ombrel-notary"}
    commands, _ = dry_run(tmp_path, "--app", str(app), env_extra=env)
    for c in signatures(commands):
        assert c[c.index("--sign") + 1] == env["OMBREL_SIGN_IDENTITY"]
    assert not any(arg.startswith("<") for c in commands for arg in c)


def test_without_a_build_the_dry_run_builds_with_the_release_preset(tmp_path):
    commands, _ = dry_run(tmp_path, "--build-dir", str(tmp_path / "nowhere"))
    configure = commands[0]
    assert configure[:3] == ["cmake", "--preset", "release"]
    for name in ("OMBREL_API_BASE", "OMBREL_RELEASE_PUBKEY_ACTIVE", "OMBREL_BASE_APP_SIZE"):
        assert "-D%s=<%s>" % (name, name) in configure
    assert commands[1][:2] == ["cmake", "--build"]
    # The nested binaries are unknown before a build; the line says so.
    assert any("<each framework" in c[-1] for c in signatures(commands))


def test_unsigned_mode_signs_ad_hoc_and_notarises_nothing(tmp_path):
    app = make_bundle(tmp_path)
    commands, _ = dry_run(tmp_path, "--unsigned", "--app", str(app))
    assert signatures(commands)
    assert all(c[c.index("--sign") + 1] == "-" for c in signatures(commands))
    assert not any(c[0] in ("xcrun", "spctl", "productbuild") for c in commands)
    assert any(c[:2] == ["hdiutil", "create"] for c in commands)


def test_a_real_run_without_secrets_stops_before_signing(tmp_path):
    app = make_bundle(tmp_path)
    env = {k: v for k, v in os.environ.items() if not k.startswith("OMBREL_")}
    # macdeployqt and the link check are made to succeed; codesign must never be reached.
    bindir = tmp_path / "bin"
    bindir.mkdir()
    for tool in ("macdeployqt", "codesign", "otool", "file"):
        (bindir / tool).write_text("#!/bin/sh\necho \"$0 $*\" >> %s\n" % (tmp_path / "calls"))
        (bindir / tool).chmod(0o755)
    env["PATH"] = "%s:%s" % (bindir, env["PATH"])
    proc = subprocess.run(["bash", SCRIPT, "--app", str(app), "--out", str(tmp_path / "out")],
                          capture_output=True, text=True, env=env, timeout=60)
    assert proc.returncode == 2
    assert "OMBREL_SIGN_IDENTITY is not set" in proc.stderr
    calls = (tmp_path / "calls").read_text() if (tmp_path / "calls").exists() else ""
    assert "codesign" not in calls


@pytest.mark.parametrize("name", ["package.sh", "check_links.sh", "bootstrap.sh"])
def test_shellcheck_clean(name):
    if not shutil.which("shellcheck"):
        pytest.skip("shellcheck is not installed (scripts/bootstrap installs it)")
    path = os.path.join(ROOT, "packaging", "macos", name)
    proc = subprocess.run(["shellcheck", path], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stdout
