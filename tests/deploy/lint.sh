#!/bin/sh
# Lints deploy/ with its own tools: lint.sh shellcheck|ansible-lint SOURCE_DIR.
# Exit 77 (a skip) when the tool is not installed.
set -u
tool="$1"
src="$2"
command -v "$tool" >/dev/null 2>&1 || { echo "$tool is not installed (scripts/bootstrap installs it)"; exit 77; }
case "$tool" in
  shellcheck)
    find "$src/deploy" -name '*.sh' -type f -exec shellcheck --severity=style {} + ;;
  ansible-lint)
    # The whole collection (galaxy.yml, meta/, the role). A private home: the
    # linter keeps caches there, and other suites run at once.
    home="$(mktemp -d)" || exit 1
    trap 'rm -rf "$home"' EXIT
    cd "$src/deploy" && HOME="$home" ANSIBLE_HOME="$home/.ansible" \
      ansible-lint --offline --nocolor --profile production ansible ;;
  *) echo "unknown tool: $tool"; exit 2 ;;
esac
