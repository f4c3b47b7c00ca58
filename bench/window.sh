#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Opens large photo-like PNG pictures in Korvantile's real window, under Xvfb with a window
# manager, through the real file chooser; for each, bench/window_response.py measures the seconds
# from the Enter that closes the chooser until the picture is drawn and the window answers again,
# the longest unanswered _NET_WM_PING meanwhile, and how much of the wait showed the busy cursor.
# Usage: bench/window.sh [BUILD_DIR] [MEGAPIXELS...]   (default: build 24 100 400)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build}" && pwd)
shift || true
sizes=("${@:-24 100 400}")
read -r -a sizes <<<"${sizes[*]}"
rounds=${ROUNDS:-3}

if [ -z "${KORVANTILE_BENCH_DISPLAY:-}" ]; then
  missing=()
  for p in imagemagick xvfb xauth xdotool openbox python3-xlib; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    sudo=""; [ "$(id -u)" -ne 0 ] && sudo=sudo
    $sudo apt-get update -qq && DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
  export KORVANTILE_BENCH_DISPLAY=1
  exec xvfb-run -a -s "-screen 0 1280x800x24" "$0" "$build" "${sizes[@]}"
fi

work=$(mktemp -d)
export HOME=$work/home XDG_RUNTIME_DIR=$work/runtime GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
openbox >/dev/null 2>&1 & wm=$!
pid=""
trap '[ -n "$pid" ] && kill $pid 2>/dev/null; kill $wm 2>/dev/null; rm -rf "$work"' EXIT
mkdir -p "$work/magick"
cat >"$work/magick/policy.xml" <<'POLICY'
<policymap>
  <policy domain="resource" name="memory" value="8GiB"/>
  <policy domain="resource" name="map" value="16GiB"/>
  <policy domain="resource" name="disk" value="32GiB"/>
  <policy domain="resource" name="area" value="16GP"/>
  <policy domain="resource" name="width" value="64KP"/>
  <policy domain="resource" name="height" value="64KP"/>
</policymap>
POLICY
export MAGICK_CONFIGURE_PATH="$work/magick"
sleep 0.5

echo "| picture | seconds to drawn and answering | longest unanswered ping (ms) | busy cursor shown (% of the wait) |"
echo "|---|---|---|---|"
for mp in "${sizes[@]}"; do
  width=$(awk -v mp="$mp" 'BEGIN { printf "%d", sqrt(mp * 1e6 * 3 / 2) }')
  height=$(awk -v mp="$mp" -v w="$width" 'BEGIN { printf "%d", mp * 1e6 / w }')
  picture="$work/p$mp.png"
  convert -size "${width}x${height}" gradient:'#d04020-#2050b0' \( -size "$((width / 2))x${height}" xc:'#e0d090' \) \
    -gravity east -composite -attenuate 0.35 +noise Gaussian -depth 8 PNG24:"$picture"
  for round in $(seq "$rounds"); do
    "$build/korvantile" >/dev/null 2>&1 & pid=$!
    wid=$(timeout 10 xdotool search --all --sync --onlyvisible --pid "$pid" --name '^Korvantile$' | head -n1)
    sleep 0.5
    echo "$mp $(/usr/bin/python3 bench/window_response.py "$wid" 896 235 "$picture" 784868)" >>"$work/results"
    kill $pid; wait $pid 2>/dev/null || true; pid=""
  done
  rm -f "$picture"
  awk -v mp="$mp" '$1 == mp' "$work/results" | sort -k2 -n | awk -v mp="$mp" -v n="$rounds" '
    { s[NR] = $2; p[NR] = $3; c[NR] = $5 }
    END { m = int((n + 1) / 2); printf "| %s MP PNG | %s | %s | %s |\n", mp, s[m], p[m], c[m] }'
done
