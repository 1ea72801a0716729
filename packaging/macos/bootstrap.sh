#!/usr/bin/env bash
# macOS counterpart of scripts/bootstrap: the build's libraries from Homebrew.
#   packaging/macos/bootstrap.sh         install what is missing
#   packaging/macos/bootstrap.sh --env   print the exports a build needs
# libcurl comes from Homebrew's curl formula, which is built on the same
# OpenSSL the installer links (a certificate-store callback needs libcurl on
# OpenSSL; the system's libcurl uses Secure Transport).
set -euo pipefail

# Versioned formulae where Homebrew has them; the versions installed are
# printed so a run's log says what it built against.
FORMULAE=(cmake ninja pkgconf qt libplist icu4c@77 openssl@3 curl nlohmann-json
          googletest google-benchmark cpp-httplib util-linux)
# The test suite's Python packages, for the system python the product runs.
PYTEST_VERSION=8.3.3

prefix() { brew --prefix "$1"; }

if [ "${1:-}" = "--env" ]; then
  pc=""
  for f in icu4c@77 openssl@3 curl util-linux libplist; do pc+="$(prefix "$f")/lib/pkgconfig:"; done
  echo "export PKG_CONFIG_PATH=\"${pc}\${PKG_CONFIG_PATH:-}\""
  echo "export CMAKE_PREFIX_PATH=\"$(prefix qt);$(prefix curl);$(prefix openssl@3);$(prefix icu4c@77)\""
  echo "export ICU_ROOT=\"$(prefix icu4c@77)\" OPENSSL_ROOT_DIR=\"$(prefix openssl@3)\""
  echo "export PATH=\"$(prefix qt)/bin:$(prefix curl)/bin:\$PATH\""
  exit 0
fi

if [ "$(uname -s)" != "Darwin" ]; then
  echo "bootstrap.sh: this is the macOS bootstrap; on Linux run scripts/bootstrap" >&2
  exit 2
fi
missing=()
for f in "${FORMULAE[@]}"; do
  brew list --versions "$f" >/dev/null 2>&1 || missing+=("$f")
done
if [ ${#missing[@]} -gt 0 ]; then brew install "${missing[@]}"; fi
brew list --versions "${FORMULAE[@]}"
if ! /usr/bin/python3 -c 'import pytest' 2>/dev/null; then
  /usr/bin/python3 -m pip install --user "pytest==$PYTEST_VERSION"
fi
