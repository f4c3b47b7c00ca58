#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Converts many files from a list to JPEG at quality 80 with korvantile-convert, with vips driven
# by GNU parallel (one job a core) and with ImageMagick's mogrify, and prints the files per second
# of each, as a Markdown table: 2,000 small (1 MP) and 200 large (24 MP) photo-like PNGs.
# Usage: bench/throughput.sh [BUILD_DIR] [SMALL_COUNT LARGE_COUNT]   (default: build 2000 200)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build}" && pwd)
small=${2:-2000}
large=${3:-200}

. bench/packages.sh
. bench/cores.sh
jobs=$("${bench_pin[@]}" nproc)
install_missing imagemagick libvips-tools parallel time

# ImageMagick gets room to work in memory, as in bench/compare.sh.
export MAGICK_CONFIGURE_PATH="$PWD/bench/magick"
work=$(mktemp -d "${TMPDIR:-/tmp}/korvantile-throughput.XXXXXX")
trap 'rm -rf "$work"' EXIT

# One photo-like picture of each size (gradients, a hard edge and noise), copied under many names.
make_set() { # name megapixels count
  local width height
  width=$(awk -v mp="$2" 'BEGIN { printf "%d", sqrt(mp * 1e6 * 3 / 2) }')
  height=$(awk -v mp="$2" -v w="$width" 'BEGIN { printf "%d", mp * 1e6 / w }')
  mkdir -p "$work/$1"
  convert -size "${width}x${height}" gradient:'#d04020-#2050b0' \( -size "$((width / 2))x${height}" xc:'#e0d090' \) \
    -gravity east -composite -attenuate 0.35 +noise Gaussian -depth 8 PNG24:"$work/$1/0.png"
  for i in $(seq 1 $(($3 - 1))); do cp "$work/$1/0.png" "$work/$1/$i.png"; done
  find "$work/$1" -name '*.png' | sort >"$work/$1.list"
}

run() { # tool set -> seconds
  local out="$work/out-$1-$2" list="$work/$2.list"
  rm -rf "$out" && mkdir -p "$out"
  sync
  case $1 in
    korvantile) set -- "$build/korvantile-convert" -q 80 -j "$jobs" -o "$out" --files-from "$list" ;;
    vips) set -- parallel -j "$jobs" vips copy {} "$out/{/.}.jpg[Q=80]" :::: "$list" ;;
    mogrify) set -- sh -c 'xargs -a "$0" mogrify -path "$1" -format jpg -quality 80' "$list" "$out" ;;
  esac
  "${bench_pin[@]}" /usr/bin/time -f %e -o "$work/time" "$@" >/dev/null 2>&1 || { echo FAILED; return; }
  local made
  made=$(find "$out" -name '*.jpg' | wc -l)
  [ "$made" -eq "$(wc -l <"$list")" ] || { echo "FAILED($made)"; return; }
  cat "$work/time"
}

make_set small 1 "$small"
make_set large 24 "$large"
echo "| files | korvantile-convert -j $jobs | vips copy, GNU parallel -j $jobs | mogrify |"
echo "|---|---|---|---|"
for set in small large; do
  count=$(wc -l <"$work/$set.list")
  row="| $count × $([ $set = small ] && echo 1 || echo 24) MP PNG"
  for tool in korvantile vips mogrify; do
    seconds=$(run "$tool" "$set")
    case $seconds in
      FAILED*) row="$row | $seconds" ;;
      *) row="$row | $(awk -v n="$count" -v s="$seconds" 'BEGIN { printf "%.1f files/s (%.1f s)", n / s, s }')" ;;
    esac
  done
  echo "$row |"
done
