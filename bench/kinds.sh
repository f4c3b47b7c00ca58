#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Every kind of picture the converter reads, as the photo-like benchmark picture written in that
# kind by ImageMagick, converted to JPEG at quality 80 by korvantile-convert, vips, ImageMagick,
# GraphicsMagick and Pillow in interleaved rounds: medians of time and peak memory, and the
# files' sizes; with BEFORE=BUILD_DIR, another build's korvantile-convert beside this one, and
# whether the two JPEGs decode to the same pixels (their bytes differ where the Huffman tables do).
# Every tool runs on two cores (bench/cores.sh: CPUS chooses others), and ours on four as well,
# where it scales. Prints a Markdown table for BENCHMARKS.md.
# Usage: [BEFORE=BUILD_DIR] [CPUS=…] bench/kinds.sh [BUILD_DIR] [MEGAPIXELS]   (default: build 24)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build}" && pwd)
mp=${2:-24}
rounds=${ROUNDS:-3}
before=${BEFORE:+$(cd "$BEFORE" && pwd)}
. bench/packages.sh
. bench/cores.sh
install_missing imagemagick graphicsmagick libvips-tools python3-pil time
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export MAGICK_CONFIGURE_PATH="$PWD/bench/magick"
. bench/pictures.sh
pillow='from PIL import Image; import sys
Image.MAX_IMAGE_PIXELS = None
im = Image.open(sys.argv[1])
if im.mode in ("RGBA", "LA", "P", "PA") or "transparency" in im.info:
    im = im.convert("RGBA"); white = Image.new("RGB", im.size, "white"); white.paste(im, mask=im.getchannel("A")); im = white
im.convert("RGB").save(sys.argv[2], quality=80)'

make_pictures "$mp" "$work/p"
base="$work/p.ppm"
alpha="$work/p-png-rgba.png"
kind() { # name file format-prefix convert-arguments...
  local name=$1 file=$2 prefix=$3
  shift 3
  convert "$@" "$prefix$work/$file"
  kinds+=("$name|$work/$file")
}
kinds=("PNG RGB|$work/p-png-rgb.png" "PNG RGBA|$alpha")
kind "PNG palette" palette.png PNG8: "$base" -colors 256
kind "PNG palette + tRNS" palette-trns.png PNG8: "$base" -alpha set -region 400x400+0+0 -alpha transparent +region -colors 255
kind "PNG grey" grey.png "" "$base" -colorspace Gray -define png:color-type=0 -depth 8
kind "PNG grey + alpha" grey-alpha.png "" "$alpha" -colorspace Gray -define png:color-type=4 -depth 8
kind "PNG interlaced RGB" interlaced.png PNG24: "$base" -interlace PNG
kind "PNG 16-bit RGB" sixteen.png PNG48: "$base" -depth 16
kinds+=("TIFF uncompressed|$work/p-tiff.tiff" "TIFF LZW RGB|$work/p-tiff-lzw.tiff")
kind "TIFF grey LZW" grey.tiff "" "$base" -colorspace Gray -compress lzw
kind "TIFF palette LZW" palette.tiff "" "$base" -colors 256 -type Palette -compress lzw
kind "TIFF tiled LZW" tiled.tiff "" "$base" -define tiff:tile-geometry=256x256 -compress lzw
kind "TIFF JPEG" jpeg.tiff "" "$base" -compress jpeg -quality 90
kind "TIFF CMYK LZW" cmyk.tiff "" "$base" -colorspace CMYK -compress lzw
kind "TIFF 16-bit Deflate" sixteen.tiff "" "$base" -depth 16 -compress zip
kinds+=("BMP 24-bit|$work/p-bmp24.bmp")
kind "BMP RLE8" rle.bmp BMP3: "$base" -colors 256 -compress RLE

run() { # tool input output -> "seconds kilobytes bytes"
  local tool=$1 out=$3
  rm -f "$out"
  case $1 in
    korvantile) set -- "$build/korvantile-convert" --force -q 80 "$2" "$out" ;;
    four-cores) set -- "$build/korvantile-convert" --force -q 80 "$2" "$out" ;;
    before) set -- "$before/korvantile-convert" --force -q 80 "$2" "$out" ;;
    vips) set -- vips copy "$2" "$out[Q=80]" ;;
    imagemagick) set -- convert "$2" -quality 80 "$out" ;;
    graphicsmagick) set -- gm convert "$2" -quality 80 "$out" ;;
    pillow) set -- /usr/bin/python3 -c "$pillow" "$2" "$out" ;;
  esac
  local pin=("${bench_pin[@]}")
  [ "$tool" = four-cores ] && pin=(taskset -c 0,1,2,3)
  "${pin[@]}" /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null 2>&1 || { echo "- - 0"; return; }
  echo "$(cat "$work/time") $(stat -c %s "$out")"
}
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
same_pixels() {
  /usr/bin/python3 -c 'import sys
from PIL import Image
a, b = (Image.open(p) for p in sys.argv[1:])
print("yes" if (a.mode, a.size) == (b.mode, b.size) and a.tobytes() == b.tobytes() else "no")' "$1" "$2" 2>/dev/null || echo no
}

tools=(korvantile vips imagemagick graphicsmagick pillow)
[ "$bench_cpus" = 0,1 ] && tools=(korvantile four-cores vips imagemagick graphicsmagick pillow)
[ -n "$before" ] && tools=(before "${tools[@]}")
echo "$mp MP, JPEG quality 80; $rounds interleaved rounds, medians; every tool on $(bench_cores)$([ "$bench_cpus" = 0,1 ] && echo ", ours on four as well (four-cores)"). Time in seconds; peak memory (max RSS) in MiB; output in KiB."
echo
header="| kind |"
rule="|---|"
for tool in "${tools[@]}"; do header+=" $tool s |"; rule+="---|"; done
extra="" extra_rule=""
[ -n "$before" ] && extra=" same pixels as before |" extra_rule="---|"
echo "$header vips ÷ ours | MiB ${tools[*]} | KiB ${tools[*]} |$extra" | sed 's/ korvantile / ours /g'
echo "$rule---|---|---|$extra_rule"
for entry in "${kinds[@]}"; do
  name=${entry%%|*} input=${entry#*|}
  for tool in "${tools[@]}"; do : >"$work/$tool"; done
  for round in $(seq "$rounds"); do
    for tool in "${tools[@]}"; do run "$tool" "$input" "$work/out-$tool.jpg" >>"$work/$tool"; done
  done
  row="| $name |" memory="" sizes=""
  declare -A seconds=()
  for tool in "${tools[@]}"; do
    seconds[$tool]=$(cut -d' ' -f1 "$work/$tool" | median)
    row+=" ${seconds[$tool]} |"
    memory+="$(( $(cut -d' ' -f2 "$work/$tool" | sed 's/-/0/' | median) / 1024 )) / "
    sizes+="$(( $(cut -d' ' -f3 "$work/$tool" | median) / 1024 )) / "
  done
  ratio=$(awk -v a="${seconds[vips]}" -v b="${seconds[korvantile]}" 'BEGIN { if (a + 0 > 0 && b + 0 > 0) printf "%.2f", a / b; else print "-" }')
  same=""
  [ -n "$before" ] && same=" $(same_pixels "$work/out-before.jpg" "$work/out-korvantile.jpg") |"
  echo "$row $ratio | ${memory% / } | ${sizes% / } |$same"
done
