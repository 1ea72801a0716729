#!/usr/bin/env bash
# macOS counterpart of scripts/bootstrap: what the build, the bundle and the
# tests need, every piece that ships built to run on macOS 12.
#   packaging/macos/bootstrap.sh         install what is missing
#   packaging/macos/bootstrap.sh --env   print the exports a build needs
#
# Where each piece comes from, and why:
#   Qt         the Qt Company's official binaries (built for macOS 12 and
#              later), fetched by aqtinstall; both pinned below. Homebrew's
#              bottles are built for the runner's own macOS (minos 14).
#   libraries  vcpkg at a pinned commit (its release tag 2024.02.14, which is
#              also the manifest's baseline), triplet arm64-osx-12
#              (triplets/): OpenSSL, libcurl on that OpenSSL (the fetch layer
#              loads it from Contents/Frameworks), ICU, libuuid,
#              nlohmann-json; for the tests libplist, GoogleTest, Google
#              Benchmark, cpp-httplib. vcpkg.json names them.
#   tools      cmake, ninja, pkgconf from Homebrew: they run on the build
#              machine only, nothing of them ships.
#   tests      pytest and PyYAML, pinned, for the system /usr/bin/python3
#              (the interpreter the product runs the extraction script with).
# OMBREL_MACOS_DEPS (default build/macos-deps) is where Qt and vcpkg go; the
# workflow caches it.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
deps="${OMBREL_MACOS_DEPS:-$root/build/macos-deps}"

QT_VERSION=6.8.1
AQTINSTALL_VERSION=3.1.18
VCPKG_COMMIT=fba75d09065fcc76a25dcf386b1d00d33f5175af  # tag 2024.02.14
TRIPLET=arm64-osx-12
BREW_TOOLS=(cmake ninja pkgconf)
PYTEST_VERSION=8.3.3
PYYAML_VERSION=6.0.2

qt_prefix="$deps/qt/$QT_VERSION/macos"
vcpkg_root="$deps/vcpkg"
lib_prefix="$deps/vcpkg_installed/$TRIPLET"

if [ "${1:-}" = "--env" ]; then
  echo "export MACOSX_DEPLOYMENT_TARGET=12.0"
  echo "export OMBREL_DEPS_PREFIX=\"$lib_prefix\""
  echo "export PKG_CONFIG_PATH=\"$lib_prefix/lib/pkgconfig:\${PKG_CONFIG_PATH:-}\""
  echo "export CMAKE_PREFIX_PATH=\"$qt_prefix;$lib_prefix\""
  echo "export ICU_ROOT=\"$lib_prefix\" OPENSSL_ROOT_DIR=\"$lib_prefix\""
  echo "export PATH=\"$qt_prefix/bin:\$PATH\""
  exit 0
fi

if [ "$(uname -s)" != "Darwin" ]; then
  echo "bootstrap.sh: this is the macOS bootstrap; on Linux run scripts/bootstrap" >&2
  exit 2
fi
export MACOSX_DEPLOYMENT_TARGET=12.0
mkdir -p "$deps"

missing=()
for f in "${BREW_TOOLS[@]}"; do
  brew list --versions "$f" >/dev/null 2>&1 || missing+=("$f")
done
if [ ${#missing[@]} -gt 0 ]; then brew install "${missing[@]}"; fi
brew list --versions "${BREW_TOOLS[@]}"

if [ ! -x "$qt_prefix/bin/macdeployqt" ]; then
  python3 -m venv "$deps/aqt-venv"
  "$deps/aqt-venv/bin/pip" install --quiet "aqtinstall==$AQTINSTALL_VERSION"
  "$deps/aqt-venv/bin/aqt" install-qt mac desktop "$QT_VERSION" clang_64 --outputdir "$deps/qt"
fi
echo "Qt $QT_VERSION (official binaries) in $qt_prefix"

if [ ! -d "$vcpkg_root/.git" ]; then
  git clone --quiet https://github.com/microsoft/vcpkg.git "$vcpkg_root"
fi
git -C "$vcpkg_root" fetch --quiet origin "$VCPKG_COMMIT" 2>/dev/null || true
git -C "$vcpkg_root" checkout --quiet "$VCPKG_COMMIT"
if [ "$(git -C "$vcpkg_root" rev-parse HEAD)" != "$VCPKG_COMMIT" ]; then
  echo "bootstrap.sh: vcpkg is not at the pinned commit $VCPKG_COMMIT" >&2
  exit 1
fi
if [ ! -x "$vcpkg_root/vcpkg" ]; then "$vcpkg_root/bootstrap-vcpkg.sh" -disableMetrics; fi
"$vcpkg_root/vcpkg" install --x-manifest-root="$here" --overlay-triplets="$here/triplets" \
  --triplet="$TRIPLET" --x-install-root="$deps/vcpkg_installed"
"$vcpkg_root/vcpkg" list --x-install-root="$deps/vcpkg_installed"

# The test suite's Python packages, for the system python the product runs.
if ! /usr/bin/python3 -c 'import pytest, yaml' 2>/dev/null; then
  /usr/bin/python3 -m pip install --user "pytest==$PYTEST_VERSION" "PyYAML==$PYYAML_VERSION"
fi
