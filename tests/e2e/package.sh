#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the Debian package (tools/build-deb, lintian included), installs it with apt-get, starts
# the installed program from its launcher on a display of its own, converts a picture with the
# installed korvantile-convert, then purges the package and checks that none of its files is
# left. Needs root or sudo; it changes the machine's installed packages.
# Usage: package.sh [DEB]   (a package built already; default: build one)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
on_own_display "$0" "$@"
private_session
trap 'stop_program; rm -rf "$WORK"' EXIT
sudo=""; [ "$(id -u)" -ne 0 ] && sudo=sudo

deb=${1:-$("$here/../../tools/build-deb" "$WORK" | tail -n1)}
[ -f "$deb" ] || fail "no package was built"
cp "$deb" "$WORK/" && deb="$WORK/$(basename "$deb")"
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "$deb" >"$WORK/install.log" 2>&1 ||
  fail "apt-get could not install it: $(tail -n 5 "$WORK/install.log")"
dpkg -L korvantile >"$WORK/files"
for f in /usr/bin/korvantile /usr/bin/korvantile-convert /usr/lib/korvantile/korvantile \
  "/usr/lib/korvantile/Korvantile Libs/libkorvantile-framework.so" "/usr/lib/korvantile/Korvantile Libs/libkorvantile-metadata.so" \
  "/usr/lib/korvantile/resources/jpg-icon (1).png" \
  /usr/share/applications/org.korvantile.Korvantile.desktop /usr/share/metainfo/org.korvantile.Korvantile.metainfo.xml \
  /usr/share/icons/hicolor/scalable/apps/org.korvantile.Korvantile.svg /usr/share/man/man1/korvantile-convert.1.gz \
  /usr/share/bash-completion/completions/korvantile-convert \
  /usr/share/locale/de/LC_MESSAGES/korvantile.mo /usr/share/locale/fr/LC_MESSAGES/korvantile.mo; do
  grep -qxF "$f" "$WORK/files" || fail "the package has no $f"
done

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
grep -qF "„missing.png“ konnte nicht geöffnet werden." "$WORK/err" || fail "the installed program is not German: $(cat "$WORK/err")"

DEBIAN_FRONTEND=noninteractive $sudo apt-get purge -y -qq korvantile >"$WORK/purge.log" 2>&1 || fail "apt-get could not purge it"
while IFS= read -r f; do
  [ -d "$f" ] && [ ! -L "$f" ] && continue # folders it shares with other packages
  [ ! -e "$f" ] && [ ! -L "$f" ] || fail "$f is left after the purge"
done <"$WORK/files"
[ ! -e /usr/lib/korvantile ] || fail "/usr/lib/korvantile is left after the purge"
echo "1 passed, 0 failed"
