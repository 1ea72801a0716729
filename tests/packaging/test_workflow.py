"""The macOS workflow cannot run here; its file is read as GitHub would read it,
and the steps the README promises are there."""
import os

import yaml

ROOT = os.environ.get("OMBREL_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", ".."))
WORKFLOW = os.path.join(ROOT, ".github", "workflows", "macos.yml")
STEPS = ["Install dependencies", "Configure and build", "Run the tests",
         "Import the signing identities", "Package", "Upload the packages"]


def load():
    with open(WORKFLOW, encoding="utf-8") as f:
        return yaml.safe_load(f)


def test_runs_on_apple_silicon_with_the_promised_steps():
    job = load()["jobs"]["macos"]
    assert job["runs-on"] == "macos-14"
    names = [s.get("name") for s in job["steps"]]
    for step in STEPS:
        assert step in names, step
    assert names.index("Run the tests") < names.index("Package")
    run_tests = job["steps"][names.index("Run the tests")]["run"]
    assert "scripts/test" in run_tests


def test_signing_runs_only_with_secrets():
    job = load()["jobs"]["macos"]
    step = next(s for s in job["steps"] if s.get("name") == "Import the signing identities")
    assert step["if"] == "env.HAVE_SECRETS == 'true'"
    assert "secrets." in job["env"]["HAVE_SECRETS"]
    package = next(s for s in job["steps"] if s.get("name") == "Package")
    assert "--unsigned" in package["run"]


def steps():
    return {s.get("name"): s for s in load()["jobs"]["macos"]["steps"]}


def test_packaging_reads_the_keychain_the_identities_were_imported_into():
    imported = steps()["Import the signing identities"]
    package = steps()["Package"]
    keychain = imported["env"]["OMBREL_KEYCHAIN"]
    assert package["env"]["OMBREL_KEYCHAIN"] == keychain
    assert '--keychain "$keychain"' in imported["run"] and 'keychain="$OMBREL_KEYCHAIN"' in imported["run"]
    assert '-p ""' not in imported["run"]
    assert package["env"]["OMBREL_BUILD_NUMBER"] == "${{ github.run_number }}"


def test_only_the_dmg_and_the_pkg_are_uploaded():
    paths = steps()["Upload the packages"]["with"]["path"].split()
    assert paths == ["build/package/*.dmg", "build/package/*.pkg"]


def test_the_mac_runs_what_is_not_linux_only_and_has_what_the_tests_need():
    with open(os.path.join(ROOT, "scripts", "test"), encoding="utf-8") as f:
        test = f.read()
    darwin = test[test.index('if [ "$(uname -s)" = "Darwin" ]'):]
    assert "-L linux-only" in darwin and "args+=(-LE linux-only)" in darwin
    assert "sysctl -n hw.ncpu" in test
    with open(os.path.join(ROOT, "packaging", "macos", "bootstrap.sh"), encoding="utf-8") as f:
        bootstrap = f.read()
    assert "/usr/bin/python3 -m pip install --user" in bootstrap
    assert '"PyYAML==' in bootstrap and '"pytest==' in bootstrap


def test_the_readmes_name_the_steps():
    with open(os.path.join(ROOT, "packaging", "macos", "README.md"), encoding="utf-8") as f:
        text = f.read()
    for step in STEPS:
        assert "“%s”" % step in text or '"%s"' % step in text, step
