#!/usr/bin/env bash
# Builds the macOS shipment: the bundle with its Qt frameworks and libraries,
# signed inside out with the hardened runtime, verified, notarised and
# stapled, then a DMG for people and a signed .pkg for device management,
# each notarised and stapled too.
#
#   packaging/macos/package.sh [--dry-run] [--unsigned] [--app PATH]
#                              [--build-dir DIR] [--out DIR]
#
#   --dry-run    print every command in order, with resolved paths, and run
#                none; works on any machine, without a build or secrets
#                (a missing value prints as <NAME>)
#   --unsigned   ad-hoc signatures, no notarisation (a CI run without secrets)
#   --app PATH   package this bundle instead of building one
#
# From the environment, never from the repository:
#   OMBREL_SIGN_IDENTITY       "Developer ID Application: NAME (TEAM)"
#   OMBREL_INSTALLER_IDENTITY  "Developer ID Installer: NAME (TEAM)"
#   OMBREL_NOTARY_PROFILE      a notarytool keychain profile
#                              (xcrun notarytool store-credentials)
#   OMBREL_API_BASE OMBREL_MIRROR_RELEASE_PREFIX OMBREL_RELEASE_PUBKEY_ACTIVE
#   OMBREL_RELEASE_PUBKEY_STANDBY OMBREL_BASE_APP_SHA256 OMBREL_BASE_APP_SIZE
#                              the build settings of the shipped programs
#   MACDEPLOYQT                macdeployqt to use (default: the one on PATH)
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
    -h|--help) sed -n '2,24p' "$0"; exit 0 ;;
    *) echo "package.sh: unknown argument: $1" >&2; exit 2 ;;
  esac
  shift
done

version="$(sed -n 's/^project([^ ]* VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")"
entitlements="$here/entitlements.plist"
built_app="$build_dir/$OMBREL_MACOS_BUNDLE_NAME.app"
if [ -z "$app" ]; then app="$built_app"; fi
dmg="$out_dir/$OMBREL_MACOS_BUNDLE_NAME-$version.dmg"
pkg="$out_dir/$OMBREL_MACOS_BUNDLE_NAME-$version.pkg"
component_pkg="$out_dir/component.pkg"
app_zip="$out_dir/$OMBREL_MACOS_BUNDLE_NAME-notarize.zip"

# A required value from the environment; in a dry run a missing one prints as <NAME>.
value() {
  local name="$1"
  if [ -n "${!name:-}" ]; then
    printf '%s' "${!name}"
  elif [ "$dry_run" = 1 ]; then
    printf '<%s>' "$name"
  else
    echo "package.sh: $name is not set" >&2
    exit 2
  fi
}

run() {
  if [ "$dry_run" = 1 ]; then
    local out="" arg
    for arg in "$@"; do
      case "$arg" in
        *[[:space:]\'\"]*) out+="'${arg//\'/\'\\\'\'}' " ;;
        *) out+="$arg " ;;
      esac
    done
    printf '%s\n' "${out% }"
  else
    "$@"
  fi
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
    find "$contents/MacOS" -type f ! -name "$OMBREL_MACOS_BUNDLE_NAME" -print
  } | awk -F/ '{ printf "%04d\t%s\n", NF, $0 }' | LC_ALL=C sort -t "$(printf '\t')" -k1,1nr -k2,2 | cut -f2-
}

sign() {
  local identity path
  identity="$1"
  path="$2"
  shift 2
  run codesign --force --sign "$identity" --options runtime --timestamp "$@" "$path"
}

build() {
  local settings=() name resolved
  for name in OMBREL_API_BASE OMBREL_MIRROR_RELEASE_PREFIX OMBREL_RELEASE_PUBKEY_ACTIVE \
              OMBREL_RELEASE_PUBKEY_STANDBY OMBREL_BASE_APP_SHA256 OMBREL_BASE_APP_SIZE; do
    resolved="$(value "$name")"
    settings+=("-D$name=$resolved")
  done
  run cmake --preset release -B "$build_dir" "${settings[@]}"
  run cmake --build "$build_dir"
}

deploy() {
  # Qt's frameworks and the cocoa platform plug-in, and every non-system
  # library (libplist, ICU, OpenSSL, libcurl) with its install name rewritten.
  run "${MACDEPLOYQT:-macdeployqt}" "$app" \
    "-executable=$app/Contents/MacOS/ombrel-mailbox-install" -always-overwrite
  run "$here/check_links.sh" "$app"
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

notarise() {
  run xcrun notarytool submit "$1" --keychain-profile "$(value OMBREL_NOTARY_PROFILE)" --wait
}

main() {
  if [ "$app" = "$built_app" ]; then build; fi
  run mkdir -p "$out_dir"
  deploy

  if [ "$unsigned" = 1 ]; then
    sign_bundle -
    run hdiutil create -volname "$OMBREL_MACOS_BUNDLE_NAME" -srcfolder "$app" -ov -format UDZO "$dmg"
    run pkgbuild --component "$app" --install-location /Applications \
      --identifier "$OMBREL_MACOS_BUNDLE_ID" --version "$version" "$pkg"
    return
  fi

  local identity installer_identity
  identity="$(value OMBREL_SIGN_IDENTITY)"
  installer_identity="$(value OMBREL_INSTALLER_IDENTITY)"

  sign_bundle "$identity"
  run ditto -c -k --keepParent "$app" "$app_zip"
  notarise "$app_zip"
  run xcrun stapler staple "$app"
  run spctl -a -t exec -vv "$app"

  run hdiutil create -volname "$OMBREL_MACOS_BUNDLE_NAME" -srcfolder "$app" -ov -format UDZO "$dmg"
  sign "$identity" "$dmg"
  notarise "$dmg"
  run xcrun stapler staple "$dmg"
  run spctl -a -t open --context context:primary-signature -vv "$dmg"

  run pkgbuild --component "$app" --install-location /Applications \
    --identifier "$OMBREL_MACOS_BUNDLE_ID" --version "$version" "$component_pkg"
  run productbuild --package "$component_pkg" --sign "$installer_identity" --timestamp "$pkg"
  notarise "$pkg"
  run xcrun stapler staple "$pkg"
  run spctl -a -t install -vv "$pkg"
  run pkgutil --check-signature "$pkg"
}

main
