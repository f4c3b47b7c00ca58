#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# korvantile-convert in a control group with a memory limit, as in a container or a systemd
# service: a picture that could not fit is refused from its header, with the reason, rather than
# started and killed by the kernel; a picture that fits converts. Needs root and a memory
# controller in which a group can be made (cgroup v2's, or v1's); skipped (77) where there is none.
# Usage: cgroup.sh BUILD_DIR
set -euo pipefail
here=$(dirname "$0")
. "$here/lib.sh"
tool="$(cd "$1" && pwd)/korvantile-convert"
WORK=$(mktemp -d)
group=
cleanup() {
  [ -n "$group" ] && rmdir "$group" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
[ "$(id -u)" -eq 0 ] || skip "making a control group needs root"
# The process's own memory group: v1's line names the controller, v2's is "0::".
own=$(awk -F: '$2 ~ /(^|,)memory(,|$)/ { print $3; exit }' /proc/self/cgroup)
if [ -n "$own" ] && [ -d /sys/fs/cgroup/memory ]; then
  group=/sys/fs/cgroup/memory$own/korvantile-test-$$ limit_file=memory.limit_in_bytes
else
  own=$(awk -F: '$1 == 0 { print $3; exit }' /proc/self/cgroup)
  group=/sys/fs/cgroup$own/korvantile-test-$$ limit_file=memory.max
fi
mkdir "$group" 2>/dev/null || { group=; skip "no control group can be made under $own"; }
echo $((100 << 20)) >"$group/$limit_file" 2>/dev/null || skip "its memory limit cannot be set"
in_group() { sh -c 'echo $$ >"$1/cgroup.procs" && shift && exec "$@"' sh "$group" "$@"; }
in_group true 2>/dev/null || skip "no process can be moved into it"
cd "$WORK"

# 6000 × 5000 pixels to be turned a quarter, so decoded whole: 120 MB, more than the group has.
convert -size 6000x5000 xc:gray -orient RightTop -compress lzw tall.tiff
convert -size 2000x1500 xc:gray -compress lzw small.tiff
set +e
in_group "$tool" tall.tiff tall.jpg 2>err
status=$?
set -e
[ $status -eq 1 ] || fail "the picture too large for the group's memory gave exit status $status: $(cat err)"
grep -q "^korvantile-convert: Could not open “tall.tiff”. The picture is 6000 × 5000 pixels, more than this computer can hold (at most [0-9]* megapixels)\.$" err ||
  fail "the refusal says: $(cat err)"
[ ! -e tall.jpg ] || fail "a JPEG was written"
in_group "$tool" small.tiff small.jpg 2>err || fail "a picture that fits did not convert: $(cat err)"
echo "1 passed, 0 failed"
