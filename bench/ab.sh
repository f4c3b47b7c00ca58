#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Two builds of korvantile-convert side by side, in interleaved rounds, on the benchmark's
# pictures: the median time and peak memory of each, and whether they write the same JPEG bytes;
# then a batch of small pictures with -j 2. For a change that must make nothing slower.
# Usage: bench/ab.sh BEFORE_BUILD AFTER_BUILD [MEGAPIXELS...]   (default: 1 24)
set -euo pipefail
cd "$(dirname "$0")/.."
before=$(cd "$1" && pwd)
after=$(cd "$2" && pwd)
shift 2
sizes=("${@:-1 24}")
read -r -a sizes <<<"${sizes[*]}"
rounds=${ROUNDS:-7}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. bench/pictures.sh
. bench/cores.sh

measure() { # build input output -> "seconds kilobytes"
  "${bench_pin[@]}" /usr/bin/time -f "%e %M" -o "$work/time" "$1/korvantile-convert" --force -q 80 "$2" "$3" >/dev/null 2>&1 || { echo "FAILED"; return; }
  cat "$work/time"
}
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

echo "| MP | input | before s | after s | before MiB | after MiB | same JPEG |"
echo "|---|---|---|---|---|---|---|"
for mp in "${sizes[@]}"; do
  make_pictures "$mp" "$work/p$mp"
  for format in "${bench_formats[@]}"; do
    input=$(ls "$work/p$mp-$format".*)
    : >"$work/before" && : >"$work/after"
    for round in $(seq "$rounds"); do
      measure "$before" "$input" "$work/before.jpg" >>"$work/before"
      measure "$after" "$input" "$work/after.jpg" >>"$work/after"
    done
    same=$(cmp -s "$work/before.jpg" "$work/after.jpg" && echo yes || echo NO)
    printf '| %s | %s | %.2f | %.2f | %d | %d | %s |\n' "$mp" "$format" \
      "$(cut -d' ' -f1 "$work/before" | median)" "$(cut -d' ' -f1 "$work/after" | median)" \
      "$(($(cut -d' ' -f2 "$work/before" | median) / 1024))" "$(($(cut -d' ' -f2 "$work/after" | median) / 1024))" "$same"
  done
  rm -f "$work/p$mp"*
done

# Many small pictures at once: what a conversion costs besides its pixels.
make_pictures 0.3 "$work/small"
mkdir -p "$work/batch"
for i in $(seq 300); do ln -s "$work/small-png-rgb.png" "$work/batch/p$i.png"; done
: >"$work/before" && : >"$work/after"
for round in $(seq 3); do
  for side in before after; do
    build=$before; [ $side = after ] && build=$after
    rm -rf "$work/out"
    "${bench_pin[@]}" /usr/bin/time -f "%e" -a -o "$work/$side" "$build/korvantile-convert" -j 2 -o "$work/out" "$work"/batch/*.png
  done
done
echo
echo "300 pictures of 0.3 MP, -j 2: before $(median <"$work/before") s, after $(median <"$work/after") s"
