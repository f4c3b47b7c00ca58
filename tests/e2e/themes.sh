#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Starts the built program in GTK's light, dark and high-contrast themes, takes a screenshot of
# the window in each (THEME_DIR/theme-NAME.png; the docs show them) and checks that the theme was
# applied and that captions stand out from what is behind them.
# Usage: themes.sh BUILD_DIR [THEME_DIR]
set -euo pipefail
here=$(dirname "$0")
. "$here/lib.sh"
on_own_display "$0" "$@"
build=$(cd "$1" && pwd)
out=${2:-$build}
WORK=$(mktemp -d)
trap 'stop_program; rm -rf "$WORK"' EXIT
export GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1

# The spread of lightness (0-255) within a rectangle of the window: text on a face spreads wide.
spread() { # screenshot x y width height
  convert "$1" -crop "$4x$5+$2+$3" -colorspace Gray -format "%[fx:round(255*(maxima-minima))]" info:
}
lightness() { # screenshot x y
  convert "$1" -crop "1x1+$2+$3" -colorspace Gray -format "%[fx:round(255*mean)]" info:
}

for theme in Adwaita Adwaita:dark HighContrast HighContrastInverse; do
  GTK_THEME=$theme start_program "$build/korvantile"
  eval "$(xdotool getwindowgeometry --shell "$WID")"
  import -window root "$WORK/screen.png"
  shot="$out/theme-${theme/:/-}.png"
  convert "$WORK/screen.png" -crop "1000x600+$X+$Y" +repage "$shot"
  stop_program
  background=$(lightness "$shot" 400 300)
  case $theme in
    *dark | *Inverse) [ "$background" -lt 100 ] || fail "$theme: the window is not dark ($background)" ;;
    *) [ "$background" -gt 200 ] || fail "$theme: the window is not light ($background)" ;;
  esac
  # Each caption against its button face, the group's title and a radio's caption.
  for area in "845 225 100 20 Open .PNG" "845 491 100 20 Save as .JPG" "800 343 120 14 JPG Image Quality" \
    "840 390 80 15 QualityHigh"; do
    read -r x y w h label <<<"$area"
    contrast=$(spread "$shot" "$x" "$y" "$w" "$h")
    [ "$contrast" -ge 120 ] || fail "$theme: \"$label\" is hard to read (lightness spread $contrast)"
  done
done
echo "1 passed, 0 failed"
