#!/usr/bin/env bash
# Fails when a binary inside the bundle needs a newer macOS than the bundle
# promises (LSMinimumSystemVersion in its Info.plist): a library built for the
# build machine's own macOS does not load on an older one, and the app dies
# at launch there. Reads each Mach-O's LC_BUILD_VERSION minos (or the older
# LC_VERSION_MIN_MACOSX); a Mach-O that names neither is refused too.
#   packaging/macos/check_minos.sh APP
set -euo pipefail
app="$1"
minimum="$(python3 -c '
import plistlib, sys
with open(sys.argv[1], "rb") as f:
    print(plistlib.load(f)["LSMinimumSystemVersion"])' "$app/Contents/Info.plist")"

is_macho() {
  case "$(head -c 4 "$1" 2>/dev/null | od -An -tx1 | tr -d ' \n')" in
    cffaedfe | cefaedfe | feedfacf | feedface | cafebabe) return 0 ;;
    *) return 1 ;;
  esac
}

# 0 when version $1 is newer than $2, compared part by part as numbers.
newer() {
  awk -v a="$1" -v b="$2" 'BEGIN {
    n = split(a, x, "."); m = split(b, y, "."); k = n > m ? n : m
    for (i = 1; i <= k; i++) {
      if (x[i] + 0 > y[i] + 0) exit 0
      if (x[i] + 0 < y[i] + 0) exit 1
    }
    exit 1 }'
}

status=0
checked=0
while IFS= read -r -d '' file; do
  if ! is_macho "$file"; then continue; fi
  checked=$((checked + 1))
  versions="$(otool -l "$file" | awk '
    $1 == "cmd" { cmd = $2 }
    cmd == "LC_BUILD_VERSION" && $1 == "minos" { print $2 }
    cmd == "LC_VERSION_MIN_MACOSX" && $1 == "version" { print $2 }')"
  if [ -z "$versions" ]; then
    echo "check_minos: $file names no minimum macOS" >&2
    status=1
    continue
  fi
  for v in $versions; do
    if newer "$v" "$minimum"; then
      echo "check_minos: $file needs macOS $v; the bundle promises $minimum" >&2
      status=1
    fi
  done
done < <(find "$app/Contents" -type f -print0)
if [ "$checked" = 0 ]; then
  echo "check_minos: no Mach-O binary in $app" >&2
  status=1
fi
exit "$status"
