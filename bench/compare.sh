#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Converts photo-like pictures to JPEG at quality 80 with korvantile-convert, ImageMagick's
# convert, vips copy and a two-line Pillow script, side by side in interleaved rounds, and writes
# BENCHMARKS.md (medians, ratios to korvantile, peak memory, output sizes) and
# docs/benchmark-ratios.png (a bar chart of the ratios).
# Usage: bench/compare.sh [BUILD_DIR] [MEGAPIXELS...]   (default: build 1 12 24; 100 works too)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build}" && pwd)
shift || true
sizes=("${@:-1 12 24}")
read -r -a sizes <<<"${sizes[*]}"
rounds=${ROUNDS:-3}

. bench/packages.sh
. bench/cores.sh
install_missing imagemagick libvips-tools python3-pil time

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Debian's ImageMagick policy caps its memory at 256 MiB and its disk cache at 1 GiB, too little
# for 100 MP pictures; it gets room to work in memory here, for making the pictures and converting.
export MAGICK_CONFIGURE_PATH="$PWD/bench/magick"
. bench/pictures.sh
pillow='from PIL import Image; import sys; Image.open(sys.argv[1]).convert("RGB").save(sys.argv[2], quality=80)'

run() { # tool input output -> "seconds kilobytes"
  case $1 in
    korvantile) set -- "$build/korvantile-convert" --force -q 80 "$2" "$3" ;;
    imagemagick) set -- convert "$2" -quality 80 "$3" ;;
    vips) set -- vips copy "$2" "$3[Q=80]" ;;
    pillow) set -- /usr/bin/python3 -c "$pillow" "$2" "$3" ;;
  esac
  "${bench_pin[@]}" /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null 2>&1 || { echo "FAILED"; return; }
  cat "$work/time"
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

tools=(korvantile imagemagick vips pillow)
results="$work/results"
: >"$results"
for mp in "${sizes[@]}"; do
  base="$work/p$mp"
  make_pictures "$mp" "$base"
  for format in "${bench_formats[@]}"; do
    input=$(ls "$base-$format".*)
    for round in $(seq "$rounds"); do
      for tool in "${tools[@]}"; do
        out="$work/out-$tool.jpg"
        rm -f "$out"
        echo "$mp $format $tool $(run "$tool" "$input" "$out") $(stat -c %s "$out" 2>/dev/null || echo 0)" >>"$results"
      done
    done
    echo "measured $mp MP $format" >&2
  done
done

# The window's figures (bench/window.sh) are kept as they are.
window_section=$(sed -n '/^## The window/,$p' BENCHMARKS.md 2>/dev/null || true)
{
  echo "# Benchmarks"
  echo
  echo "Conversion to JPEG at quality 80, $rounds interleaved rounds, medians; written by \`bench/compare.sh\`."
  echo
  echo "- Machine: every tool on $(bench_cores), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(awk '/MemTotal/ {printf "%.0f GiB", $2/1048576}' /proc/meminfo)"
  echo "- korvantile: $("$build/korvantile-convert" --version)"
  echo "- ImageMagick: $(convert -version | head -n1 | sed 's/^Version: //'), resource limits raised to 8 GiB of memory (Debian's policy: 256 MiB)"
  echo "- vips: $(vips --version)"
  echo "- Pillow: $(/usr/bin/python3 -c 'import PIL; print(PIL.__version__)')"
  echo
  echo "Time in seconds (ratio to korvantile: above 1 means korvantile is faster); peak memory (max RSS) in MiB; output in KiB."
  for mp in "${sizes[@]}"; do
    echo
    echo "## $mp megapixels"
    echo
    echo "| input | korvantile | ImageMagick | vips | Pillow | peak MiB k / IM / vips / Pillow | output KiB k / IM / vips / Pillow |"
    echo "|---|---|---|---|---|---|---|"
    for format in bmp24 png-rgb png-rgba tiff tiff-lzw; do
      row="| $format"
      k=$(awk -v m="$mp" -v f="$format" '$1==m && $2==f && $3=="korvantile" {print $4}' "$results" | median)
      memory="" sizes_out=""
      for tool in "${tools[@]}"; do
        t=$(awk -v m="$mp" -v f="$format" -v t="$tool" '$1==m && $2==f && $3==t {print $4}' "$results" | median)
        rss=$(awk -v m="$mp" -v f="$format" -v t="$tool" '$1==m && $2==f && $3==t {print $5}' "$results" | median)
        bytes=$(awk -v m="$mp" -v f="$format" -v t="$tool" '$1==m && $2==f && $3==t {print $6}' "$results" | median)
        if [ "$tool" = korvantile ]; then
          row="$row | $t"
        else
          row="$row | $t ($(awk -v a="$t" -v b="$k" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'))"
          echo "$mp $format $tool $(awk -v a="$t" -v b="$k" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }')" >>"$work/ratios"
        fi
        memory="$memory${memory:+ / }$(awk -v k="$rss" 'BEGIN { printf "%.0f", k / 1024 }')"
        sizes_out="$sizes_out${sizes_out:+ / }$(awk -v b="$bytes" 'BEGIN { printf "%.0f", b / 1024 }')"
      done
      echo "$row | $memory | $sizes_out |"
    done
  done
  echo
  echo "![Time of each tool divided by korvantile's](docs/benchmark-ratios.png)"
  if [ -n "$window_section" ]; then
    echo
    echo "$window_section"
  fi
} >BENCHMARKS.md

# The chart: one group of three bars (ImageMagick, vips, Pillow) for each size and input.
groups=$(wc -l <"$work/ratios")
groups=$((groups / 3))
width=$((groups * 48 + 120))
top=$(awk '{ if ($4 > m) m = $4 } END { printf "%d", (m < 1 ? 1 : m) + 1 }' "$work/ratios")
awk -v top="$top" 'BEGIN {
    colour["imagemagick"] = "#c0392b"; colour["vips"] = "#2e86c1"; colour["pillow"] = "#27ae60"
    label["bmp24"] = "BMP"; label["png-rgb"] = "PNG"; label["png-rgba"] = "PNGa"
    label["tiff"] = "TIF"; label["tiff-lzw"] = "LZW"
  }
  { group = int((NR - 1) / 3); slot = (NR - 1) % 3
    x = 80 + group * 48 + slot * 13; h = $4 / top * 300
    printf "fill %s rectangle %d,%d %d,%d\n", colour[$3], x, 340 - h, x + 11, 340
    if (slot == 0) printf "fill black text %d,354 \"%s MP\" fill black text %d,366 \"%s\"\n", x + 2, $1, x + 8, label[$2] }' "$work/ratios" >"$work/draw"
one=$((340 - 300 / top))
convert -size "${width}x400" xc:white -font DejaVu-Sans -pointsize 9 \
  -draw "stroke #888888 line 70,$one $((width - 10)),$one" \
  -draw "fill black text 10,$((one + 3)) '1x (korvantile)'" \
  -draw "$(cat "$work/draw")" \
  -pointsize 12 -draw "fill black text 80,24 'Time divided by korvantile-convert (higher: korvantile faster)'" \
  -draw "fill #c0392b rectangle 80,32 92,42 fill black text 96,41 'ImageMagick'" \
  -draw "fill #2e86c1 rectangle 190,32 202,42 fill black text 206,41 'vips'" \
  -draw "fill #27ae60 rectangle 250,32 262,42 fill black text 266,41 'Pillow'" \
  docs/benchmark-ratios.png
echo "wrote BENCHMARKS.md and docs/benchmark-ratios.png" >&2
