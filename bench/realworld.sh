#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# korvantile-convert against vips on real pictures rather than made-up ones: the PNG wallpapers
# that Debian's plasma-workspace-wallpapers package ships (3840 × 2160 and 5120 × 2880, RGB and
# RGBA, as their authors' tools wrote them), and some of its JPEG photographs and illustrations
# turned by ImageMagick into a PNG, an LZW TIFF, an uncompressed TIFF and a BMP each. Each file is
# converted to JPEG at quality 80 by both tools in turn, ROUNDS times (default 3); prints, as a
# Markdown table, the median times summed over each kind of file and their ratio.
# Usage: bench/realworld.sh [BUILD_DIR]     the package is kept in ${CACHE:-build/realworld}
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/cores.sh
build=$(cd "${1:-build}" && pwd)
cache=${CACHE:-$build/realworld}
rounds=${ROUNDS:-3}
for p in imagemagick libvips-tools time; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" ||
    { echo "install $p first (tools/install-deps does not: it is for the benchmarks only)" >&2; exit 1; }
done
export MAGICK_CONFIGURE_PATH="$PWD/bench/magick"

mkdir -p "$cache"
if [ ! -d "$cache/package" ]; then
  (cd "$cache" && apt-get download plasma-workspace-wallpapers >/dev/null 2>&1) ||
    { echo "apt-get could not download plasma-workspace-wallpapers" >&2; exit 1; }
  dpkg-deb -x "$cache"/plasma-workspace-wallpapers_*.deb "$cache/package"
fi
wallpapers="$cache/package/usr/share/wallpapers"

# The sets: the package's own large PNGs, and four photographs or illustrations in four formats.
if [ ! -d "$cache/sets" ]; then
  mkdir -p "$cache/sets"/{png-rgb,png-rgba,png-imagemagick,tiff-lzw,tiff,bmp}
  find "$wallpapers" -name '*.png' \( -name '5120x2880.png' -o -name '3840x2160.png' \) | sort | while read -r f; do
    name=$(echo "${f#"$wallpapers"/}" | cut -d/ -f1)-$(basename "$f")
    case $(identify -format '%[channels]' "$f") in
      *a*) cp "$f" "$cache/sets/png-rgba/$name" ;;
      *) cp "$f" "$cache/sets/png-rgb/$name" ;;
    esac
  done
  find "$wallpapers" -name '5120x2880.jpg' | sort | head -n 4 | while read -r f; do
    name=$(echo "${f#"$wallpapers"/}" | cut -d/ -f1)
    convert "$f" PNG24:"$cache/sets/png-imagemagick/$name.png"
    convert "$f" -compress lzw "$cache/sets/tiff-lzw/$name.tiff"
    convert "$f" -compress none "$cache/sets/tiff/$name.tiff"
    convert "$f" -type TrueColor BMP3:"$cache/sets/bmp/$name.bmp"
  done
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/korvantile-realworld.XXXXXX")
trap 'rm -rf "$work"' EXIT
seconds() { "${bench_pin[@]}" /usr/bin/time -f %e -o "$work/time" "$@" >/dev/null 2>&1 || { echo FAILED; return; }; cat "$work/time"; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

echo "| files | count | megapixels each | MB each (mean) | korvantile-convert s | vips s | korvantile ÷ vips |"
echo "|---|---|---|---|---|---|---|"
for set in png-rgb png-rgba png-imagemagick tiff-lzw tiff bmp; do
  files=("$cache/sets/$set"/*)
  k_total=0 v_total=0 bytes=0 sizes=""
  for f in "${files[@]}"; do
    k=() v=()
    for _ in $(seq "$rounds"); do
      k+=("$(seconds "$build/korvantile-convert" -f -q 80 "$f" "$work/k.jpg")")
      v+=("$(seconds vips copy "$f" "$work/v.jpg[Q=80]")")
    done
    k_total=$(printf '%s\n' "${k[@]}" | median | awk -v t="$k_total" '{ print t + $1 }')
    v_total=$(printf '%s\n' "${v[@]}" | median | awk -v t="$v_total" '{ print t + $1 }')
    bytes=$((bytes + $(stat -c %s "$f")))
    sizes="$sizes $(identify -format '%w %h\n' "$f" | head -n 1 | awk '{ printf "%.1f", $1 * $2 / 1e6 }')"
  done
  echo "| $set | ${#files[@]} | $(echo $sizes | tr ' ' '\n' | sort -u | paste -sd/ -) | $(awk -v b="$bytes" -v n="${#files[@]}" 'BEGIN { printf "%.1f", b / n / 1e6 }') | $k_total | $v_total | $(awk -v k="$k_total" -v v="$v_total" 'BEGIN { printf "%.2f", k / v }') |"
done
