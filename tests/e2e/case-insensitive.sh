#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# korvantile-convert onto a file system that ignores case and keeps whole seconds: an exFAT
# image, as USB sticks and SD cards have, mounted through FUSE (Debian's exfatprogs and
# exfat-fuse). Two inputs whose JPEGs would be one file there are both refused, naming each
# other, at one job and at several; a finished tree is not made again when run again; the
# temporary file of a killed run is removed by the next, a user's file named alike is not. Needs root
# (a loop device and a mount); skipped (77) where neither can be had.
# Usage: case-insensitive.sh BUILD_DIR
set -euo pipefail
here=$(dirname "$0")
. "$here/lib.sh"
tool="$(cd "$1" && pwd)/korvantile-convert"
WORK=$(mktemp -d)
device=
cleanup() {
  mountpoint -q "$WORK/stick" && umount "$WORK/stick"
  [ -n "$device" ] && losetup -d "$device"
  rm -rf "$WORK"
}
trap cleanup EXIT
[ "$(id -u)" -eq 0 ] || skip "mounting an exFAT image needs root"
cd "$WORK"
truncate -s 64M stick.img
mkfs.exfat stick.img >/dev/null || fail "mkfs.exfat could not make the image"
device=$(losetup -f --show stick.img 2>/dev/null) || skip "no loop device can be had here"
mkdir stick
mount.exfat-fuse "$device" stick >mount.log 2>&1 || skip "the exFAT image cannot be mounted here: $(cat mount.log)"
touch stick/probe && [ -e stick/PROBE ] && rm stick/probe || fail "the exFAT image does not ignore case"

convert -size 64x48 gradient:orange-navy a.png
convert -size 64x48 gradient:red-green A.png
for jobs in 1 4; do
  mkdir "stick/out-$jobs"
  set +e
  "$tool" -j "$jobs" --summary -o "stick/out-$jobs" a.png A.png >summary 2>err
  status=$?
  set -e
  [ $status -eq 1 ] || fail "-j $jobs: a.png and A.png onto exFAT gave exit status $status: $(cat err)"
  [ -z "$(ls "stick/out-$jobs")" ] || fail "-j $jobs: one JPEG was written over the other: $(ls "stick/out-$jobs")"
  grep -q '^converted=0 skipped=0 failed=2 ' summary || fail "-j $jobs: the summary says $(cat summary)"
  for pair in "a.png|A.png" "A.png|a.png"; do
    grep -qxF "korvantile-convert: Could not save “stick/out-$jobs/${pair:0:1}.jpg”. Several inputs would be saved under this name: “${pair%|*}”, and also “${pair#*|}”." err ||
      fail "-j $jobs: no line for ${pair%|*} naming ${pair#*|}: $(cat err)"
  done
done

# A resumed run: a JPEG made in the second its source was saved has, kept to the second, an
# earlier time than the source's nanoseconds; it is done all the same.
mkdir -p tree/1921 tree/1922
for name in 1921/a 1921/b 1922/c; do
  convert -size 64x48 gradient:white-black "tree/$name.png"
  touch -d "@$(date +%s).999999999" "tree/$name.png"
done
"$tool" --summary -o stick/tree -r tree >summary 2>err || fail "the tree was not converted onto exFAT: $(cat err)"
grep -q '^converted=3 ' summary || fail "the first run says $(cat summary)"
"$tool" --summary -o stick/tree -r tree >summary 2>err || fail "the tree's second run failed: $(cat err)"
grep -q '^converted=0 skipped=3 ' summary || fail "the second run made the JPEGs again: $(cat summary)"
# A source changed after its JPEG was made is made again.
touch -d "@$(( $(date +%s) + 5 ))" tree/1922/c.png
"$tool" --summary -o stick/tree -r tree >summary 2>err || fail "the tree's third run failed: $(cat err)"
grep -q '^converted=1 skipped=2 ' summary || fail "a changed source was not made again: $(cat summary)"
# No nameless files there: a run killed while it saves (here by the file size limit's signal, as
# it writes) leaves its named temporary file, which the next run removes; a user's file named
# alike stays.
convert -size 2000x1500 xc:gray +noise Random big.png
mkdir stick/big
printf 'mine' >stick/big/.big.jpg.korvantile-backup
set +e
(ulimit -f 256 && exec "$tool" -o stick/big big.png) 2>/dev/null
status=$?
set -e
[ $status -eq $((128 + $(kill -l XFSZ))) ] || fail "the run under a file size limit was not killed as it wrote: status $status"
left=$(find stick/big -name '.big.jpg.korvantile-?????????')
[ -n "$left" ] || fail "the killed run left no temporary file to clean up: $(ls -A stick/big)"
"$tool" --summary -o stick/big big.png >summary 2>err || fail "the run after the killed one failed: $(cat err)"
[ "$(ls -A stick/big | tr '\n' ' ')" = ".big.jpg.korvantile-backup big.jpg " ] ||
  fail "after the killed run the folder holds $(ls -A stick/big)"
echo "1 passed, 0 failed"
