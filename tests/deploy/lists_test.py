"""Lists that must agree with their one home, read from the files an
operator or a contributor edits. Each failure names the file to change.

- the skill hosts: the release core's HOSTS table is the list; the role's
  argument_specs choices, the role's README and the main README follow it
  (the front end's list is generated from it at build time);
- the role's own working variables: every ombrel_mailbox__ name the role uses
  is in the list the unknown-variable check allows, and no other;
- the collection's version is the project's.
"""
import ast
import os
import re

import yaml

SRC = os.environ.get("OMBREL_SOURCE_DIR") or os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
ROLE = os.path.join(SRC, "deploy", "ansible", "roles", "ombrel_mailbox")
CORE = os.path.join(SRC, "sample", "release", "tree", "installer", "entry.py")


def rel(path):
    return os.path.relpath(path, SRC)


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def core_hosts(path=CORE):
    """The keys of the core's HOSTS table, read without running the core."""
    for node in ast.parse(read(path)).body:
        if isinstance(node, ast.Assign) and any(isinstance(t, ast.Name) and t.id == "HOSTS" for t in node.targets):
            return [row[0] for row in ast.literal_eval(node.value)]
    raise AssertionError("%s has no HOSTS table" % rel(path))


def spec_choices(path=os.path.join(ROLE, "meta", "argument_specs.yml")):
    spec = yaml.safe_load(read(path))
    return list(spec["argument_specs"]["main"]["options"]["ombrel_mailbox_skills"]["choices"])


def backticked(text):
    return re.findall(r"`([a-z0-9-]+)`", text)


def role_readme_hosts(path=os.path.join(ROLE, "README.md")):
    row = next((l for l in read(path).splitlines() if l.startswith("| `ombrel_mailbox_skills` |")), None)
    assert row is not None, "%s: no table row for ombrel_mailbox_skills" % rel(path)
    return backticked(row.split("a list of", 1)[-1])


def main_readme_hosts(path=os.path.join(SRC, "README.md")):
    row = next((l for l in read(path).splitlines() if l.startswith("  | `--skills HOST[,HOST...]` |")), None)
    assert row is not None, "%s: no table row for --skills" % rel(path)
    m = re.search(r"\(([^()]*)the release core's own list\)", row)
    assert m, "%s: the --skills row does not list the hosts as (`a`, `b`, ..., the release core's own list)" % rel(path)
    return backticked(m.group(1))


def test_every_host_list_is_the_release_cores():
    want = core_hosts()
    assert want, "%s: the HOSTS table is empty" % rel(CORE)
    followers = [
        (os.path.join(ROLE, "meta", "argument_specs.yml"), "choices of ombrel_mailbox_skills", spec_choices()),
        (os.path.join(ROLE, "README.md"), "the ombrel_mailbox_skills row", role_readme_hosts()),
        (os.path.join(SRC, "README.md"), "the --skills row", main_readme_hosts()),
    ]
    wrong = ["%s (%s): %s" % (rel(path), what, ", ".join(got))
             for path, what, got in followers if got != want]
    assert not wrong, "the skill hosts are %s (%s); change: %s" % (", ".join(want), rel(CORE), "; ".join(wrong))


def test_the_roles_working_variables_are_the_ones_it_allows():
    files = [os.path.join(ROLE, d, "main.yml") for d in ("tasks", "vars", "defaults")]
    used = set()
    for path in files:
        used |= set(re.findall(r"\bombrel_mailbox__[a-z0-9_]+", read(path)))
    listed = set(yaml.safe_load(read(os.path.join(ROLE, "vars", "main.yml")))["ombrel_mailbox__own_vars"])
    assert used - listed == set(), "used but not in ombrel_mailbox__own_vars (%s): %s" % (
        rel(os.path.join(ROLE, "vars", "main.yml")), ", ".join(sorted(used - listed)))
    assert listed - used == set(), "listed in ombrel_mailbox__own_vars but used nowhere: %s" % ", ".join(
        sorted(listed - used))


def test_the_collection_has_the_projects_version():
    want = os.environ.get("OMBREL_PROJECT_VERSION")
    if not want:
        m = re.search(r"project\([^)]*VERSION ([0-9.]+)", read(os.path.join(SRC, "CMakeLists.txt")))
        want = m.group(1)
    galaxy = os.path.join(SRC, "deploy", "ansible", "galaxy.yml")
    got = str(yaml.safe_load(read(galaxy))["version"])
    assert got == want, "%s: version %s, the project is %s" % (rel(galaxy), got, want)
