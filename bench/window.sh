#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Opens large photo-like PNG pictures in Korvantile's real window, under Xvfb with a window
# manager, through the real file chooser; for each, bench/window_response.py measures the seconds
# from the Enter that closes the chooser until the picture is drawn and the window answers again,
# the longest unanswered _NET_WM_PING meanwhile (the longest of every round), and how much of the
# wait showed the busy cursor. Each round opens the picture twice, in a new window each time:
# closing the chooser with Enter, and with a click on its Open button.
# Usage: bench/window.sh [BUILD_DIR] [MEGAPIXELS...]   (default: build 24 100 400)
#   ROUNDS     rounds for each picture (default 3)
#   PICTURES   a folder to keep the pictures in between runs (made once; default: made each run)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build}" && pwd)
shift || true
sizes=("${@:-24 100 400}")
read -r -a sizes <<<"${sizes[*]}"
rounds=${ROUNDS:-3}

if [ -z "${KORVANTILE_BENCH_DISPLAY:-}" ]; then
  . bench/packages.sh
  install_missing --no-install-recommends imagemagick xvfb xauth xdotool openbox python3-xlib
  export KORVANTILE_BENCH_DISPLAY=1
  exec xvfb-run -a -s "-screen 0 1280x800x24 -noreset" "$0" "$build" "${sizes[@]}"
fi

work=$(mktemp -d)
export HOME=$work/home XDG_RUNTIME_DIR=$work/runtime GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
openbox >/dev/null 2>&1 & wm=$!
pid=""
trap '[ -n "$pid" ] && kill $pid 2>/dev/null; kill $wm 2>/dev/null; rm -rf "$work"' EXIT
export MAGICK_CONFIGURE_PATH="$PWD/bench/magick"
sleep 0.5

echo "| picture | seconds, Enter in the chooser | seconds, click on its Open | longest unanswered ping (ms) | busy cursor shown (% of the wait after Enter) |"
echo "|---|---|---|---|---|"
for mp in "${sizes[@]}"; do
  width=$(awk -v mp="$mp" 'BEGIN { printf "%d", sqrt(mp * 1e6 * 3 / 2) }')
  height=$(awk -v mp="$mp" -v w="$width" 'BEGIN { printf "%d", mp * 1e6 / w }')
  picture="${PICTURES:-$work}/p$mp.png"
  [ -s "$picture" ] || convert -size "${width}x${height}" gradient:'#d04020-#2050b0' \( -size "$((width / 2))x${height}" xc:'#e0d090' \) \
    -gravity east -composite -attenuate 0.35 +noise Gaussian -depth 8 PNG24:"$picture"
  for round in $(seq "$rounds"); do
    for how in enter click; do
      "$build/korvantile" >/dev/null 2>&1 & pid=$!
      wid=$(timeout 10 xdotool search --all --sync --onlyvisible --pid "$pid" --name '^Korvantile$' | head -n1)
      sleep 0.5
      flag=""; [ $how = click ] && flag=--click-open
      echo "$mp $how $(/usr/bin/python3 bench/window_response.py "$wid" 896 235 "$picture" 784868 $flag)" >>"$work/results"
      kill $pid; wait $pid 2>/dev/null || true; pid=""
    done
  done
  [ -n "${PICTURES:-}" ] || rm -f "$picture"
  median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
  column() { awk -v mp="$mp" -v how="$1" -v c="$2" '$1 == mp && $2 == how {print $c}' "$work/results" | median; }
  echo "| $mp MP PNG | $(column enter 3) | $(column click 3) | $(awk -v mp="$mp" '$1 == mp && $4 > m {m = $4} END {print m}' "$work/results") | $(column enter 6) |"
done
