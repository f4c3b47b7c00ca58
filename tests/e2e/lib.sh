# SPDX-License-Identifier: GPL-3.0-or-later
# Helpers for the end-to-end tests: each test runs the built program on a display of its own.

# Runs the calling script again on a new virtual display, unless it already has one of its own.
# The display never resets: an X server resets when its last client leaves, and a program started
# just then (by the launcher, which leaves at once) finds no display to open.
on_own_display() { # "$0" "$@"
  if [ -z "${KORVANTILE_E2E_DISPLAY:-}" ]; then
    export KORVANTILE_E2E_DISPLAY=1
    exec xvfb-run -a -s "-screen 0 1280x800x24 -noreset" "$@"
  fi
}

fail() {
  echo "FAIL: $*" >&2
  [ -n "${DISPLAY:-}" ] && import -window root "${TMPDIR:-/tmp}/korvantile-e2e-failure.png" 2>/dev/null && echo "screen: ${TMPDIR:-/tmp}/korvantile-e2e-failure.png" >&2
  exit 1
}

# The test cannot run here (CTest counts exit status 77 as skipped): says why.
skip() {
  echo "$(basename "$0" .sh): skipped: $*"
  exit 77
}

# The colour of one screen pixel as RRGGBB.
pixel() { # screenshot x y
  convert "$1" -crop "1x1+$2+$3" -depth 8 txt:- | grep -o '#[0-9A-F]\{6\}' | head -n1 | tr -d '#'
}

# Whether two RRGGBB colours are within a tolerance on every channel.
near() { # colour expected tolerance
  local a=$1 b=$2 t=$3 i
  for i in 0 2 4; do
    local d=$(( 16#${a:$i:2} - 16#${b:$i:2} ))
    [ ${d#-} -le "$t" ] || return 1
  done
}

# How long a window or dialog may take to appear: a second alone, but far longer on a two-core machine
# running the other tests (a CI run once missed ten seconds).
WINDOW_WAIT=30

# Starts the program and waits for its window; sets PID and WID. In a sanitizer build, without
# the leak check at its end: GTK's file chooser, typed into as quickly as these tests type, now and
# then passes a key to a widget not yet realized (a Gtk-CRITICAL) and leaks a few bytes of its
# own, which LeakSanitizer cannot trace past GLib (built without frame pointers) to suppress them
# alone. The program's own leaks are the window tests' to find, which build the same window
# under LeakSanitizer with the dialogs scripted.
start_program() { # executable [argument...]
  local asan=${ASAN_OPTIONS:-}
  ldd "$1" | grep -c libasan >/dev/null && asan="${asan:+$asan:}detect_leaks=0"
  ASAN_OPTIONS=$asan "$@" >"$WORK/stdout" 2>"$WORK/stderr" &
  PID=$!
  WID=$(timeout $WINDOW_WAIT xdotool search --all --sync --onlyvisible --pid "$PID" --name '^Korvantile$' | head -n1) ||
    fail "no Korvantile window appeared: $(cat "$WORK/stderr")"
  sleep 0.5
}

stop_program() {
  kill "$PID" 2>/dev/null || true
  wait "$PID" 2>/dev/null || true
}

# The window's top-left corner on the screen: sets WX and WY.
window_origin() {
  eval "$(xdotool getwindowgeometry --shell "$WID")"
  WX=$X WY=$Y
}

# A new work folder with a home and a runtime folder of its own for the program: sets WORK.
private_session() {
  WORK=$(mktemp -d)
  export HOME=$WORK/home XDG_RUNTIME_DIR=$WORK/runtime GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1
  mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
}
