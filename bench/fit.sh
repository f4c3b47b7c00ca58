#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Large pictures shrunk to fit a box and written as JPEG at quality 80: korvantile-convert --fit
# against vips thumbnail, ImageMagick's -resize and Pillow's thumbnail, in interleaved rounds
# (medians of time and peak memory, and the files' sizes); then how close our smaller picture is
# to Pillow's box and Lanczos filters on the photo-like picture (PSNR, at quality 100).
# Prints Markdown tables for BENCHMARKS.md.
# Usage: bench/fit.sh [BUILD_DIR] [MEGAPIXELS...]   (default: build 24 100; BOX=1920x1080)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build}" && pwd)
shift || true
sizes=("${@:-24 100}")
read -r -a sizes <<<"${sizes[*]}"
rounds=${ROUNDS:-3}
box=${BOX:-1920x1080}
width=${box%x*} height=${box#*x}

. bench/packages.sh
. bench/cores.sh
install_missing imagemagick libvips-tools python3-pil python3-numpy time
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Room for ImageMagick to hold 100 MP pictures in memory (Debian's policy allows 256 MiB).
export MAGICK_CONFIGURE_PATH="$PWD/bench/magick"
. bench/pictures.sh
pillow='from PIL import Image; import sys
Image.MAX_IMAGE_PIXELS = None
im = Image.open(sys.argv[1]); im.thumbnail((int(sys.argv[3]), int(sys.argv[4]))); im.convert("RGB").save(sys.argv[2], quality=80)'

run() { # tool input output -> "seconds kilobytes bytes"
  local out=$3
  rm -f "$out"
  case $1 in
    korvantile) set -- "$build/korvantile-convert" --force -q 80 --fit "$box" "$2" "$3" ;;
    vips) set -- vips thumbnail "$2" "$3[Q=80]" "$width" --height "$height" ;;
    imagemagick) set -- convert "$2" -resize "$box" -quality 80 "$3" ;;
    pillow) set -- /usr/bin/python3 -c "$pillow" "$2" "$3" "$width" "$height" ;;
  esac
  "${bench_pin[@]}" /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null 2>&1 || { echo "FAILED"; return; }
  echo "$(cat "$work/time") $(stat -c %s "$out")"
}
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

tools=(korvantile vips imagemagick pillow)
echo "Shrunk to fit $box, JPEG quality 80; $rounds interleaved rounds, medians; every tool on $(bench_cores)."
echo
echo "| MP | input | korvantile s | vips thumbnail s | ImageMagick -resize s | Pillow thumbnail s | vips ÷ ours | peak MiB ours / vips / IM / Pillow | KiB ours / vips / IM / Pillow |"
echo "|---|---|---|---|---|---|---|---|---|"
for mp in "${sizes[@]}"; do
  make_pictures "$mp" "$work/p$mp"
  for format in png-rgb png-rgba tiff-lzw bmp24; do
    input=$(ls "$work/p$mp-$format".*)
    for tool in "${tools[@]}"; do : >"$work/$tool"; done
    for round in $(seq "$rounds"); do
      for tool in "${tools[@]}"; do run "$tool" "$input" "$work/out-$tool.jpg" >>"$work/$tool"; done
    done
    declare -A s m k
    for tool in "${tools[@]}"; do
      s[$tool]=$(cut -d' ' -f1 "$work/$tool" | median)
      m[$tool]=$(( $(cut -d' ' -f2 "$work/$tool" | median) / 1024 ))
      k[$tool]=$(( $(cut -d' ' -f3 "$work/$tool" | median) / 1024 ))
    done
    printf '| %s | %s | %s | %s | %s | %s | %.1f | %s / %s / %s / %s | %s / %s / %s / %s |\n' "$mp" "$format" \
      "${s[korvantile]}" "${s[vips]}" "${s[imagemagick]}" "${s[pillow]}" "$(awk -v a="${s[vips]}" -v b="${s[korvantile]}" 'BEGIN { print a / b }')" \
      "${m[korvantile]}" "${m[vips]}" "${m[imagemagick]}" "${m[pillow]}" "${k[korvantile]}" "${k[vips]}" "${k[imagemagick]}" "${k[pillow]}"
  done
  # How close the filters are, on this size's photo-like picture.
  if [ "$mp" = "${sizes[0]}" ]; then
    "$build/korvantile-convert" --force -q 100 --fit "$box" "$work/p$mp-png-rgb.png" "$work/ours100.jpg"
    vips thumbnail "$work/p$mp-png-rgb.png" "$work/vips100.jpg[Q=100]" "$width" --height "$height"
    /usr/bin/python3 - "$work/p$mp-png-rgb.png" "$work/ours100.jpg" "$work/vips100.jpg" >"$work/psnr" <<'PY'
import sys
import numpy as np
from PIL import Image
Image.MAX_IMAGE_PIXELS = None
source = Image.open(sys.argv[1]).convert("RGB")
def psnr(a, b):
    d = np.asarray(a, dtype=np.float64) - np.asarray(b, dtype=np.float64)
    return 10 * np.log10(255 ** 2 / np.mean(d * d))
for name, path in (("korvantile --fit", sys.argv[2]), ("vips thumbnail", sys.argv[3])):
    shrunk = Image.open(path).convert("RGB")
    box, lanczos = source.resize(shrunk.size, Image.BOX), source.resize(shrunk.size, Image.LANCZOS)
    print("| %s | %dx%d | %.1f | %.1f |" % (name, *shrunk.size, psnr(shrunk, box), psnr(shrunk, lanczos)))
PY
  fi
  rm -f "$work/p$mp"*
done
echo
echo "Closeness to Pillow's filters on the ${sizes[0]} MP RGB PNG, the same size, written at quality 100 (PSNR in dB):"
echo
echo "| written by | size | against Pillow BOX | against Pillow LANCZOS |"
echo "|---|---|---|---|"
cat "$work/psnr"
