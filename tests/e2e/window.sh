#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Starts the built program (and an installed copy) on a display of its own, finds its window as
# a person's tools would, takes a screenshot and checks the window and a few of its pixels.
# Usage: window.sh BUILD_DIR [SCREENSHOT_COPY]
set -euo pipefail
here=$(dirname "$0")
. "$here/lib.sh"
on_own_display "$0" "$@"
build=$(cd "$1" && pwd)
WORK=$(mktemp -d)
trap 'stop_program; rm -rf "$WORK"' EXIT

# Arguments change nothing, GTK's own options included: not the display, not the window's class.
start_program "$build/korvantile" --display=:987 --name=other --class=Other --gtk-debug=all
[ "$(xprop -id "$WID" WM_CLASS)" = 'WM_CLASS(STRING) = "korvantile", "Korvantile"' ] ||
  fail "arguments changed the window's class: $(xprop -id "$WID" WM_CLASS)"
eval "$(xdotool getwindowgeometry --shell "$WID")"
[ "$WIDTH" = 1000 ] && [ "$HEIGHT" = 600 ] || fail "the window is ${WIDTH}x${HEIGHT}, not 1000x600"
# Centred on the 1280 x 800 screen.
[ "$X" = 140 ] && [ "$Y" = 100 ] || fail "the window is at $X,$Y, not centred at 140,100"
[ "$(xdotool getwindowname "$WID")" = Korvantile ] || fail "the title is not Korvantile"

import -window root "$WORK/screen.png"
[ -n "${2:-}" ] && convert "$WORK/screen.png" -crop "1000x600+$X+$Y" +repage "$2"
# The blue band of the logo in the canvas at the top right.
band=$(pixel "$WORK/screen.png" $((X + 833 + 20)) $((Y + 20 + 95)))
near "$band" 216BC7 40 || fail "the logo is not drawn at the top right (found #$band)"
# The empty picture area shows the window's background, light in the default theme.
empty=$(pixel "$WORK/screen.png" $((X + 400)) $((Y + 300)))
near "$empty" F6F5F4 12 || fail "the picture area is not empty (found #$empty)"
# A push button's face where "Open .PNG" stands.
button=$(pixel "$WORK/screen.png" $((X + 831 + 5)) $((Y + 218 + 17)))
[ "$button" != "$empty" ] || fail "no button is drawn where Open .PNG should stand"
stop_program

# Without a display the program says so on one line and exits with a non-zero status.
set +e
env -u DISPLAY -u WAYLAND_DISPLAY "$build/korvantile" >"$WORK/out" 2>"$WORK/err"
status=$?
set -e
[ $status -ne 0 ] || fail "started without a display and exited with status 0"
[ "$(wc -l <"$WORK/err")" -eq 1 ] || fail "expected one line on standard error, got: $(cat "$WORK/err")"
grep -q "no graphical display" "$WORK/err" || fail "unclear message without a display: $(cat "$WORK/err")"

# The installed copy starts from its own folder, under any prefix, with a space in its path.
prefix="$WORK/install prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
[ -f "$prefix/lib/korvantile/Korvantile Libs/libkorvantile-framework.so" ] || fail "the framework is not installed"
[ -f "$prefix/lib/korvantile/resources/jpg-icon (1).png" ] || fail "the logo is not installed"
[ "$("$prefix/bin/korvantile-convert" --version | head -n 1)" = "korvantile-convert 1.0.0" ] || fail "korvantile-convert is not installed"
app=org.korvantile.Korvantile
for f in "share/applications/$app.desktop" "share/metainfo/$app.metainfo.xml" "share/icons/hicolor/scalable/apps/$app.svg" \
  "share/icons/hicolor/48x48/apps/$app.png" "share/icons/hicolor/256x256/apps/$app.png"; do
  [ -f "$prefix/$f" ] || fail "$f is not installed"
done
# Started from its launcher, as a desktop's menu starts it: the installed entry alone, not one the
# machine's user or an installed package has (a user's own entries come before every other).
mkdir -p "$WORK/data-home"
XDG_DATA_HOME="$WORK/data-home" XDG_DATA_DIRS="$prefix/share:/usr/share" PATH="$prefix/bin:$PATH" \
  gtk-launch "$app" >"$WORK/launch" 2>&1 || fail "gtk-launch could not start it: $(cat "$WORK/launch")"
WID=$(timeout $WINDOW_WAIT xdotool search --all --sync --onlyvisible --name '^Korvantile$' | head -n1) ||
  fail "no window from the launcher; it said: $(cat "$WORK/launch"); running: $(pgrep -a korvantile || echo nothing)"
PID=$(xdotool getwindowpid "$WID")
[ "$(readlink -f "/proc/$PID/exe")" = "$(readlink -f "$prefix/lib/korvantile/korvantile")" ] || fail "the launcher started another program"
sleep 0.5
import -window root "$WORK/installed.png"
eval "$(xdotool getwindowgeometry --shell "$WID")"
near "$(pixel "$WORK/installed.png" $((X + 853)) $((Y + 115)))" 216BC7 40 || fail "the installed copy shows no logo"
xprop -id "$WID" WM_CLASS | grep -q '"korvantile"' || fail "the window's class does not match the launcher's StartupWMClass"
stop_program

# A damaged logo is as good as none: the window starts with an empty canvas, and one line on
# standard error names the file and says why.
logo="$prefix/lib/korvantile/resources/jpg-icon (1).png"
printf 'not a picture' >"$logo"
start_program "$prefix/bin/korvantile"
window_origin
import -window root "$WORK/damaged-logo.png"
near "$(pixel "$WORK/damaged-logo.png" $((WX + 853)) $((WY + 115)))" F6F5F4 12 || fail "a damaged logo left the canvas not empty"
[ "$(cat "$WORK/stderr")" = "korvantile: Could not open “jpg-icon (1).png”. It is not a BMP, PNG or TIFF picture. The program goes on without it (in “${logo%/*}”)." ] ||
  fail "a damaged logo was reported as: $(cat "$WORK/stderr")"
stop_program

# The install is undone by the one command README gives: no file and no link is left, and the
# program's folder is gone.
[ -L "$prefix/bin/korvantile" ] && [ -L "$prefix/bin/korvantile-convert" ] || fail "the bin/ links are not installed"
cmake --build "$build" --target uninstall >"$WORK/uninstall" 2>&1 || fail "uninstall failed: $(cat "$WORK/uninstall")"
left=$(find "$prefix" -mindepth 1 \( -type f -o -type l \) -printf '%P\n')
[ -z "$left" ] || fail "uninstall left: $left"
[ ! -e "$prefix/lib/korvantile" ] || fail "uninstall left the program's folder"
echo "1 passed, 0 failed"
