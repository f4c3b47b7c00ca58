#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Opens a BMP, a PNG and a TIFF picture through the real GTK file chooser, typing each path as a
# person would, checks that the picture fills the window as it should; then saves it at each
# quality through the real save dialog and checks each file's JPEG quality.
# Usage: open-save.sh BUILD_DIR [compositing]   ("compositing" runs xcompmgr on the display)
set -euo pipefail
here=$(dirname "$0")
. "$here/lib.sh"
on_own_display "$0" "$@"
build=$(cd "$1" && pwd)
private_session
compositor=""
if [ "${2:-}" = compositing ]; then
  xcompmgr & compositor=$!
  sleep 0.3
fi
trap 'stop_program; [ -n "$compositor" ] && kill $compositor; rm -rf "$WORK"' EXIT

# A 400 x 300 picture, red at the left and blue at the right, scaled twice to fill 800 x 600.
convert -size 300x400 gradient:red-blue -rotate -90 "$WORK/picture.png"
convert "$WORK/picture.png" -type TrueColor BMP3:"$WORK/picture.bmp"
convert "$WORK/picture.png" -compress lzw "$WORK/picture.tiff"

start_program "$build/korvantile"
window_origin

click() { # x y, in the window
  xdotool mousemove --sync $((WX + $1)) $((WY + $2)) click 1
}

# Waits for a dialog of the program with this title, focuses it; sets DIALOG.
wait_dialog() { # title
  DIALOG=$(timeout $WINDOW_WAIT xdotool search --all --sync --onlyvisible --pid "$PID" --name "^$1\$" | head -n1) ||
    fail "the $1 dialog did not appear"
  xdotool windowfocus --sync "$DIALOG" 2>/dev/null || true
  sleep 0.4
}

wait_gone() { # window; as long as a window may take to appear (lib.sh)
  for _ in $(seq $((WINDOW_WAIT * 10))); do
    xdotool getwindowname "$1" >/dev/null 2>&1 || return 0
    xdotool search --all --onlyvisible --pid "$PID" --name "^(Open|Save)\$" >/dev/null 2>&1 || return 0
    sleep 0.1
  done
  fail "a dialog did not close"
}

# Opens the file through the button at (x, y): Ctrl+L, the path, Enter.
open_through() { # x y path
  click "$1" "$2"
  wait_dialog Open
  xdotool key --window "$DIALOG" ctrl+l
  sleep 0.2
  xdotool type --window "$DIALOG" --delay 5 "$3"
  sleep 0.2
  xdotool key --window "$DIALOG" Return
  wait_gone "$DIALOG"
  sleep 0.6
}

for kind in "BMP 189 bmp" "PNG 235 png" "TIFF 281 tiff"; do
  set -- $kind
  # Blank the picture area first by opening a different picture would hide a failed open; each
  # format is a different file, and the checks below need its pixels drawn.
  open_through 896 "$2" "$WORK/picture.$3"
  import -window root "$WORK/screen.png"
  left=$(pixel "$WORK/screen.png" $((WX + 10)) $((WY + 300)))
  right=$(pixel "$WORK/screen.png" $((WX + 790)) $((WY + 300)))
  outside=$(pixel "$WORK/screen.png" $((WX + 806)) $((WY + 590)))
  near "$left" FF0000 40 || fail "$1: the left of the picture is not red (#$left)"
  near "$right" 0000FF 40 || fail "$1: the right of the picture, scaled to 800 wide, is not blue (#$right)"
  near "$outside" F6F5F4 12 || fail "$1: the picture is drawn beyond 800 x 600 (#$outside)"
done
[ -n "${SCREENSHOT_COPY:-}" ] && convert "$WORK/screen.png" -crop "1000x600+$WX+$WY" +repage "$SCREENSHOT_COPY"

for row in "373 100" "398 80" "422 50" "448 25"; do
  set -- $row
  click 829 "$1"
  click 896 501
  wait_dialog Save
  # The name field holds "untitled.jpg", selected: typing replaces it.
  xdotool key --window "$DIALOG" ctrl+a
  xdotool type --window "$DIALOG" --delay 5 "$WORK/saved-$2.jpg"
  xdotool key --window "$DIALOG" Return
  wait_gone "$DIALOG"
  for _ in $(seq 50); do [ -s "$WORK/saved-$2.jpg" ] && break; sleep 0.1; done
  [ -s "$WORK/saved-$2.jpg" ] || fail "saving at quality $2 wrote no file"
  quality=$(identify -format '%Q' "$WORK/saved-$2.jpg")
  [ "$quality" = "$2" ] || fail "the file saved with quality $2 has quality $quality"
  size=$(identify -format '%wx%h' "$WORK/saved-$2.jpg")
  [ "$size" = 400x300 ] || fail "the saved picture is $size, not 400x300"
done
# The program keeps nothing between runs: none of these pictures is in the user's recent files
# (GTK writes that list in the user's data folder), once the program has ended.
stop_program
recent=${XDG_DATA_HOME:-$HOME/.local/share}/recently-used.xbel
! grep -q 'picture\|saved-' "$recent" 2>/dev/null || fail "the pictures were added to the recent files: $(cat "$recent")"
echo "1 passed, 0 failed"
