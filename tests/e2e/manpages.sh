#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The manual pages format without a warning, are installed, and korvantile-convert's page
# describes, under OPTIONS, every option its --help lists.
# Usage: manpages.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
fail() { echo "FAIL: $*" >&2; exit 1; }
for page in "$source"/data/man/*.1; do
  warnings=$(groff -man -ww -z "$page" 2>&1)
  [ -z "$warnings" ] || fail "$(basename "$page"): $warnings"
done
# The OPTIONS section of the formatted page.
page=$(groff -man -Tutf8 -P-c -P-b -P-u "$source/data/man/korvantile-convert.1" 2>/dev/null | col -b |
  sed -n '/^OPTIONS/,/^EXIT STATUS/p')
for option in $("$build/korvantile-convert" --help | grep -o -- ' --\?[a-z0-9][a-z0-9-]*' | sort -u); do
  grep -q -- "$option" <<<"$page" || fail "korvantile-convert(1) does not describe $option"
done
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
cmake --install "$build" --prefix "$WORK/prefix" >/dev/null
for name in korvantile korvantile-convert; do
  [ -f "$WORK/prefix/share/man/man1/$name.1" ] || fail "$name.1 is not installed"
done
echo "1 passed, 0 failed"
