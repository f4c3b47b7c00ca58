#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Starts the built program with the accessibility bridge on, on a display and a session bus of
# its own, and reads and works it over AT-SPI and the keyboard as a person with a screen reader
# does (accessibility.py). Usage: accessibility.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
on_own_display "$0" "$@"
if [ -z "${KORVANTILE_E2E_BUS:-}" ]; then
  export KORVANTILE_E2E_BUS=1
  exec dbus-run-session -- "$0" "$@"
fi
build=$(cd "$1" && pwd)
WORK=$(mktemp -d)
launcher=
for candidate in /usr/libexec/at-spi-bus-launcher /usr/lib/at-spi2-core/at-spi-bus-launcher; do
  [ -x "$candidate" ] && launcher=$candidate && break
done
[ -n "$launcher" ] || fail "at-spi2-core is not installed"
"$launcher" --launch-immediately 2>/dev/null &
bus=$!
trap 'stop_program; kill $bus 2>/dev/null; rm -rf "$WORK"' EXIT
sleep 0.5
unset NO_AT_BRIDGE
export GSETTINGS_BACKEND=memory GTK_THEME=Adwaita
start_program "$build/korvantile"
KORVANTILE_PID=$PID KORVANTILE_WID=$WID /usr/bin/python3 "$here/accessibility.py"
echo "1 passed, 0 failed"
