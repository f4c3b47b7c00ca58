#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The screenshots in docs/ against what the build draws: the window (e2e-window), a picture opened
# in it (e2e-open-save) and each theme (e2e-themes) write theirs into the build folder; each must
# equal the committed one, pixel for pixel, or the docs show a window the program no longer draws.
# With --write, the build's are copied into docs/ instead (`cmake --build build --target screenshots`).
# Usage: docs-screenshots.sh BUILD_DIR SOURCE_DIR [--write]
set -euo pipefail
build=$(cd "$1" && pwd)
docs=$(cd "$2" && pwd)/docs
names=(screenshot.png screenshot-picture.png theme-Adwaita.png theme-Adwaita-dark.png theme-HighContrast.png
  theme-HighContrastInverse.png)
failed=0
for name in "${names[@]}"; do
  drawn="$build/$name"
  [ -f "$drawn" ] || { echo "FAIL: the build has drawn no $name (run the end-to-end tests first)"; failed=1; continue; }
  if [ "${3:-}" = --write ]; then
    cp "$drawn" "$docs/$name"
    continue
  fi
  differing=$(compare -metric AE -fuzz 2% "$docs/$name" "$drawn" null: 2>&1 || true)
  if [ "$differing" != 0 ]; then
    echo "FAIL: docs/$name differs from what the build draws in $differing pixels; \`cmake --build build --target screenshots\` writes it anew"
    failed=1
  fi
done
[ "$failed" = 0 ] && echo "1 passed, 0 failed"
exit "$failed"
