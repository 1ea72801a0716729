#!/usr/bin/env bash
# Builds the macOS shipment: the bundle with its Qt frameworks and libraries
# (libcurl on the bundle's OpenSSL among them), every binary checked to run on
# the bundle's oldest macOS, signed inside out with the hardened runtime,
# verified, notarised and stapled, then a DMG for people and a signed .pkg for
# device management, each notarised and stapled too.
#
#   packaging/macos/package.sh [--dry-run] [--unsigned] [--app PATH]
#                              [--build-dir DIR] [--out DIR] [--work DIR]
#
#   --dry-run    print every command in order, with resolved paths, and run
#                none; works on any machine, without a build or secrets (a
#                missing value prints as '<NAME>'); each line can be pasted
#                into a shell
#   --unsigned   ad-hoc signatures, no notarisation (a CI run without secrets)
#   --app PATH   package this bundle instead of building one (a signed run
#                still needs the release build's cache in --build-dir)
#   --out DIR    where the DMG and the .pkg go (nothing else is written there)
#   --work DIR   the staging folders, the notarisation zip, the component pkg
#
# From the environment, never from the repository:
#   OMBREL_SIGN_IDENTITY       "Developer ID Application: NAME (TEAM)"
#   OMBREL_INSTALLER_IDENTITY  "Developer ID Installer: NAME (TEAM)"
#   OMBREL_NOTARY_PROFILE      a notarytool keychain profile
#                              (xcrun notarytool store-credentials)
#   OMBREL_KEYCHAIN            the keychain holding the identities and the
#                              profile (default: the user's search list)
#   OMBREL_API_BASE OMBREL_MIRROR_RELEASE_PREFIX OMBREL_RELEASE_PUBKEY_ACTIVE
#   OMBREL_RELEASE_PUBKEY_STANDBY OMBREL_BASE_APP_SHA256 OMBREL_BASE_APP_SIZE
#                              the build settings of the shipped programs
#   OMBREL_BUILD_NUMBER        CFBundleVersion, a positive integer that grows
#                              with every shipped build
#   OMBREL_DEPS_PREFIX         where bootstrap.sh installed the libraries
#                              (libcurl and its OpenSSL are copied from there)
#   MACDEPLOYQT                macdeployqt to use (default: the one on PATH)
# shellcheck disable=SC2154  # the v_NAME values are set by need(), by name
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
# shellcheck disable=SC1091  # layout.env: plain NAME=value lines
. "$here/layout.env"

dry_run=0
unsigned=0
app=""
build_dir="$root/build/release"
out_dir="$root/build/package"
work_dir="$root/build/package-work"
while [ $# -gt 0 ]; do
  case "$1" in
    --dry-run) dry_run=1 ;;
    --unsigned) unsigned=1 ;;
    --app) app="$2"; shift ;;
    --app=*) app="${1#--app=}" ;;
    --build-dir) build_dir="$2"; shift ;;
    --build-dir=*) build_dir="${1#--build-dir=}" ;;
    --out) out_dir="$2"; shift ;;
    --out=*) out_dir="${1#--out=}" ;;
    --work) work_dir="$2"; shift ;;
    --work=*) work_dir="${1#--work=}" ;;
    -h|--help) sed -n '2,36p' "$0"; exit 0 ;;
    *) echo "package.sh: unknown argument: $1" >&2; exit 2 ;;
  esac
  shift
done

name="$OMBREL_MACOS_BUNDLE_NAME"
version="$(sed -n 's/^project([^ ]* VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")"
entitlements="$here/entitlements.plist"
component_plist="$here/component.plist"
built_app="$build_dir/$name.app"
build=0
if [ -z "$app" ]; then app="$built_app"; build=1; fi
dmg="$out_dir/$name-$version.dmg"
pkg="$out_dir/$name-$version.pkg"
component_pkg="$work_dir/component.pkg"
app_zip="$work_dir/$name-notarize.zip"
dmg_root="$work_dir/dmg"
pkg_root="$work_dir/pkgroot"
frameworks="$app/Contents/Frameworks"
# The library the fetch layer loads (dlopen: macdeployqt does not see it).
curl_name="libcurl.4.dylib"
settings_names=(OMBREL_API_BASE OMBREL_MIRROR_RELEASE_PREFIX OMBREL_RELEASE_PUBKEY_ACTIVE
                OMBREL_RELEASE_PUBKEY_STANDBY OMBREL_BASE_APP_SHA256 OMBREL_BASE_APP_SIZE
                OMBREL_BUILD_NUMBER)

# Every value the run needs is read first, all at once: a missing one stops the
# run before anything is built. In a dry run it prints as '<NAME>'.
missing=()
need() {
  local var="$1"
  if [ -n "${!var:-}" ]; then
    printf -v "v_$var" '%s' "${!var}"
  elif [ "$dry_run" = 1 ]; then
    printf -v "v_$var" '<%s>' "$var"
  else
    missing+=("$var")
  fi
}

# A word as the shell reads it back: bare when it is plain, else in single
# quotes with each ' written as '\'' (the same under bash 3.2 and 5).
quote() {
  case "$1" in
    "" | *[!A-Za-z0-9_./:=@%+,-]*)
      printf "'%s'" "$(printf '%s' "$1" | sed "s/'/'\\\\''/g")" ;;
    *) printf '%s' "$1" ;;
  esac
}

run() {
  if [ "$dry_run" = 1 ]; then
    local out="" arg
    for arg in "$@"; do out+="$(quote "$arg") "; done
    printf '%s\n' "${out% }"
  else
    "$@"
  fi
}

die() {
  echo "package.sh: $*" >&2
  exit 1
}

is_macho() {
  case "$(head -c 4 "$1" 2>/dev/null | od -An -tx1 | tr -d ' \n')" in
    cffaedfe | cefaedfe | feedfacf | feedface | cafebabe) return 0 ;;
    *) return 1 ;;
  esac
}

# An identity valid for POLICY in the keychain (or the search list).
check_identity() {
  local identity="$1" policy="$2" found
  if [ "$dry_run" = 1 ]; then
    run security find-identity -v -p "$policy" ${OMBREL_KEYCHAIN:+"$OMBREL_KEYCHAIN"}
    return
  fi
  found="$(security find-identity -v -p "$policy" ${OMBREL_KEYCHAIN:+"$OMBREL_KEYCHAIN"})" || found=""
  case "$found" in
    *"\"$identity\""*) ;;
    *) die "no valid identity \"$identity\" for $policy in ${OMBREL_KEYCHAIN:-the keychain search list}" ;;
  esac
}

# The identities and the notary profile exist, before anything is built.
preflight() {
  check_identity "$v_OMBREL_SIGN_IDENTITY" codesigning
  check_identity "$v_OMBREL_INSTALLER_IDENTITY" basic
  # notarytool fails here when the profile is not in that keychain.
  if [ "$dry_run" = 1 ]; then
    run xcrun notarytool history --keychain-profile "$v_OMBREL_NOTARY_PROFILE" \
      ${OMBREL_KEYCHAIN:+--keychain "$OMBREL_KEYCHAIN"} --output-format json
  elif ! xcrun notarytool history --keychain-profile "$v_OMBREL_NOTARY_PROFILE" \
      ${OMBREL_KEYCHAIN:+--keychain "$OMBREL_KEYCHAIN"} --output-format json >/dev/null; then
    die "the notary profile \"$v_OMBREL_NOTARY_PROFILE\" cannot be used (not in ${OMBREL_KEYCHAIN:-the keychain search list}?)"
  fi
}

# A signed package is made from the release build only, whose guard was on.
check_release_cache() {
  local cache="$build_dir/CMakeCache.txt"
  if [ "$dry_run" = 1 ]; then
    run grep -qx OMBREL_RELEASE_BUILD:BOOL=ON "$cache"
  elif ! grep -qx OMBREL_RELEASE_BUILD:BOOL=ON "$cache" 2>/dev/null; then
    die "$cache is not a release build's (OMBREL_RELEASE_BUILD is not ON): refusing to sign it"
  fi
}

build() {
  local settings=() var value
  for var in "${settings_names[@]}"; do
    value="v_$var"
    settings+=("-D$var=${!value}")
  done
  run cmake --preset release -B "$build_dir" "${settings[@]}"
  run cmake --build "$build_dir"
}

# Copies a library into Contents/Frameworks with every library it links
# outside the system, each named @rpath/<file> and linked by
# @executable_path/../Frameworks/<file> (both executables live in
# Contents/MacOS). A library already there (macdeployqt's) is kept.
bundle_library() {
  local src="$1" file dep dep_file
  file="$(basename "$src")"
  if [ "$dry_run" = 1 ]; then
    run cp -L "$src" "$frameworks/$file"
    run chmod u+w "$frameworks/$file"
    run install_name_tool -id "@rpath/$file" "$frameworks/$file"
    run install_name_tool -change "<each library it links outside /usr/lib and /System>" \
      "@executable_path/../Frameworks/<its file>" "$frameworks/$file"
    return
  fi
  if [ ! -e "$frameworks/$file" ]; then
    cp -L "$src" "$frameworks/$file"
    chmod u+w "$frameworks/$file"
    install_name_tool -id "@rpath/$file" "$frameworks/$file"
  fi
  while IFS= read -r dep; do
    case "$dep" in
      /usr/lib/* | /System/* | @executable_path/* | @loader_path/*) continue ;;
    esac
    dep_file="$(basename "$dep")"
    if [ "$dep_file" = "$file" ]; then continue; fi
    if [ ! -e "$frameworks/$dep_file" ]; then
      case "$dep" in
        @rpath/*) bundle_library "$(dirname "$src")/$dep_file" ;;
        *) bundle_library "$dep" ;;
      esac
    fi
    install_name_tool -change "$dep" "@executable_path/../Frameworks/$dep_file" "$frameworks/$file"
  done < <(otool -L "$frameworks/$file" | tail -n +2 | awk '{print $1}')
}

deploy() {
  # Qt's frameworks and the cocoa platform plug-in, and every library the
  # programs link (libplist, ICU, OpenSSL) with its install name rewritten.
  run "${MACDEPLOYQT:-macdeployqt}" "$app" \
    "-executable=$app/Contents/MacOS/ombrel-mailbox-install" -always-overwrite
  bundle_library "$v_OMBREL_DEPS_PREFIX/lib/$curl_name"
  run "$here/check_links.sh" "$app"
  run "$here/check_minos.sh" "$app"
}

# Everything inside the bundle that carries its own signature, deepest first
# (a framework before anything that links it, the helper before the bundle).
nested_code() {
  local contents="$app/Contents"
  if [ ! -d "$contents" ]; then
    printf '%s\n' "$contents/<each framework, library and plug-in, deepest first>"
    return
  fi
  {
    find "$contents" -type d -name '*.framework' -prune -print
    find "$contents" -path '*.framework' -prune -o -type f \( -name '*.dylib' -o -name '*.so' \) -print
    find "$contents/MacOS" -type f ! -name "$name" -print
  } | awk -F/ '{ printf "%04d\t%s\n", NF, $0 }' | LC_ALL=C sort -t "$(printf '\t')" -k1,1nr -k2,2 | cut -f2-
}

sign() {
  local identity="$1" path="$2"
  shift 2
  # An ad-hoc signature has no identity for Apple's time-stamp server to vouch
  # for, nor one to look up in a keychain.
  if [ "$identity" = "-" ]; then
    run codesign --force --sign - --options runtime --timestamp=none "$@" "$path"
    return
  fi
  # The identity from the keychain preflight checked, also when that keychain
  # is not on the user's search list.
  run codesign --force --sign "$identity" ${OMBREL_KEYCHAIN:+--keychain "$OMBREL_KEYCHAIN"} \
    --options runtime --timestamp "$@" "$path"
}

sign_bundle() {
  local identity="$1" path
  while IFS= read -r path; do
    case "$path" in
      "$app/Contents/MacOS/"*) sign "$identity" "$path" --entitlements "$entitlements" ;;
      *) sign "$identity" "$path" ;;
    esac
  done < <(nested_code)
  sign "$identity" "$app" --entitlements "$entitlements"
  run codesign --verify --deep --strict --verbose=2 "$app"
}

json_field() {
  python3 -c '
import json, sys
text = sys.stdin.read()
try:
    doc = json.loads(text)
except ValueError:
    doc = {}
    for line in reversed(text.splitlines()):
        try:
            doc = json.loads(line)
            break
        except ValueError:
            pass
print(doc.get(sys.argv[1], "") if isinstance(doc, dict) else "")' "$1"
}

# notarytool's exit status says nothing about Apple's verdict (it exits 0 on
# "Invalid"): the status is read from its JSON, and on anything but
# "Accepted" Apple's log is printed and the run stops.
notarise() {
  local artefact="$1" out rc=0 status id
  if [ "$dry_run" = 1 ]; then
    run xcrun notarytool submit "$artefact" --keychain-profile "$v_OMBREL_NOTARY_PROFILE" \
      ${OMBREL_KEYCHAIN:+--keychain "$OMBREL_KEYCHAIN"} --wait --output-format json
    return
  fi
  out="$(xcrun notarytool submit "$artefact" --keychain-profile "$v_OMBREL_NOTARY_PROFILE" \
    ${OMBREL_KEYCHAIN:+--keychain "$OMBREL_KEYCHAIN"} --wait --output-format json)" || rc=$?
  status="$(printf '%s' "$out" | json_field status)"
  id="$(printf '%s' "$out" | json_field id)"
  if [ "$status" = "Accepted" ]; then return; fi
  echo "package.sh: notarisation of $artefact ended with status \"${status:-unknown}\" (notarytool exit $rc)" >&2
  printf '%s\n' "$out" >&2
  if [ -n "$id" ]; then
    echo "package.sh: the notary log of submission $id:" >&2
    xcrun notarytool log "$id" --keychain-profile "$v_OMBREL_NOTARY_PROFILE" \
      ${OMBREL_KEYCHAIN:+--keychain "$OMBREL_KEYCHAIN"} >&2 || true
  fi
  exit 1
}

# The DMG holds the app and a link to /Applications to drag it onto.
make_dmg() {
  run rm -rf "$dmg_root"
  run mkdir -p "$dmg_root"
  run ditto "$app" "$dmg_root/$name.app"
  run ln -s /Applications "$dmg_root/Applications"
  run hdiutil create -volname "$name" -srcfolder "$dmg_root" -ov -format UDZO "$dmg"
}

# A component package that is not relocatable (component.plist): Installer
# puts the app in /Applications, owned by root:wheel, even when a copy with the
# same identifier sits elsewhere; the fleet scripts look for it there only.
make_component_pkg() {
  run rm -rf "$pkg_root"
  run mkdir -p "$pkg_root"
  run ditto "$app" "$pkg_root/$name.app"
  run pkgbuild --root "$pkg_root" --component-plist "$component_plist" \
    --install-location /Applications --ownership recommended \
    --identifier "$OMBREL_MACOS_BUNDLE_ID" --version "$version" "$1"
}

main() {
  local var
  if [ "$build" = 1 ]; then
    for var in "${settings_names[@]}"; do need "$var"; done
  fi
  need OMBREL_DEPS_PREFIX
  if [ "$unsigned" = 0 ]; then
    need OMBREL_SIGN_IDENTITY
    need OMBREL_INSTALLER_IDENTITY
    need OMBREL_NOTARY_PROFILE
  fi
  if [ ${#missing[@]} -gt 0 ]; then
    echo "package.sh: not set: ${missing[*]}" >&2
    exit 2
  fi

  if [ "$unsigned" = 0 ]; then preflight; fi
  if [ "$build" = 1 ]; then build; fi
  if [ "$unsigned" = 0 ]; then check_release_cache; fi
  run mkdir -p "$out_dir" "$work_dir"
  deploy

  if [ "$unsigned" = 1 ]; then
    sign_bundle -
    make_dmg
    make_component_pkg "$pkg"
    return
  fi

  sign_bundle "$v_OMBREL_SIGN_IDENTITY"
  run ditto -c -k --keepParent "$app" "$app_zip"
  notarise "$app_zip"
  run xcrun stapler staple "$app"
  run spctl -a -t exec -vv "$app"

  make_dmg
  sign "$v_OMBREL_SIGN_IDENTITY" "$dmg"
  notarise "$dmg"
  run xcrun stapler staple "$dmg"
  run spctl -a -t open --context context:primary-signature -vv "$dmg"

  make_component_pkg "$component_pkg"
  run productbuild --package "$component_pkg" --sign "$v_OMBREL_INSTALLER_IDENTITY" \
    ${OMBREL_KEYCHAIN:+--keychain "$OMBREL_KEYCHAIN"} --timestamp "$pkg"
  notarise "$pkg"
  run xcrun stapler staple "$pkg"
  run spctl -a -t install -vv "$pkg"
  run pkgutil --check-signature "$pkg"
}

main
