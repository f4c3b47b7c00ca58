#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# What metadata costs a conversion: korvantile-convert on 1 MP and 24 MP photo-like PNG and
# uncompressed TIFF pictures, without metadata, with a camera's (EXIF, GPS, XMP, IPTC, written by
# exiftool), and with it left out by --strip; optionally against another build's
# korvantile-convert (BASELINE, say one from before metadata was carried) on the pictures without.
# Interleaved rounds, medians; prints a Markdown table.
# Usage: bench/metadata.sh [BUILD_DIR] [ROUNDS] [BASELINE]   (default: build 11)
set -euo pipefail
cd "$(dirname "$0")/.."
tool="$(cd "${1:-build}" && pwd)/korvantile-convert"
rounds=${2:-11}
baseline=${3:-}

. bench/packages.sh
. bench/cores.sh
install_missing imagemagick libimage-exiftool-perl
export MAGICK_CONFIGURE_PATH="$PWD/bench/magick"
work=$(mktemp -d "${TMPDIR:-/tmp}/korvantile-metadata.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

for size in 1200x833 6000x4000; do
  mp=$([ $size = 1200x833 ] && echo 1 || echo 24)
  convert -size $size gradient:orange-navy -attenuate 0.2 +noise Gaussian -depth 8 p$mp.png
  convert p$mp.png -depth 8 -compress none t$mp.tiff
  for f in p$mp.png t$mp.tiff; do
    cp $f camera-$f
    exiftool -q -q -overwrite_original -DateTimeOriginal='2024:05:06 07:08:09' -Make=Canon -Model='EOS 5D' \
      -ExposureTime=1/250 -FNumber=8 -ISO=100 -GPSLatitude=48.8583 -GPSLatitudeRef=N -GPSLongitude=2.2945 \
      -GPSLongitudeRef=E -Copyright='Ada 2024' -IPTC:Caption-Abstract='A caption' -XMP-dc:Title=Tower camera-$f
  done
done

"${bench_pin[@]}" python3 - "$tool" "$rounds" "$baseline" <<'EOF'
import statistics, subprocess, sys, time
tool, rounds, baseline = sys.argv[1], int(sys.argv[2]), sys.argv[3]
rows = []
for mp in (1, 24):
    for kind, name in (('PNG', f'p{mp}.png'), ('TIFF', f't{mp}.tiff')):
        runs = {'none': [tool, name], 'camera': [tool, 'camera-' + name], 'strip': [tool, '--strip', 'camera-' + name]}
        if baseline:
            runs['baseline'] = [baseline, name]
        rows.append((f'{mp} MP {kind}', runs))
times = {(row, key): [] for row, runs in rows for key in runs}
for _ in range(rounds):
    for row, runs in rows:
        for key, command in runs.items():
            started = time.perf_counter()
            subprocess.run(command[:1] + ['-f'] + command[1:] + ['out.jpg'], check=True)
            times[(row, key)].append(time.perf_counter() - started)
median = lambda row, key: f'{statistics.median(times[(row, key)]) * 1000:.0f}' if (row, key) in times else '–'
print(f'{rounds} interleaved rounds, medians in milliseconds.\n')
print('| picture | before (baseline) | no metadata | camera metadata | camera metadata, --strip |')
print('|---|---|---|---|---|')
for row, _ in rows:
    print(f'| {row} | {median(row, "baseline")} | {median(row, "none")} | {median(row, "camera")} | {median(row, "strip")} |')
EOF
