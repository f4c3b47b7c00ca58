#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# korvantile-convert's bash completion, asked as bash asks it: options, folders after -o, pictures
# (any letter case) for inputs; and installed where bash-completion looks.
# Usage: completion.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
fail() { echo "FAIL: $*" >&2; exit 1; }
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"
mkdir scans out
touch scan1.PNG scan2.tif notes.txt photo.bmp
shopt -s extglob
# shellcheck disable=SC1091
. "$source/data/completion/korvantile-convert"
complete_line() { # words...: the completions for the last word, sorted, on one line
  COMP_WORDS=("$@")
  COMP_CWORD=$(($# - 1))
  COMPREPLY=()
  _korvantile_convert 2>/dev/null
  printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' '
}
[ "$(complete_line korvantile-convert --su)" = "--summary " ] || fail "--su: $(complete_line korvantile-convert --su)"
[ "$(complete_line korvantile-convert --fi)" = "--files-from --fit " ] || fail "--fi: $(complete_line korvantile-convert --fi)"
[ "$(complete_line korvantile-convert --fit 19)" = "1920x1080 " ] || fail "--fit: $(complete_line korvantile-convert --fit 19)"
[ "$(complete_line korvantile-convert --chroma '')" = "4:2:0 4:4:4 " ] || fail "--chroma: $(complete_line korvantile-convert --chroma '')"
[ "$(complete_line korvantile-convert -o '')" = "out scans " ] || fail "-o: $(complete_line korvantile-convert -o '')"
[ "$(complete_line korvantile-convert '')" = "out photo.bmp scan1.PNG scan2.tif scans " ] || fail "inputs: $(complete_line korvantile-convert '')"
[ "$(complete_line korvantile-convert -r -o out '')" = "out scans " ] || fail "-r: $(complete_line korvantile-convert -r -o out '')"
cmake --install "$build" --prefix "$WORK/prefix" >/dev/null
[ -f "$WORK/prefix/share/bash-completion/completions/korvantile-convert" ] || fail "the completion is not installed"
echo "1 passed, 0 failed"
