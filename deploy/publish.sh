#!/bin/bash
# Publishes a release of the mailbox add-on on the nginx distribution host
# (deploy/nginx/): signs the archive (or takes its signature), checks the
# signature, places both files, switches the offered version in one rename,
# reloads nginx and fetches the metadata until it names the new version.
#
#   publish.sh --version X.Y.Z --archive FILE (--key KEY | --signature FILE --public-key FILE)
#              [--files DIR] [--release-conf FILE] [--url https://HOST]
#              [--nginx PATH] [--nginx-conf FILE] [--nginx-prefix DIR]
#              [--cacert FILE] [--connect-to HOST:PORT:ADDR:PORT] [--dry-run]
#
#   --key           the release signing key (ssh-keygen -Y sign); its public half checks the signature
#   --signature     a signature made elsewhere (the key kept offline), checked with --public-key
#   --files         the folder holding releases/ and base/ (default /srv/ombrel-mailbox)
#   --release-conf  the file that sets $ombrel_mailbox_release
#                   (default /etc/nginx/snippets/ombrel-mailbox-release.conf)
#   --url           the distribution host as the installer has it compiled in; without it the
#                   metadata is not fetched
#   --dry-run       check the inputs and print every step, change nothing
#
# A version already published is never changed: the same bytes again are
# accepted, other bytes refused (installers may be downloading it). Older
# releases stay in place, so installs that asked before the switch finish
# with the version they were given.
#
# Exit status: 0 published (or, with --dry-run, would be); 1 a step failed
# (the last line says which; the offered version is left or put back as it
# was); 2 misuse.
set -euo pipefail

namespace="ombrelvmmanager-mailbox-release-v1"
principal="ombrelvmmanager-release"

version="" archive="" key="" signature="" public_key=""
files="/srv/ombrel-mailbox"
release_conf="/etc/nginx/snippets/ombrel-mailbox-release.conf"
url="" nginx="/usr/sbin/nginx" nginx_conf="" nginx_prefix="" cacert="" connect_to=""
dry_run=0

say() { printf 'publish: %s\n' "$*"; }
fail() { say "$*" >&2; exit 1; }
misuse() { say "$*" >&2; exit 2; }
usage() { sed -n '2,/^set -euo/p' "$0" | sed -e '$d' -e 's/^# \{0,1\}//'; }

while [ $# -gt 0 ]; do
  case "$1" in
    --dry-run) dry_run=1; shift; continue ;;
    -h|--help) usage; exit 0 ;;
    --version|--archive|--key|--signature|--public-key|--files|--release-conf|--url|--nginx|--nginx-conf|--nginx-prefix|--cacert|--connect-to)
      if [ $# -lt 2 ] || [ -z "$2" ] || [ "${2#-}" != "$2" ]; then misuse "$1 needs a value"; fi
      case "$1" in
        --version) version="$2" ;;
        --archive) archive="$2" ;;
        --key) key="$2" ;;
        --signature) signature="$2" ;;
        --public-key) public_key="$2" ;;
        --files) files="$2" ;;
        --release-conf) release_conf="$2" ;;
        --url) url="${2%/}" ;;
        --nginx) nginx="$2" ;;
        --nginx-conf) nginx_conf="$2" ;;
        --nginx-prefix) nginx_prefix="$2" ;;
        --cacert) cacert="$2" ;;
        --connect-to) connect_to="$2" ;;
      esac
      shift 2 ;;
    *) misuse "unknown argument: $1 (see --help)" ;;
  esac
done

printf '%s' "$version" | grep -Eq '^[0-9]+\.[0-9]+\.[0-9]+$' || misuse "--version is three dotted numbers (1.3.0), not: ${version:-nothing}"
[ -n "$archive" ] || misuse "--archive is needed"
if [ -n "$key" ]; then
  [ -z "$signature" ] || misuse "--key and --signature do not go together"
else
  if [ -z "$signature" ] || [ -z "$public_key" ]; then misuse "either --key, or --signature with --public-key"; fi
fi
case "$url" in ""|https://*) ;; *) misuse "--url is https://HOST, not: $url" ;; esac
[ -f "$archive" ] || fail "no archive at $archive"

name="ombrelvmmanager-mailbox-v$version.tar.gz"
releases="$files/releases"
work="$(mktemp -d "${TMPDIR:-/tmp}/ombrel-publish.XXXXXX")"
trap 'rm -rf "$work"' EXIT

nginx_cmd=("$nginx")
[ -n "$nginx_prefix" ] && nginx_cmd+=(-p "$nginx_prefix")
[ -n "$nginx_conf" ] && nginx_cmd+=(-c "$nginx_conf")

# Runs a step, or in a dry run prints it.
step() {
  if [ "$dry_run" = 1 ]; then
    say "would run: $*"
  else
    "$@"
  fi
}

# 1. The signature: made here with the key, or the one given; either way
# checked as the installer checks it (this principal, this namespace).
if [ -n "$key" ]; then
  [ -r "$key" ] || fail "cannot read the key $key"
  if [ "$dry_run" = 1 ]; then
    say "would sign $archive with $key (namespace $namespace)"
    ssh-keygen -y -f "$key" >"$work/public" 2>"$work/err" || fail "not a usable key: $key: $(tail -n 1 "$work/err")"
    signature=""
  else
    ssh-keygen -Y sign -q -f "$key" -n "$namespace" <"$archive" >"$work/sig" 2>"$work/err" ||
      fail "signing failed: $(tail -n 1 "$work/err")"
    ssh-keygen -y -f "$key" >"$work/public" 2>"$work/err" || fail "not a usable key: $key: $(tail -n 1 "$work/err")"
    signature="$work/sig"
  fi
else
  [ -f "$signature" ] || fail "no signature at $signature"
  cp "$public_key" "$work/public" || fail "cannot read the public key $public_key"
fi
if [ -n "$signature" ]; then
  printf '%s namespaces="%s" %s\n' "$principal" "$namespace" "$(cut -d' ' -f1,2 "$work/public")" >"$work/signers"
  ssh-keygen -Y verify -f "$work/signers" -I "$principal" -n "$namespace" -s "$signature" <"$archive" \
    >"$work/out" 2>&1 || fail "the signature does not verify: $(tail -n 1 "$work/out")"
  say "signature verified ($principal, $namespace)"
fi

# 2. Place both files, each under a hidden name first and renamed in: a
# download never sees half a file.
place() {
  local from="$1" to="$2"
  if [ -e "$to" ]; then
    cmp -s "$from" "$to" || fail "$to is already published with other bytes; a published version is never changed"
    say "already in place: $to"
    return 0
  fi
  local tmp
  tmp="$(dirname "$to")/.$(basename "$to").$$.tmp"
  step install -m 0644 "$from" "$tmp"
  step mv -f "$tmp" "$to"
}
[ -d "$releases" ] || step mkdir -p "$releases"
place "$archive" "$releases/$name"
if [ -n "$signature" ]; then
  place "$signature" "$releases/$name.sig"
elif [ "$dry_run" = 1 ]; then
  say "would place the new signature at $releases/$name.sig"
fi

# 3. Switch: the new release file replaces the old in one rename, nginx
# checks the whole configuration, then reloads (in-flight requests end with
# the old workers). A configuration nginx refuses puts the old file back.
# shellcheck disable=SC2016  # an nginx variable, written as it is
printf '# The version /api/download offers; replaced by deploy/publish.sh.\nset $ombrel_mailbox_release %s;\n' "$version" \
  >"$work/release.conf"
if [ "$dry_run" = 1 ]; then
  say "would switch $release_conf to $version in one rename, then: ${nginx_cmd[*]} -t && ${nginx_cmd[*]} -s reload"
  say "dry run: nothing changed"
  exit 0
fi
conf_dir="$(dirname "$release_conf")"
new_conf="$conf_dir/.$(basename "$release_conf").$$.new"
old_conf="$conf_dir/.$(basename "$release_conf").$$.old"
install -m 0644 "$work/release.conf" "$new_conf"
had_old=0
if [ -e "$release_conf" ]; then
  cp -p "$release_conf" "$old_conf"
  had_old=1
fi
mv -f "$new_conf" "$release_conf"
say "switched $release_conf to $version"
if ! "${nginx_cmd[@]}" -t >"$work/out" 2>&1; then
  if [ "$had_old" = 1 ]; then mv -f "$old_conf" "$release_conf"; else rm -f "$release_conf"; fi
  fail "nginx refused the configuration, the previous release file is back: $(tail -n 1 "$work/out")"
fi
rm -f "$old_conf"
"${nginx_cmd[@]}" -s reload >"$work/out" 2>&1 || fail "nginx did not reload: $(tail -n 1 "$work/out")"
say "nginx reloaded"

# 4. Verify as an installer asks: the metadata must name the new version
# (the old workers may answer for a moment after the reload), and the
# signature it links to must be the one placed.
[ -n "$url" ] || { say "published $version (no --url: the metadata was not fetched)"; exit 0; }
curl_args=(-sS --max-time 10 -H "Accept-Encoding: identity")
[ -n "$cacert" ] && curl_args+=(--cacert "$cacert")
[ -n "$connect_to" ] && curl_args+=(--connect-to "$connect_to")
want="$url/api/files/$version/signature"
for _ in $(seq 1 50); do
  if curl "${curl_args[@]}" -X POST -H "Content-Type: application/json" -d '{}' -o "$work/meta" "$url/api/download" 2>"$work/err" &&
    grep -Fq "\"signature_url\":\"$want\"" "$work/meta"; then
    curl "${curl_args[@]}" -f -o "$work/served.sig" "$want" 2>"$work/err" ||
      fail "the metadata names $version, but its signature cannot be fetched: $(tail -n 1 "$work/err")"
    cmp -s "$work/served.sig" "$releases/$name.sig" || fail "the signature served for $version is not the one placed"
    say "published $version: $url/api/download offers it"
    exit 0
  fi
  sleep 0.2
done
fail "after the reload $url/api/download still does not offer $version: $(cat "$work/meta" 2>/dev/null || tail -n 1 "$work/err")"
