#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Start-up time to the first drawn frame: from starting the program until its window is on the
# screen with the logo drawn. Prints each run and the median.
# Usage: bench/startup.sh [BUILD_DIR] [RUNS]   (runs on a display of its own)
set -euo pipefail
if [ -z "${KORVANTILE_BENCH_DISPLAY:-}" ]; then
  export KORVANTILE_BENCH_DISPLAY=1
  exec xvfb-run -a -s "-screen 0 1280x800x24 -noreset" "$0" "$@"
fi
build=$(cd "${1:-build}" && pwd)
runs=${2:-9}
times=()
for _ in $(seq "$runs"); do
  start=$(date +%s%N)
  "$build/korvantile" 2>/dev/null &
  pid=$!
  # The logo's blue band at the top right of the centred window means the first frame is drawn.
  until convert x:root -crop 1x1+993+215 -depth 8 txt:- 2>/dev/null | grep -q '#216BC7'; do sleep 0.005; done
  end=$(date +%s%N)
  kill $pid; wait $pid 2>/dev/null || true
  times+=($(( (end - start) / 1000000 )))
  echo "run: ${times[-1]} ms"
  sleep 0.3
done
printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {print "median:", a[int((NR+1)/2)], "ms"}'
