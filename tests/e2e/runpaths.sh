#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Every program and library the build and the install produce may search for libraries only in
# absolute folders or folders relative to itself ($ORIGIN). An empty entry, or a relative one,
# is the current working directory of whoever starts the program: a library planted there would
# be loaded in place of ours.
# Usage: runpaths.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
cmake --install "$build" --prefix "$WORK/prefix" >/dev/null

bad=0 checked=0
while IFS= read -r -d '' f; do
  head -c4 "$f" 2>/dev/null | grep -q $'^\x7fELF' || continue
  checked=$((checked + 1))
  while IFS= read -r paths; do
    # "a:b:" and ":a" and "a::b" all hold an empty entry.
    IFS=: read -r -a entries <<<"$paths:sentinel"
    for entry in "${entries[@]}"; do
      [ "$entry" = sentinel ] && continue
      case "$entry" in
        /*|'$ORIGIN'|'$ORIGIN/'*|'${ORIGIN}'|'${ORIGIN}/'*) ;;
        *) echo "FAIL: $f searches \"$entry\" for libraries (RUNPATH/RPATH [$paths])"; bad=1 ;;
      esac
    done
  done < <(readelf -d "$f" | sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]$/\2/p')
done < <(find "$build" "$WORK/prefix" -type f \( -perm -u+x -o -name '*.so*' \) \
           -not -path '*/CMakeFiles/*' -not -path '*/_deps/*' -print0)
[ $checked -ge 4 ] || { echo "FAIL: found only $checked ELF files to check"; exit 1; }
[ $bad -eq 0 ] || exit 1
echo "runpaths: $checked ELF files, every library search path absolute or \$ORIGIN-relative"
