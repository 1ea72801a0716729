"""The fleet scripts read the user's home from dscl on a Mac; a home whose
name holds a space comes back on a line of its own, and must still be read
whole. The scripts' own lookup line runs here against dscl's two layouts."""
import os
import re
import subprocess

import pytest

ROOT = os.environ.get("OMBREL_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPTS = ["install-mailbox.sh", "mailbox-version-ea.sh"]
LAYOUTS = [
    ("NFSHomeDirectory: /Users/anna\n", "/Users/anna"),
    ("NFSHomeDirectory:\n /Users/Anna Lee\n", "/Users/Anna Lee"),
    ("NFSHomeDirectory:\n /Volumes/Data/Users/O'Neil  Jr\n", "/Volumes/Data/Users/O'Neil  Jr"),
]


@pytest.mark.parametrize("script", SCRIPTS)
@pytest.mark.parametrize("printed,home", LAYOUTS)
def test_reads_the_home_in_both_of_dscls_layouts(tmp_path, script, printed, home):
    with open(os.path.join(ROOT, "deploy", "mdm", script), encoding="utf-8") as f:
        line = next(l.strip() for l in f if re.match(r'\s*home="\$\(dscl ', l))
    dscl = tmp_path / "dscl"
    dscl.write_text("#!/bin/sh\nprintf '%s'\n" % printed.replace("'", "'\\''"))
    dscl.chmod(0o755)
    proc = subprocess.run(["bash", "-c", 'user=anna; %s; printf "%%s" "$home"' % line],
                          capture_output=True, text=True, timeout=30,
                          env={"PATH": "%s:/usr/bin:/bin" % tmp_path})
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == home
