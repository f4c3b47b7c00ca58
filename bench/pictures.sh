# SPDX-License-Identifier: GPL-3.0-or-later
# The benchmarks' photo-like pictures, sourced by the scripts that measure with them.
# make_pictures MEGAPIXELS BASE: writes BASE.ppm and BASE-FORMAT.* for each of bench_formats.
bench_formats=(bmp24 png-rgb png-rgba tiff tiff-lzw)
make_pictures() {
  local mp=$1 base=$2 width height
  width=$(awk -v mp="$mp" 'BEGIN { printf "%d", sqrt(mp * 1e6 * 3 / 2) }')
  height=$(awk -v mp="$mp" -v w="$width" 'BEGIN { printf "%d", mp * 1e6 / w }')
  # Photo-like: gradients, a hard edge and noise; the RGBA one fades out to the right.
  convert -size "${width}x${height}" gradient:'#d04020-#2050b0' \( -size "$((width / 2))x${height}" xc:'#e0d090' \) \
    -gravity east -composite -attenuate 0.35 +noise Gaussian -depth 8 "$base.ppm"
  convert "$base.ppm" -type TrueColor BMP3:"$base-bmp24.bmp"
  convert "$base.ppm" PNG24:"$base-png-rgb.png"
  convert "$base.ppm" \( -size "${height}x${width}" gradient:white-'#202020' -rotate 90 \) -alpha off \
    -compose CopyOpacity -composite PNG32:"$base-png-rgba.png"
  convert "$base.ppm" -compress none "$base-tiff.tiff"
  convert "$base.ppm" -compress lzw "$base-tiff-lzw.tiff"
}
