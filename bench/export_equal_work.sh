#!/bin/sh
# The diagnostics export's work done by hand, the peer of the `export_equal_work`
# line: the two machine probes the summary needs (the developer tools' probe,
# then the Python version check, as the export runs them), the look for the
# base application, then zip of the three members.
#   export_equal_work.sh MEMBERS_DIR OUT_ZIP APPLICATIONS_DIR
set -eu
/usr/bin/git --version >/dev/null
/usr/bin/python3 -I -c "import sys; sys.exit(0 if sys.version_info >= (3, 9) else 1)"
for dir in "$3" "$HOME/Applications"; do
  [ -f "$dir/Ombrel VM 管理器.app/Contents/Info.plist" ] && break
done
rm -f "$2"
exec /usr/bin/zip -q -X -j "$2" "$1/README.txt" "$1/summary.json" "$1/installer-diagnostics.jsonl"
