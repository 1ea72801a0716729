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


def test_the_readmes_name_the_steps():
    with open(os.path.join(ROOT, "packaging", "macos", "README.md"), encoding="utf-8") as f:
        text = f.read()
    for step in STEPS:
        assert "“%s”" % step in text or '"%s"' % step in text, step
