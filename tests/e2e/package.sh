#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the Debian packages (tools/build-deb, lintian included): korvantile-convert, the engine
# and the command line, which must not need GTK, and korvantile, the window, which depends on it.
# Installs the command-line package alone first and converts with it, then the window's, starts
# the installed program from its launcher on a display of its own, then purges both and checks
# that none of their files is left. Needs root or sudo; it changes the machine's installed
# packages.
# Usage: package.sh [DEB_FOLDER]   (the packages built already; default: build them)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
on_own_display "$0" "$@"
private_session
trap 'stop_program; rm -rf "$WORK"' EXIT
sudo=""; [ "$(id -u)" -ne 0 ] && sudo=sudo

if [ -n "${1:-}" ]; then
  cp "$1"/korvantile_*_amd64.deb "$1"/korvantile-convert_*_amd64.deb "$WORK/"
else
  "$here/../../tools/build-deb" "$WORK" >/dev/null || fail "the packages were not built"
fi
window_deb=$(ls "$WORK"/korvantile_*_amd64.deb) && convert_deb=$(ls "$WORK"/korvantile-convert_*_amd64.deb) ||
  fail "both packages were not built"
# The command line needs no toolkit and nothing of X11: neither it nor anything it depends on is
# GTK, Cairo, X11 or the fonts.
depends=$(dpkg-deb -f "$convert_deb" Depends)
grep -q 'libgtk\|libgdk\|libcairo\|libx11\|libxcb\|libfontconfig\|libfreetype' <<<"$depends" &&
  fail "korvantile-convert depends on the toolkit or X11: $depends"
dpkg-deb -f "$window_deb" Depends | grep -q "korvantile-convert (= " || fail "korvantile does not depend on korvantile-convert"
# The completion it ships works only with bash-completion, which a server may lack.
dpkg-deb -f "$convert_deb" Suggests | grep -qw bash-completion || fail "korvantile-convert does not suggest bash-completion"
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "$convert_deb" >"$WORK/install.log" 2>&1 ||
  fail "apt-get could not install korvantile-convert: $(tail -n 5 "$WORK/install.log")"
# What that brought in: no GTK (on a machine that has GTK installed already, for the tests, this
# is checked by its dependencies above; here, that no GTK library is among its files' needs).
for binary in /usr/lib/korvantile/korvantile-convert "/usr/lib/korvantile/Korvantile Libs/libkorvantile-engine.so"; do
  ! ldd "$binary" | grep -c 'libgtk\|libgdk\|libcairo\|libX11\|libxcb\|libfontconfig\|libfreetype' >/dev/null ||
    fail "$binary loads the toolkit or X11: $(ldd "$binary" | grep 'libgtk\|libgdk\|libcairo\|libX11\|libxcb\|libfontconfig\|libfreetype')"
done
convert -size 64x48 gradient:red-blue "$WORK/alone.png"
korvantile-convert "$WORK/alone.png" "$WORK/alone.jpg" || fail "korvantile-convert alone failed"
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "$window_deb" >"$WORK/install.log" 2>&1 ||
  fail "apt-get could not install korvantile: $(tail -n 5 "$WORK/install.log")"
{ dpkg -L korvantile; dpkg -L korvantile-convert; } >"$WORK/files"
for f in /usr/bin/korvantile /usr/bin/korvantile-convert /usr/lib/korvantile/korvantile \
  "/usr/lib/korvantile/Korvantile Libs/libkorvantile-framework.so" "/usr/lib/korvantile/Korvantile Libs/libkorvantile-paint.so" \
  "/usr/lib/korvantile/Korvantile Libs/libkorvantile-metadata.so" \
  "/usr/lib/korvantile/Korvantile Libs/libkorvantile-engine.so" "/usr/lib/korvantile/resources/jpg-icon (1).png" \
  /usr/share/applications/org.korvantile.Korvantile.desktop /usr/share/metainfo/org.korvantile.Korvantile.metainfo.xml \
  /usr/share/icons/hicolor/scalable/apps/org.korvantile.Korvantile.svg /usr/share/man/man1/korvantile-convert.1.gz \
  /usr/share/bash-completion/completions/korvantile-convert \
  /usr/share/locale/de/LC_MESSAGES/korvantile.mo /usr/share/locale/fr/LC_MESSAGES/korvantile.mo; do
  grep -qxF "$f" "$WORK/files" || fail "the packages have no $f"
done
dpkg -L korvantile-convert | grep -q 'libkorvantile-framework\|libkorvantile-paint\|/usr/bin/korvantile$\|applications' &&
  fail "korvantile-convert holds the window's files"

# Started from its launcher, as a desktop's menu starts it.
gtk-launch org.korvantile.Korvantile >"$WORK/launch" 2>&1 || fail "gtk-launch could not start it: $(cat "$WORK/launch")"
WID=$(timeout $WINDOW_WAIT xdotool search --all --sync --onlyvisible --name '^Korvantile$' | head -n1) || fail "no window from the launcher"
PID=$(xdotool getwindowpid "$WID")
[ "$(readlink -f "/proc/$PID/exe")" = /usr/lib/korvantile/korvantile ] || fail "the launcher started another program"
sleep 0.5
import -window root "$WORK/screen.png"
eval "$(xdotool getwindowgeometry --shell "$WID")"
near "$(pixel "$WORK/screen.png" $((X + 853)) $((Y + 115)))" 216BC7 40 || fail "the installed program shows no logo"
stop_program

convert -size 64x48 gradient:red-blue "$WORK/picture.png"
korvantile-convert -q 50 "$WORK/picture.png" "$WORK/picture.jpg" || fail "the installed korvantile-convert failed"
[ "$(identify -format '%m %wx%h %Q' "$WORK/picture.jpg")" = "JPEG 64x48 50" ] || fail "the installed korvantile-convert wrote a wrong JPEG"
# It finds the module that writes metadata where it is installed.
exiftool -q -q -overwrite_original -EXIF:Make=Canon -XMP-dc:Title=Tower "$WORK/picture.png"
korvantile-convert -f "$WORK/picture.png" "$WORK/picture.jpg" || fail "the installed korvantile-convert failed on metadata"
[ "$(exiftool -s3 -Make -Title "$WORK/picture.jpg" | tr '\n' ' ')" = "Canon Tower " ] ||
  fail "the installed korvantile-convert lost the metadata: $(exiftool -s -G1 "$WORK/picture.jpg")"
# It finds its catalogues where they are installed.
mkdir "$WORK/locales" && localedef -i de_DE -f UTF-8 "$WORK/locales/de_DE.UTF-8" 2>/dev/null
LOCPATH="$WORK/locales" LANG=de_DE.UTF-8 korvantile-convert "$WORK/missing.png" "$WORK/out.jpg" 2>"$WORK/err" || true
grep -qF "„$WORK/missing.png“ konnte nicht geöffnet werden." "$WORK/err" || fail "the installed program is not German: $(cat "$WORK/err")"

DEBIAN_FRONTEND=noninteractive $sudo apt-get purge -y -qq korvantile korvantile-convert >"$WORK/purge.log" 2>&1 ||
  fail "apt-get could not purge them"
while IFS= read -r f; do
  [ -d "$f" ] && [ ! -L "$f" ] && continue # folders it shares with other packages
  [ ! -e "$f" ] && [ ! -L "$f" ] || fail "$f is left after the purge"
done <"$WORK/files"
[ ! -e /usr/lib/korvantile ] || fail "/usr/lib/korvantile is left after the purge"
echo "1 passed, 0 failed"
