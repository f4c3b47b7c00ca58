#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# README's two commands on a Debian 12 as a newcomer has it: a root made fresh with mmdebstrap
# (the required and important packages: no make, no git, no sudo), from the Debian archive as this
# machine's apt reaches it (its own sources and its Acquire settings, such as a proxy), with the
# checkout copied in as `git archive` makes it (uncommitted changes to tracked files included).
# There, as root in /root/korvantile: `./run` must install, build and start the window, seen to
# map on a virtual display of this machine's; then `./test` must install the test tools, build and
# pass every test; then tools/build-deb must build the Debian packages from that plain source tree,
# and they must install, run and purge (tests/e2e/package.sh). Any error fails this. Needs root
# (mmdebstrap, chroot, mount).
# Usage: fresh-root.sh [SOURCE_DIR]      (KEEP_ROOT=1 keeps the root and prints where it is)
set -euo pipefail
source_dir=$(cd "${1:-$(dirname "$0")/..}" && pwd)
[ "$(id -u)" -eq 0 ] || { echo "fresh-root: needs root (it makes a Debian root and runs in it)" >&2; exit 2; }
export DEBIAN_FRONTEND=noninteractive
for tool in mmdebstrap:mmdebstrap Xvfb:xvfb xdotool:xdotool; do
  command -v "${tool%%:*}" >/dev/null || apt-get install -y -qq --no-install-recommends "${tool#*:}" >/dev/null
done

WORK=$(mktemp -d "${TMPDIR:-/var/tmp}/korvantile-fresh-root.XXXXXX")
root=$WORK/root
xvfb=
cleanup() {
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null || true
  # The mounts live in namespaces that end with their commands; never remove through one.
  if grep -qF " $root/" /proc/self/mountinfo; then
    echo "fresh-root: $root still has mounts; left in place" >&2
  elif [ -n "${KEEP_ROOT:-}" ]; then
    echo "fresh-root: the root is kept in $root" >&2
  else
    rm -rf --one-file-system "$WORK"
  fi
}
trap cleanup EXIT
fail() {
  echo "FAIL: $1" >&2
  [ -f "${2:-}" ] && tail -n 40 "$2" >&2
  exit 1
}
seconds() { echo $(( $(date +%s) - $1 )); }

# Debian's sources as this machine lists them, and the settings apt reaches them with.
sources=()
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] && grep -qE '^[^#]*(bookworm|stable)' "$f" && sources+=("$f")
done
[ ${#sources[@]} -gt 0 ] || fail "this machine's apt lists no Debian 12 source"
apt-config dump | grep -E '^Acquire::(Check-Valid-Until|Check-Date|[a-z]+::Proxy)' >"$WORK/acquire.conf" || true

start=$(date +%s)
mmdebstrap --quiet --aptopt="$WORK/acquire.conf" bookworm "$root" "${sources[@]}" >"$WORK/mmdebstrap.log" 2>&1 ||
  fail "mmdebstrap could not make the root" "$WORK/mmdebstrap.log"
echo "fresh-root: a Debian 12 root of $(chroot "$root" dpkg-query -W | wc -l) packages in $(seconds "$start") s"
for absent in make git sudo; do
  chroot "$root" sh -c "command -v $absent" >/dev/null && fail "the new root already has $absent: it is not a newcomer's"
done

mkdir "$root/root/korvantile"
commit=$(git -C "$source_dir" stash create 2>/dev/null || true)
git -C "$source_dir" archive --format=tar "${commit:-HEAD}" | tar -x -C "$root/root/korvantile"

# A command in the root as a newcomer's shell has it: /proc, /sys and /dev mounted in a mount
# namespace of the command's own, and a bare environment.
in_root() { # command line
  unshare --mount --propagation private --fork --kill-child sh -c '
    mount -t proc proc "$1/proc" && mount --rbind /sys "$1/sys" && mount --rbind /dev "$1/dev" &&
    exec chroot "$1" env -i HOME=/root TERM=dumb PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
      bash -c "cd /root/korvantile && $2"' sh "$root" "$1"
}

# The window goes to a display of this machine's: the root shares its abstract X sockets.
display=
for n in $(seq 420 499); do
  [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] || { display=:$n; break; }
done
[ -n "$display" ] || fail "no free display number"
Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp -noreset >"$WORK/xvfb.log" 2>&1 &
xvfb=$!

start=$(date +%s)
in_root "DISPLAY=$display ./run" >"$WORK/run.log" 2>&1 &
run=$!
wid=
while [ -z "$wid" ]; do
  kill -0 "$run" 2>/dev/null || { wait "$run" && status=0 || status=$?; fail "./run ended (status $status) with no window" "$WORK/run.log"; }
  [ "$(seconds "$start")" -lt 1800 ] || fail "./run showed no window in 30 minutes" "$WORK/run.log"
  sleep 2
  wid=$(DISPLAY=$display xdotool search --onlyvisible --name '^Korvantile$' 2>/dev/null | head -n1) || true
done
pid=$(DISPLAY=$display xdotool getwindowpid "$wid")
[ "$(readlink "/proc/$pid/root")" = "$root" ] || fail "the window is not the new root's program"
eval "$(DISPLAY=$display xdotool getwindowgeometry --shell "$wid")"
[ "$WIDTH" = 1000 ] && [ "$HEIGHT" = 600 ] || fail "the window is ${WIDTH}x${HEIGHT}, not 1000x600"
echo "fresh-root: ./run installed $(grep -o '^Installing: .*' "$WORK/run.log" | wc -w | awk '{print $1 - 1}') packages" \
     "(with what they depend on: $(chroot "$root" dpkg-query -W | wc -l) in the root), built and showed the window in $(seconds "$start") s"
kill "$pid"
wait "$run" || true

start=$(date +%s)
in_root ./test >"$WORK/test.log" 2>&1 || fail "./test failed in the new root" "$WORK/test.log"
grep -q '^100% tests passed' "$WORK/test.log" || fail "./test did not pass every test" "$WORK/test.log"
echo "fresh-root: ./test installed, built and passed every test in $(seconds "$start") s:" \
     "$(grep -o '^100% tests passed.*' "$WORK/test.log")"

# The Debian packages, from this plain source tree (no .git, no git), with what tools/build-deb
# installs itself: built, installed, started from the launcher and purged.
start=$(date +%s)
in_root tests/e2e/package.sh >"$WORK/package.log" 2>&1 || fail "the packages failed in the new root" "$WORK/package.log"
echo "fresh-root: tools/build-deb built both packages, and they installed, ran and purged, in $(seconds "$start") s"
echo "1 passed, 0 failed"
