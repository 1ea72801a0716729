"""The package script on a fake bundle, without a Mac: its dry run (the
commands, their order and their flags) and its real run with every macOS tool
stood in for (macos_stubs), which shows what the script itself decides: what
it copies and rewrites, what it refuses, how it reads Apple's verdict."""
import os
import plistlib
import shlex
import shutil
import subprocess

import pytest

from macos_stubs import INSTALLER_ID, SIGN_ID, Stubs, macho, make_app, make_deps, read_macho

ROOT = os.environ.get("OMBREL_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", ".."))
HERE = os.path.join(ROOT, "packaging", "macos")
SCRIPT = os.path.join(HERE, "package.sh")
CHECK_MINOS = os.path.join(HERE, "check_minos.sh")

# Everything macdeployqt leaves inside the bundle that carries its own signature.
NESTED = [
    "Contents/Frameworks/QtCore.framework",
    "Contents/Frameworks/QtGui.framework",
    "Contents/Frameworks/QtWidgets.framework",
    "Contents/Frameworks/libplist-2.0.4.dylib",
    "Contents/Frameworks/libicuuc.77.dylib",
    "Contents/Frameworks/libssl.3.dylib",
    "Contents/PlugIns/platforms/libqcocoa.dylib",
    "Contents/PlugIns/styles/libqmacstyle.dylib",
    "Contents/MacOS/ombrel-mailbox-install",
]
# What the script adds: the libcurl the fetch layer loads, and what it links.
ADDED = ["Contents/Frameworks/libcurl.4.dylib", "Contents/Frameworks/libcrypto.3.dylib"]
SECRETS = {"OMBREL_SIGN_IDENTITY": SIGN_ID, "OMBREL_INSTALLER_IDENTITY": INSTALLER_ID,
           "OMBREL_NOTARY_PROFILE": "ombrel-notary"}


def dry_lines(tmp_path, *args, env_extra=None):
    env = {k: v for k, v in os.environ.items() if not k.startswith("OMBREL_")}
    env.update(env_extra or {})
    proc = subprocess.run(["bash", SCRIPT, "--dry-run", "--out", str(tmp_path / "out"),
                           "--work", str(tmp_path / "work"), *args],
                          capture_output=True, text=True, env=env, timeout=60)
    assert proc.returncode == 0, proc.stderr
    return [line for line in proc.stdout.splitlines() if line.strip()]


def dry_run(tmp_path, *args, env_extra=None):
    return [shlex.split(line) for line in dry_lines(tmp_path, *args, env_extra=env_extra)]


def signatures(commands):
    return [c for c in commands if c[:2] == ["codesign", "--force"]]


def first(commands, pred):
    hits = [i for i, c in enumerate(commands) if pred(c)]
    assert hits, "no such command"
    return hits[0]


def test_signs_every_nested_binary_inside_out_with_the_hardened_runtime(tmp_path):
    app = make_app(tmp_path, NESTED + ADDED)
    commands = dry_run(tmp_path, "--app", str(app))
    signed = [c[-1] for c in signatures(commands)]
    for rel in NESTED + ADDED:
        assert str(app / rel) in signed, rel
    # Each nested item before the item that contains it; the bundle after all of them.
    position = {path: i for i, path in enumerate(signed)}
    for path, i in position.items():
        for other, j in position.items():
            if other != path and other.startswith(path + "/"):
                assert j < i, (other, path)
    assert position[str(app)] > max(position[str(app / rel)] for rel in NESTED + ADDED)
    for c in signatures(commands):
        assert "--options" in c and c[c.index("--options") + 1] == "runtime", c
        assert "--timestamp" in c, c
    entitled = {c[-1] for c in signatures(commands) if "--entitlements" in c}
    assert entitled == {str(app), str(app / "Contents/MacOS/ombrel-mailbox-install")}


def test_signs_each_artefact_before_it_is_notarised_and_staples_after(tmp_path):
    app = make_app(tmp_path, NESTED)
    commands = dry_run(tmp_path, "--app", str(app))
    dmg = next(c[-1] for c in commands if c[:2] == ["hdiutil", "create"])
    pkg = next(c[-1] for c in commands if c[0] == "productbuild")
    zipped = next(c[-1] for c in commands if c[:2] == ["ditto", "-c"])
    made = {zipped: first(commands, lambda c: c[:2] == ["ditto", "-c"]),
            dmg: first(commands, lambda c: c[:2] == ["hdiutil", "create"]),
            pkg: first(commands, lambda c: c[0] == "productbuild")}
    signed = {
        # the zip carries the app, signed and verified before it is zipped
        zipped: first(commands, lambda c: c[:2] == ["codesign", "--verify"] and c[-1] == str(app)),
        dmg: first(commands, lambda c: c[:2] == ["codesign", "--force"] and c[-1] == dmg),
        # productbuild signs the package as it writes it
        pkg: first(commands, lambda c: c[0] == "productbuild" and "--sign" in c),
    }
    for submitted, stapled in ((zipped, str(app)), (dmg, dmg), (pkg, pkg)):
        submit = first(commands, lambda c: c[:3] == ["xcrun", "notarytool", "submit"] and c[3] == submitted)
        if submitted == zipped:
            assert signed[zipped] < made[zipped] < submit
        else:
            assert made[submitted] <= signed[submitted] < submit, submitted
        assert "--wait" in commands[submit]
        assert commands[submit][-2:] == ["--output-format", "json"]
        staple = first(commands, lambda c: c[:3] == ["xcrun", "stapler", "staple"] and c[3] == stapled)
        assert submit < staple
        assert staple < first(commands, lambda c: c[0] == "spctl" and c[-1] == stapled)
    verify = first(commands, lambda c: c[:2] == ["codesign", "--verify"])
    assert "--deep" in commands[verify] and "--strict" in commands[verify]
    # The app is stapled before it is copied into the DMG and the package.
    staple_app = first(commands, lambda c: c[:3] == ["xcrun", "stapler", "staple"] and c[3] == str(app))
    assert staple_app < first(commands, lambda c: c[0] == "ditto" and c[-1].endswith("dmg/" + app.name))
    assert staple_app < first(commands, lambda c: c[0] == "pkgbuild")
    assert any(c[0] == "productbuild" and "<OMBREL_INSTALLER_IDENTITY>" in c for c in commands)
    assert any("<OMBREL_NOTARY_PROFILE>" in c for c in commands)
    # --app given: nothing is built.
    assert not any(c[0] == "cmake" for c in commands)


def test_only_the_dmg_and_the_pkg_are_written_to_the_output_folder(tmp_path):
    app = make_app(tmp_path, NESTED)
    commands = dry_run(tmp_path, "--app", str(app))
    out = str(tmp_path / "out")
    written = [c[-1] for c in commands
               if c[0] in ("hdiutil", "pkgbuild", "productbuild") or c[:2] == ["ditto", "-c"]]
    in_out = sorted(os.path.basename(w) for w in written if os.path.dirname(w) == out)
    assert in_out == ["OmbrelMailboxInstaller-1.0.10.dmg", "OmbrelMailboxInstaller-1.0.10.pkg"], written
    assert not any(w.startswith(out + "/") and os.path.dirname(w) != out for w in written)


def test_the_dmg_holds_the_app_and_a_link_to_applications(tmp_path):
    app = make_app(tmp_path, NESTED)
    commands = dry_run(tmp_path, "--app", str(app), "--unsigned")
    create = commands[first(commands, lambda c: c[:2] == ["hdiutil", "create"])]
    folder = create[create.index("-srcfolder") + 1]
    assert ["ln", "-s", "/Applications", folder + "/Applications"] in commands
    assert any(c[0] == "ditto" and c[-2:] == [str(app), folder + "/" + app.name] for c in commands)


@pytest.mark.parametrize("mode", [[], ["--unsigned"]])
def test_the_package_is_a_non_relocatable_component_for_applications(tmp_path, mode):
    app = make_app(tmp_path, NESTED)
    commands = dry_run(tmp_path, "--app", str(app), *mode)
    build = commands[first(commands, lambda c: c[0] == "pkgbuild")]
    assert "--component" not in build
    plist = build[build.index("--component-plist") + 1]
    assert plist == os.path.join(HERE, "component.plist")
    with open(plist, "rb") as f:
        assert all(c["BundleIsRelocatable"] is False for c in plistlib.load(f))
    assert build[build.index("--install-location") + 1] == "/Applications"
    assert build[build.index("--ownership") + 1] == "recommended"  # root:wheel
    root = build[build.index("--root") + 1]
    assert any(c[0] == "ditto" and c[-2:] == [str(app), root + "/" + app.name] for c in commands)


def test_the_notary_profile_is_read_from_the_named_keychain(tmp_path):
    app = make_app(tmp_path, NESTED)
    keychain = str(tmp_path / "signing.keychain-db")
    commands = dry_run(tmp_path, "--app", str(app), env_extra=dict(SECRETS, OMBREL_KEYCHAIN=keychain))
    notary = [c for c in commands if c[:2] == ["xcrun", "notarytool"]]
    assert {c[2] for c in notary} == {"history", "submit"}
    for c in notary:
        assert c[c.index("--keychain") + 1] == keychain, c
        assert c[c.index("--keychain-profile") + 1] == "ombrel-notary", c
    for c in commands:
        if c[:2] == ["security", "find-identity"]:
            assert c[-1] == keychain, c
    productbuild = commands[first(commands, lambda c: c[0] == "productbuild")]
    assert productbuild[productbuild.index("--keychain") + 1] == keychain
    # codesign looks for the identity in the same keychain, on the search list or not.
    assert signatures(commands)
    for c in signatures(commands):
        assert c[c.index("--keychain") + 1] == keychain, c


def test_identities_and_profile_are_checked_before_the_build(tmp_path):
    commands = dry_run(tmp_path, "--build-dir", str(tmp_path / "nowhere"))
    configure = first(commands, lambda c: c[:3] == ["cmake", "--preset", "release"])
    for check in (lambda c: c[:2] == ["security", "find-identity"] and "codesigning" in c,
                  lambda c: c[:2] == ["security", "find-identity"] and "basic" in c,
                  lambda c: c[:3] == ["xcrun", "notarytool", "history"]):
        assert first(commands, check) < configure
    # The signed run refuses a build tree whose release guard was off.
    cache = first(commands, lambda c: c[0] == "grep")
    assert commands[cache] == ["grep", "-qx", "OMBREL_RELEASE_BUILD:BOOL=ON",
                               str(tmp_path / "nowhere" / "CMakeCache.txt")]
    assert configure < cache < first(commands, lambda c: c[0] == "macdeployqt")


def test_identities_come_from_the_environment(tmp_path):
    app = make_app(tmp_path, NESTED)
    commands = dry_run(tmp_path, "--app", str(app),
                       env_extra=dict(SECRETS, OMBREL_DEPS_PREFIX=str(tmp_path / "deps")))
    for c in signatures(commands):
        assert c[c.index("--sign") + 1] == SIGN_ID
    assert not any("<OMBREL_" in arg for c in commands for arg in c
                   if "<each library" not in arg and "<its file>" not in arg)


def test_without_a_build_the_dry_run_builds_with_the_release_preset(tmp_path):
    commands = dry_run(tmp_path, "--build-dir", str(tmp_path / "nowhere"))
    configure = commands[first(commands, lambda c: c[:2] == ["cmake", "--preset"])]
    assert configure[:3] == ["cmake", "--preset", "release"]
    for name in ("OMBREL_API_BASE", "OMBREL_RELEASE_PUBKEY_ACTIVE", "OMBREL_BASE_APP_SIZE",
                 "OMBREL_BUILD_NUMBER"):
        assert "-D%s=<%s>" % (name, name) in configure
    assert commands[first(commands, lambda c: c[:2] == ["cmake", "--build"])] == \
        ["cmake", "--build", str(tmp_path / "nowhere")]
    # The nested binaries are unknown before a build; the line says so.
    assert any("<each framework" in c[-1] for c in signatures(commands))


def test_unsigned_mode_signs_ad_hoc_without_a_time_stamp_and_notarises_nothing(tmp_path):
    app = make_app(tmp_path, NESTED)
    commands = dry_run(tmp_path, "--unsigned", "--app", str(app))
    assert signatures(commands)
    for c in signatures(commands):
        assert c[c.index("--sign") + 1] == "-"
        assert "--timestamp=none" in c and "--timestamp" not in c, c
    assert not any(c[0] in ("xcrun", "spctl", "productbuild", "security") for c in commands)
    assert any(c[:2] == ["hdiutil", "create"] for c in commands)


def test_every_dry_run_line_pastes_into_a_shell(tmp_path):
    base = tmp_path / "with space"
    base.mkdir()
    app = make_app(base, NESTED)
    env = dict(SECRETS, OMBREL_KEYCHAIN=str(tmp_path / "key chain's.keychain-db"))
    lines = dry_lines(tmp_path, "--app", str(app), env_extra=env)
    lines += dry_lines(tmp_path, "--build-dir", str(tmp_path / "nowhere"))
    shell = tmp_path / "shell"
    shell.mkdir()
    for line in lines:
        # The shell's own reading of the line, with the command replaced by printf.
        proc = subprocess.run(["bash", "-c", "printf '%s\\0' " + line.split(" ", 1)[1]],
                              capture_output=True, text=True, cwd=shell, timeout=30)
        assert proc.returncode == 0, (line, proc.stderr)
        assert proc.stdout.split("\0")[:-1] == shlex.split(line)[1:], line
    assert os.listdir(shell) == [], "a line redirected"
    assert any(SIGN_ID in shlex.split(line) for line in lines)
    assert any("<OMBREL_API_BASE>" in line for line in lines)


# The real run, every macOS tool stood in for.

def real_run(tmp_path, stubs, *args, **env):
    env.setdefault("OMBREL_DEPS_PREFIX", str(make_deps(tmp_path)))
    return stubs.run(SCRIPT, ["--out", str(tmp_path / "out"), "--work", str(tmp_path / "work"),
                              *args], **env)


def release_cache(tmp_path, guard="ON"):
    build = tmp_path / "build"
    build.mkdir()
    (build / "CMakeCache.txt").write_text("OMBREL_RELEASE_BUILD:BOOL=%s\n" % guard)
    return str(build)


def tool_calls(stubs, tool):
    return [c[1:] for c in stubs.calls() if c[0] == tool]


def test_unsigned_run_bundles_libcurl_on_the_bundles_openssl_and_signs_it(tmp_path):
    stubs = Stubs(tmp_path)
    app = make_app(tmp_path, NESTED)
    proc = real_run(tmp_path, stubs, "--unsigned", "--app", str(app))
    assert proc.returncode == 0, proc.stderr
    frameworks = app / "Contents" / "Frameworks"
    curl = read_macho(str(frameworks / "libcurl.4.dylib"))
    assert curl["id"] == "@rpath/libcurl.4.dylib"
    assert curl["deps"] == ["@executable_path/../Frameworks/libssl.3.dylib",
                            "@executable_path/../Frameworks/libcrypto.3.dylib",
                            "/usr/lib/libz.1.dylib", "/usr/lib/libSystem.B.dylib"]
    # The OpenSSL macdeployqt placed is kept; the one it did not is copied in.
    assert "deps" not in read_macho(str(frameworks / "libssl.3.dylib"))
    assert read_macho(str(frameworks / "libcrypto.3.dylib"))["id"] == "@rpath/libcrypto.3.dylib"
    signed = [c[-1] for c in tool_calls(stubs, "codesign") if c[0] == "--force"]
    for rel in ADDED:
        assert signed.index(str(app / rel)) < signed.index(str(app)), rel
    assert all("--timestamp=none" in c for c in tool_calls(stubs, "codesign") if c[0] == "--force")


def test_a_binary_built_for_a_newer_macos_stops_the_run_before_signing(tmp_path):
    stubs = Stubs(tmp_path)
    app = make_app(tmp_path, NESTED)
    macho(str(app / "Contents/Frameworks/libicuuc.77.dylib"), id="@rpath/libicuuc.77.dylib", minos="14.0")
    proc = real_run(tmp_path, stubs, "--unsigned", "--app", str(app))
    assert proc.returncode != 0
    assert "libicuuc.77.dylib needs macOS 14.0; the bundle promises 12.0" in proc.stderr, proc.stderr
    assert tool_calls(stubs, "codesign") == []


@pytest.mark.parametrize("header,refused", [
    ({"minos": "12.0"}, False),
    ({"minos": "11.0"}, False),
    ({"minos": "12.0.1"}, True),
    ({"minos": "12.1"}, True),
    ({"minos": "14.0"}, True),
    ({"minos": "9.0"}, False),             # compared as numbers, not as text
    ({"version_min": "10.15"}, False),      # the older load command
    ({"version_min": "13.0"}, True),
    ({"minos": None}, True),                # names no minimum at all
])
def test_check_minos_compares_each_binary_with_the_bundles_promise(tmp_path, header, refused):
    stubs = Stubs(tmp_path)
    app = make_app(tmp_path, NESTED)
    header = {k: v for k, v in header.items() if v is not None}
    path = app / "Contents/PlugIns/platforms/libqcocoa.dylib"
    with open(path, "wb") as f:
        f.write(b"\xcf\xfa\xed\xfe" + __import__("json").dumps(header).encode())
    proc = stubs.run(CHECK_MINOS, [str(app)])
    assert (proc.returncode != 0) == refused, proc.stderr
    if refused:
        assert str(path) in proc.stderr


def signed_run(tmp_path, stubs, **env):
    app = make_app(tmp_path, NESTED)
    return app, real_run(tmp_path, stubs, "--app", str(app), "--build-dir", release_cache(tmp_path),
                         **dict(SECRETS, OMBREL_KEYCHAIN="/k/signing.keychain-db", **env))


def test_signed_run_goes_through_when_apple_accepts(tmp_path):
    stubs = Stubs(tmp_path)
    app, proc = signed_run(tmp_path, stubs)
    assert proc.returncode == 0, proc.stderr
    submitted = [c[2] for c in tool_calls(stubs, "xcrun") if c[:2] == ["notarytool", "submit"]]
    assert [os.path.basename(s) for s in submitted] == [
        "OmbrelMailboxInstaller-notarize.zip", "OmbrelMailboxInstaller-1.0.10.dmg",
        "OmbrelMailboxInstaller-1.0.10.pkg"]
    assert len([c for c in tool_calls(stubs, "xcrun") if c[0] == "stapler"]) == 3


@pytest.mark.parametrize("status", ["Invalid", "Rejected", "In Progress", ""])
def test_anything_but_accepted_prints_apples_log_and_stops(tmp_path, status):
    stubs = Stubs(tmp_path)
    app, proc = signed_run(tmp_path, stubs, STUB_NOTARY_STATUS=status)
    assert proc.returncode == 1
    assert "The signature of the binary is invalid." in proc.stderr  # the notary log
    log = [c for c in tool_calls(stubs, "xcrun") if c[:2] == ["notarytool", "log"]]
    assert log and log[0][2] == "2efe2717-52ef-43a5-96dc-0797e4ca1041"
    assert log[0][log[0].index("--keychain") + 1] == "/k/signing.keychain-db"
    assert not [c for c in tool_calls(stubs, "xcrun") if c[0] == "stapler"]
    assert tool_calls(stubs, "hdiutil") == []


@pytest.mark.parametrize("env,message", [
    ({"STUB_IDENTITIES": INSTALLER_ID}, "no valid identity \"%s\" for codesigning" % SIGN_ID),
    ({"STUB_IDENTITIES": SIGN_ID}, "no valid identity \"%s\" for basic" % INSTALLER_ID),
    ({"STUB_NO_PROFILE": "1"}, "the notary profile \"ombrel-notary\" cannot be used"),
])
def test_a_missing_identity_or_profile_stops_the_run_before_anything_is_done(tmp_path, env, message):
    stubs = Stubs(tmp_path)
    app, proc = signed_run(tmp_path, stubs, **env)
    assert proc.returncode != 0
    assert message in proc.stderr, proc.stderr
    assert tool_calls(stubs, "macdeployqt") == [] and tool_calls(stubs, "codesign") == []


def test_a_build_tree_without_the_release_guard_is_not_signed(tmp_path):
    stubs = Stubs(tmp_path)
    app = make_app(tmp_path, NESTED)
    proc = real_run(tmp_path, stubs, "--app", str(app), "--build-dir", release_cache(tmp_path, "OFF"),
                    **SECRETS)
    assert proc.returncode != 0
    assert "OMBREL_RELEASE_BUILD is not ON" in proc.stderr, proc.stderr
    assert tool_calls(stubs, "codesign") == []


def test_missing_secrets_are_named_once_before_anything_runs(tmp_path):
    stubs = Stubs(tmp_path)
    app = make_app(tmp_path, NESTED)
    proc = real_run(tmp_path, stubs, "--app", str(app))
    assert proc.returncode == 2
    assert proc.stderr.count("not set") == 1
    assert "not set: OMBREL_SIGN_IDENTITY OMBREL_INSTALLER_IDENTITY OMBREL_NOTARY_PROFILE" in proc.stderr
    assert stubs.calls() == []


@pytest.mark.parametrize("name", ["package.sh", "check_links.sh", "check_minos.sh", "bootstrap.sh"])
def test_shellcheck_clean(name):
    if not shutil.which("shellcheck"):
        pytest.skip("shellcheck is not installed (scripts/bootstrap installs it)")
    path = os.path.join(HERE, name)
    proc = subprocess.run(["shellcheck", path], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stdout
