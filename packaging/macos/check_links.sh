#!/usr/bin/env bash
# Fails when any binary inside the bundle links a library outside it other
# than the system's own (/usr/lib, /System): a bundle that still points into
# a package manager's prefix works on the build machine only.
#   packaging/macos/check_links.sh APP
set -euo pipefail
app="$1"
status=0
while IFS= read -r -d '' file; do
  if ! file -b "$file" | grep -q 'Mach-O'; then continue; fi
  # The first line names the file itself.
  while IFS= read -r dep; do
    case "$dep" in
      /usr/lib/*|/System/*|@rpath/*|@executable_path/*|@loader_path/*) ;;
      *) echo "check_links: $file links $dep" >&2; status=1 ;;
    esac
  done < <(otool -L "$file" | tail -n +2 | awk '{print $1}')
done < <(find "$app/Contents" -type f -print0)
exit "$status"
