#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# korvantile-convert as a script would use it: conversions and their quality, several inputs
# with a broken one, existing outputs with and without --force, and unusable arguments.
# Usage: convert.sh BUILD_DIR
set -euo pipefail
here=$(dirname "$0")
. "$here/lib.sh"
tool="$(cd "$1" && pwd)/korvantile-convert"
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"

convert -size 320x200 gradient:orange-navy -attenuate 0.2 +noise Gaussian a.png
convert a.png -type TrueColor BMP3:b.bmp
convert a.png -compress lzw c.tiff
printf 'not a picture' > broken.png

# One input, one output, at a chosen quality; the output decodes close to the input.
"$tool" -q 50 a.png one.jpg
[ "$(identify -format '%Q %wx%h' one.jpg)" = "50 320x200" ] || fail "one.jpg is $(identify -format '%Q %wx%h' one.jpg)"
psnr=$(compare -metric PSNR a.png one.jpg null: 2>&1 || true)
awk -v p="$psnr" 'BEGIN { exit !(p > 30) }' || fail "one.jpg is too far from a.png (PSNR $psnr)"
"$tool" a.png default.jpg
[ "$(identify -format '%Q' default.jpg)" = 80 ] || fail "the default quality is not 80"

# Several inputs into a folder, one of them broken: the others are converted, exit status 1.
mkdir out
set +e
"$tool" -o out a.png b.bmp broken.png c.tiff 2>err
status=$?
set -e
[ $status -eq 1 ] || fail "a broken input gave exit status $status, not 1"
for name in a b c; do
  [ "$(identify -format '%Q' out/$name.jpg)" = 80 ] || fail "out/$name.jpg was not written at quality 80"
done
[ ! -e out/broken.jpg ] || fail "a broken input left a file"
grep -qx 'korvantile-convert: Could not open “broken.png”. It is not a BMP, PNG or TIFF picture.' err || fail "unexpected message: $(cat err)"
[ "$(wc -l <err)" -eq 1 ] || fail "expected one line for the one failure, got: $(cat err)"

# Two inputs that would be saved under one name: neither is written, each says why.
mkdir same
cp b.bmp a.bmp
set +e
"$tool" -o same a.png a.bmp 2>err
status=$?
set -e
[ $status -eq 1 ] || fail "two inputs for one output gave exit status $status, not 1"
[ -z "$(ls same)" ] || fail "two inputs for one output wrote $(ls same)"
for pair in "a.png|a.bmp" "a.bmp|a.png"; do
  grep -qxF "korvantile-convert: Could not save “same/a.jpg”. Several inputs would be saved under this name: “${pair%|*}”, and also “${pair#*|}”." err ||
    fail "two inputs for one output: no line for ${pair%|*} naming ${pair#*|}: $(cat err)"
done
# Two names of one file (a hard link) are one output too: neither replaces the other's JPEG.
mkdir linked
printf 'mine' >linked/a.jpg && ln linked/a.jpg linked/b.jpg
cp a.png b.png
set +e
"$tool" --force -o linked a.png b.png 2>err
status=$?
set -e
[ $status -eq 1 ] && [ "$(cat linked/a.jpg)" = mine ] && grep -qF 'Several inputs would be saved under this name: “a.png”, and also “b.png”.' err ||
  fail "two names of one file as outputs: $status $(cat err)"
rm b.png

# PNG files written byte by byte: `png NAME WIDTH HEIGHT [PROFILE_BYTES]`, white, RGB.
png() {
  python3 - "$@" <<'PY'
import struct, sys, zlib
name, width, height = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
if len(sys.argv) > 4:
    profile = bytearray(int(sys.argv[4]))
    profile[0:4] = struct.pack(">I", len(profile))
    profile[16:20] = b"RGB "
    profile[36:40] = b"acsp"
    data += chunk(b"iCCP", b"big\0\0" + zlib.compress(bytes(profile)))
data += chunk(b"IDAT", zlib.compress((b"\0" + b"\xff" * 3 * width) * height))
open(name, "wb").write(data + chunk(b"IEND", b""))
PY
}

# A picture wider than JPEG allows is refused from its header, before it is decoded.
png wide.png 65501 2
set +e
"$tool" wide.png wide.jpg 2>err
status=$?
set -e
[ $status -eq 1 ] && [ ! -e wide.jpg ] || fail "a picture too wide for JPEG gave status $status"
grep -qx 'korvantile-convert: Could not open “wide.png”. The picture is 65501 × 2 pixels; JPEG cannot hold a picture wider or taller than 65500 pixels.' err ||
  fail "unexpected message for a picture too wide: $(cat err)"

# A damaged picture: one sentence for the user, and for a report of the fault, when asked for,
# which check found it.
head -c 200 a.png >cut.png
set +e
"$tool" cut.png cut.jpg 2>err
KORVANTILE_REASONS=1 "$tool" cut.png cut.jpg 2>reason
set -e
grep -qx 'korvantile-convert: Could not open “cut.png”. The picture is damaged or cut short.' err &&
  grep -qx 'korvantile-convert: Could not open “cut.png”. The picture is damaged or cut short. \[PNG: libpng: .*\]' reason ||
  fail "a damaged picture's line and its reason: $(cat err reason)"
rm cut.png

# A colour profile too large for JPEG is left out, and the command line says so.
png big-profile.png 2 2 17000000
"$tool" big-profile.png big-profile.jpg 2>err || fail "a picture with a profile too large for JPEG was not converted: $(cat err)"
grep -qx 'korvantile-convert: Saved “big-profile.jpg” without the colour profile of “big-profile.png”: at 17000000 bytes it is larger than a JPEG file can carry.' err ||
  fail "no word about the profile left out: $(cat err)"
[ "$(identify -format '%wx%h' big-profile.jpg)" = 2x2 ] || fail "big-profile.jpg is not a whole JPEG"

# Metadata: kept by default, left out with --strip.
cp c.tiff camera.tiff
exiftool -q -q -overwrite_original -Make=Canon -GPSLatitude=48.8583 -GPSLatitudeRef=N -XMP-dc:Title=Tower \
  -IPTC:Caption-Abstract='A caption' camera.tiff
"$tool" camera.tiff kept.jpg
"$tool" --strip camera.tiff stripped.jpg
[ "$(exiftool -s3 -Make -GPSLatitudeRef -Title -Caption-Abstract kept.jpg | tr '\n' '|')" = "Canon|North|Tower|A caption|" ] ||
  fail "kept.jpg lost metadata: $(exiftool -s -G1 kept.jpg)"
[ -z "$(exiftool -s3 -EXIF:all -XMP:all -IPTC:all stripped.jpg)" ] || fail "--strip kept metadata: $(exiftool -s -G1 stripped.jpg)"
[ "$(identify -format '%wx%h' stripped.jpg)" = 320x200 ] || fail "stripped.jpg is not a whole JPEG"
# Without the module that writes metadata, the pictures are converted without it, and the run
# says so once.
mkdir -p bare/"Korvantile Libs" unwritten
cp "$tool" bare/
cp "$(dirname "$tool")/Korvantile Libs/libkorvantile-engine.so" bare/"Korvantile Libs"/
cp camera.tiff camera2.tiff
bare/korvantile-convert -o unwritten camera.tiff camera2.tiff 2>err || fail "without the metadata module: $(cat err)"
[ "$(grep -c "^korvantile-convert: the JPEG files are saved without the pictures' metadata (EXIF, XMP and IPTC): the module that writes it, “.*libkorvantile-metadata.so”, could not be loaded: " err)" -eq 1 ] &&
  [ "$(wc -l <err)" -eq 1 ] || fail "without the metadata module the run said: $(cat err)"
[ "$(identify -format '%wx%h' unwritten/camera2.jpg)" = 320x200 ] || fail "without the metadata module nothing was converted"
# XMP too large for one JPEG segment goes on as extended XMP, which exiftool puts together again.
cp a.png long-xmp.png
exiftool -q -q -overwrite_original -XMP-dc:Description="$(head -c 90000 /dev/urandom | base64 -w0)" long-xmp.png
"$tool" long-xmp.png long-xmp.jpg 2>err || fail "a picture with a long XMP was not converted: $(cat err)"
[ ! -s err ] || fail "a long XMP was not carried: $(cat err)"
cmp <(exiftool -b -Description long-xmp.png) <(exiftool -b -Description long-xmp.jpg) || fail "the long XMP was not carried whole"
# A damaged XMP chunk is left out, and the command line says so; the picture is converted.
cp a.png damaged-xmp.png
exiftool -q -q -overwrite_original -XMP-dc:Title=Tower damaged-xmp.png
python3 -c "
import sys
data = bytearray(open('damaged-xmp.png', 'rb').read())
at = data.find(b'iTXt')
length = int.from_bytes(data[at - 4:at], 'big')
data[at + 4 + length + 3] ^= 0x5A
open('damaged-xmp.png', 'wb').write(data)"
"$tool" damaged-xmp.png damaged-xmp.jpg 2>err || fail "a picture with a damaged XMP chunk was not converted: $(cat err)"
[ "$(cat err)" = 'korvantile-convert: Saved “damaged-xmp.jpg” without the XMP metadata of “damaged-xmp.png”: it is damaged.' ] ||
  fail "a damaged XMP chunk was left out with: $(cat err)"
# XMP larger than the program reads at all is left out, and the command line says so.
python3 -c "print(\"<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>\"
  \"<rdf:Description rdf:about='' xmlns:dc='http://purl.org/dc/elements/1.1/'><dc:format>\" + 'x' * 5000000 +
  \"</dc:format></rdf:Description></rdf:RDF></x:xmpmeta>\")" >huge.xmp
cp a.png huge-xmp.png
exiftool -q -q -overwrite_original '-XMP<=huge.xmp' huge-xmp.png
"$tool" huge-xmp.png huge-xmp.jpg 2>err || fail "a picture with a huge XMP was not converted: $(cat err)"
grep -q '^korvantile-convert: Saved “huge-xmp.jpg” without the XMP metadata of “huge-xmp.png”: at [0-9]* bytes it is larger than a JPEG file can carry.$' err ||
  fail "no word about the XMP left out: $(cat err)"
[ "$(identify -format '%wx%h' huge-xmp.jpg)" = 320x200 ] || fail "huge-xmp.jpg is not a whole JPEG"

# Outputs that cannot be examined or written: one line each in plain words, exit status 1, and
# nothing replaced; never an abort.
ln -s loop1.jpg loop2.jpg && ln -s loop2.jpg loop1.jpg
touch afile
mkdir adir.jpg
mkfifo pipe.jpg
long_name=$(printf 'x%.0s' $(seq 300)).jpg
long_path=$(printf 'd/%.0s' $(seq 2100))x.jpg
while IFS='|' read -r output says; do
  set +e
  "$tool" --force a.png "$output" 2>err | cat
  status=${PIPESTATUS[0]}
  set -e
  [ "$status" -eq 1 ] || fail "output “${output:0:40}” gave exit status $status, not 1: $(cat err)"
  grep -qF "$says" err || fail "output “${output:0:40}”: expected “$says”, got: $(cat err)"
done <<EOF_CASES
$long_name|The file's name is too long.
$long_path|The file's name is too long.
loop1.jpg|The path leads round in a circle of symbolic links.
afile/x.jpg|“afile” is a file, not a folder.
adir.jpg|It is a folder, not a file.
/proc/x.jpg|The folder “/proc” does not take new files.
pipe.jpg|It is a pipe, not a file, and is left as it is.
EOF_CASES
[ -L loop1.jpg ] && [ -L loop2.jpg ] && [ -f afile ] && [ ! -s afile ] && [ -p pipe.jpg ] || fail "a refused output was changed"
# In a batch, a bad output costs only its own picture.
mkdir batch
ln -s loop batch/loop.jpg && ln -s loop.jpg batch/loop
cp a.png loop.png
set +e
"$tool" --force -o batch a.png loop.png 2>err
status=$?
set -e
[ $status -eq 1 ] && [ "$(identify -format '%wx%h' batch/a.jpg)" = 320x200 ] || fail "a bad output in a batch stopped the others ($status): $(cat err)"
grep -qx 'korvantile-convert: Could not save “batch/loop.jpg”. The path leads round in a circle of symbolic links.' err || fail "batch: $(cat err)"

# An existing output is kept unless --force is given.
printf 'old' > keep.jpg
set +e
"$tool" a.png keep.jpg 2>err
status=$?
set -e
[ $status -eq 1 ] && [ "$(cat keep.jpg)" = old ] || fail "an existing file was replaced without --force"
grep -q "give --force" err || fail "no hint about --force: $(cat err)"
"$tool" --force -q 25 a.png keep.jpg
[ "$(identify -format '%Q' keep.jpg)" = 25 ] || fail "--force did not replace the file"

# An archive: a folder tree searched by content, each picture at its own place under -o, files
# that are not pictures passed over and counted, a broken one reported; then the same command
# again converts only what is missing and removes what a stopped run left half-written.
mkdir -p scans/1921 scans/x/deep
cp a.png scans/1921/a.png
cp c.tiff scans/1921/scan.TIF
cp b.bmp scans/x/deep/photo.dat
printf 'notes' > scans/notes.txt
# Texts that begin as a BMP or a TIFF does are not pictures; a damaged TIFF with a directory is.
printf 'BM is where we met\n' > scans/bm.txt
printf 'MM\0* marks the spot\n' > scans/x/mm.txt
printf 'II*\0\x08\0\0\0\x01\0\x00\x01\x03\0\x01\0\0\0\x05\0\0\0\0\0\0\0' > scans/x/broken.tiff
archive() { # expected-status expected-summary argument...
  local want_status=$1 want_summary=$2 status
  shift 2
  set +e
  "$tool" --summary "$@" >summary 2>err
  status=$?
  set -e
  [ "$status" -eq "$want_status" ] || fail "“$*” gave exit status $status, not $want_status: $(cat err)"
  [ "$(sed 's/ seconds=.*//' summary)" = "$want_summary" ] || fail "“$*” summed up as “$(cat summary)”, not “$want_summary”"
}
archive 1 "converted=3 skipped=0 failed=1 passed-over=3" -r -o tree scans
[ "$(cd tree && find . -type f | sort | tr '\n' ' ')" = "./1921/a.jpg ./1921/scan.jpg ./x/deep/photo.jpg " ] ||
  fail "the tree holds $(cd tree && find . -type f | sort | tr '\n' ' ')"
grep -qx 'korvantile-convert: Could not open “scans/x/broken.tiff”. The picture is damaged or cut short.' err || fail "tree: $(cat err)"
# What is there already counts as done only when it is a whole JPEG not older than its source:
# missing, cut short, empty and outdated ones are made again.
rm tree/1921/scan.jpg
head -c 2000 tree/1921/a.jpg >cut && mv cut tree/1921/a.jpg
: >tree/x/deep/photo.jpg
# The user's own hidden files are never taken for temporary files a killed run left, even named
# alike (the clean-up itself is tested on exFAT, where temporary files have names).
for name in .a.jpg.backup .a.jpg.notes1 .scan.jpg.Ab12Cd .a.jpg.korvantile-Zz99Yy .scan.jpg.korvantile-backup; do
  printf 'mine' > "tree/1921/$name"
done
archive 1 "converted=3 skipped=0 failed=1 passed-over=3" -j 1 -r -o tree scans
for name in a scan; do
  [ "$(identify -format '%Q' tree/1921/$name.jpg)" = 80 ] || fail "the resumed run did not make tree/1921/$name.jpg whole"
done
[ "$(identify -format '%Q' tree/x/deep/photo.jpg)" = 80 ] || fail "the resumed run did not make the empty photo.jpg again"
[ "$(cd tree/1921 && ls -A | sort | tr '\n' ' ')" = ".a.jpg.backup .a.jpg.korvantile-Zz99Yy .a.jpg.notes1 .scan.jpg.Ab12Cd .scan.jpg.korvantile-backup a.jpg scan.jpg " ] ||
  fail "the resumed run left tree/1921 as $(ls -A tree/1921)"
touch -d '1 hour ago' tree/1921/scan.jpg
archive 1 "converted=1 skipped=2 failed=1 passed-over=3" -j 1 -r -o tree scans
# A folder that cannot be searched is named by its path, as given.
set +e
"$tool" -r -o nowhere-out "$WORK/no/such/scans" 2>err
status=$?
set -e
[ $status -eq 1 ] && grep -qx "korvantile-convert: Could not search “$WORK/no/such/scans”. It does not exist." err ||
  fail "a missing folder: status $status, $(cat err)"
# A file named as a picture that starts as one is a picture, however damaged: a TIFF cut before
# its directory (written last) fails by name, in any case of its extension; under another name
# the same bytes, and a file named .bmp that does not start as one, are passed over as before.
mkdir -p halves
head -c 300 c.tiff >halves/half.tif
cp halves/half.tif halves/HALF.TIFF
cp halves/half.tif halves/half.dat
printf 'notes' >halves/notes.bmp
archive 1 "converted=0 skipped=0 failed=2 passed-over=2" -r -o halves-out halves
for name in half.tif HALF.TIFF; do
  grep -qx "korvantile-convert: Could not open “halves/$name”. The picture is damaged or cut short." err ||
    fail "the cut $name: $(cat err)"
done
# The default -j is the cores the program may use, not the machine's: on one core allowed, a
# batch runs one picture at a time, with a few threads, where it once started one job a core of
# the machine.
mkdir -p one-core
convert -size 1500x1000 xc:gray +noise Random one-core/n.png
for i in $(seq 1 12); do cp one-core/n.png "one-core/n$i.png"; done
taskset -c 0 "$tool" -o one-core-out one-core/n*.png &
runner=$! most=0
while kill -0 "$runner" 2>/dev/null; do
  threads=$(awk '/^Threads:/ { print $2 }' "/proc/$runner/status" 2>/dev/null || true)
  [ -n "$threads" ] && [ "$threads" -gt "$most" ] && most=$threads
  sleep 0.01
done
wait "$runner" || fail "the batch on one core failed"
[ "$most" -le 5 ] || fail "on one core the batch ran $most threads at once"
# The same JPEG, byte for byte, whatever the cores the program may use (one, two, four): the
# kinds read by several readers or with work behind the decoder (strips, tiles, JPEG-compressed
# and CMYK TIFF, a large PNG), and a BMP.
mkdir -p cores
convert -size 2000x1500 plasma:fractal -seed 3 cores/base.ppm
convert cores/base.ppm -compress lzw cores/lzw.tiff
convert cores/base.ppm -compress lzw -define tiff:tile-geometry=256x256 cores/tiled.tiff
convert cores/base.ppm -compress jpeg cores/jpeg.tiff
convert cores/base.ppm -colorspace cmyk -compress lzw cores/cmyk.tiff
convert cores/base.ppm +noise Random PNG24:cores/big.png
convert cores/base.ppm -type TrueColor BMP3:cores/plain.bmp
available=$(nproc)
for cpus in 0 0-1 0-3; do
  [ "${cpus#0-}" = "$cpus" ] || [ "${cpus#0-}" -lt "$available" ] || continue
  taskset -c "$cpus" "$tool" -o "cores/out-$cpus" cores/*.tiff cores/big.png cores/plain.bmp 2>err || fail "on cores $cpus: $(cat err)"
done
for out in cores/out-0-*; do
  for jpeg in cores/out-0/*.jpg; do
    cmp -s "$jpeg" "$out/${jpeg##*/}" || fail "${jpeg##*/} on cores ${out#cores/out-} is not the one made on one core"
  done
done
rm -r cores
# At a limit on processes (ulimit -u, counted with the threads) no thread may be had beyond the
# first few: each piece of work is then done on the thread that has it, and every picture
# converts, a batch too. As an ordinary user (root's limit is not enforced), where one can run
# the program.
# (Not under ThreadSanitizer, whose own thread must start; AddressSanitizer's leak check, which
# needs a thread of its own at the end, is left out there.)
nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null && nobody test -x "$tool" && ! ldd "$tool" | grep -q libtsan; then
  chmod o+x "$WORK" && mkdir -m 777 few-threads
  convert -size 1500x1000 gradient:red-blue few-threads/a.png
  convert few-threads/a.png -compress lzw few-threads/lzw.tiff
  convert few-threads/a.png -colorspace CMYK -compress lzw few-threads/cmyk.tiff
  convert few-threads/a.png -compress jpeg few-threads/jpeg.tiff
  chmod 644 few-threads/*
  # What each becomes with every thread it wants (the CMYK one through the press profile).
  "$tool" -o few-threads/unlimited few-threads/a.png few-threads/lzw.tiff few-threads/cmyk.tiff few-threads/jpeg.tiff 2>/dev/null
  for limit in 1 2 3 4 5; do
    nobody env "ASAN_OPTIONS=${ASAN_OPTIONS:-}:detect_leaks=0" bash -c "ulimit -u $limit && exec '$tool' -j 4 -o few-threads/out-$limit few-threads/a.png few-threads/lzw.tiff few-threads/cmyk.tiff few-threads/jpeg.tiff" 2>err ||
      fail "at ulimit -u $limit the batch failed: $(cat err)"
    for name in a lzw cmyk jpeg; do
      psnr=$(compare -metric PSNR "few-threads/unlimited/$name.jpg" "few-threads/out-$limit/$name.jpg" null: 2>&1 || true)
      awk -v p="$psnr" 'BEGIN { exit !(p > 30 || p == "inf") }' || fail "at ulimit -u $limit, $name.jpg is far from its picture (PSNR $psnr)"
    done
  done
fi
# Two runs into one folder at once: both finish, and each picture is converted by one of them.
mkdir many
for i in $(seq 1 40); do cp a.png "many/p$i.png"; done
"$tool" --summary -o both many/*.png >first 2>first.err &
"$tool" --summary -o both many/*.png >second 2>second.err || fail "the second of two runs into one folder: $(cat second.err)"
wait $! || fail "the first of two runs into one folder: $(cat first.err)"
total=$(cat first second | sed "s/.*converted=\([0-9]*\).*/\1/" | awk "{ s += \$1 } END { print s }")
[ "$total" -eq 40 ] || fail "two runs into one folder converted $total pictures of 40: $(cat first second)"
[ "$(ls -A both | wc -l)" -eq 40 ] || fail "two runs into one folder left $(ls -A both)"
# Lists: relative paths keep their folders, others go by name; new lines or NUL bytes; a file or
# standard input.
printf 'scans/1921/a.png\n%s/scans/x/deep/photo.dat\n' "$PWD" >list.txt
archive 0 "converted=2 skipped=0 failed=0 passed-over=0" --files-from list.txt -o listed
[ -f listed/scans/1921/a.jpg ] && [ -f listed/photo.jpg ] || fail "the list's outputs: $(find listed -type f)"
# A path that leads upward goes by its name, never outside DIRECTORY.
cp a.png up.png
(cd scans && printf '../up.png\n' | "$tool" --files-from - -o ../upward) || fail "an upward path in the list was not converted"
[ -f upward/up.jpg ] && [ ! -e up.jpg ] || fail "an upward path was written outside its folder: $(ls upward) $(ls up.jpg 2>&1)"
find scans/1921 -type f -print0 | archive 0 "converted=2 skipped=0 failed=0 passed-over=0" -0 --files-from - -o from-find
[ -f from-find/scans/1921/a.jpg ] && [ -f from-find/scans/1921/scan.jpg ] || fail "find -print0: $(find from-find -type f)"
for arguments in "-r scans" "--files-from list.txt x.jpg" "-o out -j 0 a.png" "-o out --files-from missing.txt"; do
  set +e
  # shellcheck disable=SC2086
  "$tool" $arguments >out.txt 2>err
  status=$?
  set -e
  [ $status -eq 2 ] || fail "arguments “$arguments” gave exit status $status, not 2"
done

# Stopped by SIGTERM part way: the pictures being converted are dropped, nothing half-written is
# left, a line says how far it got, and the run ends as killed by the signal; the same command
# again converts the rest.
convert -size 3000x2000 gradient:navy-orange -type TrueColor BMP3:six.bmp
mkdir many-big
for i in $(seq 60); do ln -s ../six.bmp "many-big/p$i.bmp"; done
"$tool" --summary -j 2 -o stopped many-big/*.bmp >summary 2>err &
sleep 0.3
kill -TERM $!
status=0; wait $! || status=$?
[ "$status" -eq 143 ] || fail "SIGTERM ended the run with status $status, not 143: $(cat err)"
grep -q '^korvantile-convert: stopped by SIGTERM, [0-9]* of 60 pictures done; the same command again converts the rest\.$' err ||
  fail "SIGTERM: $(cat err)"
made=$(ls -A stopped | wc -l)
[ "$made" -lt 60 ] || fail "SIGTERM did not stop the run"
[ -z "$(ls -A stopped | grep -v '^p[0-9]*\.jpg$')" ] || fail "SIGTERM left $(ls -A stopped)"
for jpeg in stopped/*.jpg; do
  [ -e "$jpeg" ] || continue
  [ "$(identify -format '%wx%h' "$jpeg")" = 3000x2000 ] || fail "SIGTERM left $jpeg half-written"
done
archive 0 "converted=$((60 - made)) skipped=$made failed=0 passed-over=0" -j 2 -o stopped many-big/*.bmp
# On a terminal, a batch shows how far it is, how fast it goes and how long the rest will take
# (a second or more in); where standard error is not a terminal, none of that.
for i in $(seq 61 200); do ln -s ../six.bmp "many-big/p$i.bmp"; done
script -qfec "'$tool' -j 1 -o progress many-big/*.bmp" progress.log >/dev/null
grep -q '200 / 200 done' progress.log || fail "no progress on a terminal: $(tr '\r' '\n' <progress.log | tail -n 3)"
tr '\r' '\n' <progress.log | grep -qE '^(.\[K)?[0-9]+ / 200 done, [0-9.,]+ a second, about [0-9]+ (s|min [0-9]{2} s) left' ||
  fail "the progress says no pace and time left: $(tr '\r' '\n' <progress.log | tail -n 3)"
! grep -q 'done' err || fail "progress was shown where standard error is not a terminal: $(cat err)"
rm -r many-big stopped progress six.bmp

# Under a limit on memory (ulimit -v): a picture that arrives row by row costs its JPEG, not its
# pixels, and is not refused from its header; two pictures that do not fit beside each other are
# each converted alone. (Not under the sanitizers, which reserve terabytes of address space.)
if ! ldd "$tool" | grep -c 'libasan\|libtsan' >/dev/null; then
  convert -size 6000x4000 gradient:red-blue -type TrueColor BMP3:big.bmp
  (ulimit -v 300000 && "$tool" big.bmp big.jpg) 2>err || fail "a 24 MP BMP under ulimit -v 300M: $(cat err)"
  [ "$(identify -format '%wx%h' big.jpg)" = 6000x4000 ] || fail "the 24 MP BMP under ulimit -v 300M was not converted"
  convert -size 4000x3000 gradient: -depth 8 grey1.png
  cp grey1.png grey2.png
  (ulimit -v 180000 && "$tool" --summary -j 2 -o squeezed grey1.png grey2.png) >summary 2>err ||
    fail "two 12 MP pictures under ulimit -v 180M: $(cat err)"
  [ "$(sed 's/ seconds=.*//' summary)" = "converted=2 skipped=0 failed=0 passed-over=0" ] || fail "under ulimit -v 180M: $(cat summary)"
  rm big.bmp big.jpg

  # --fit lifts JPEG's limit on a side, but what the shrinking holds is counted from the header:
  # rows of the larger picture's width. 400 000 000 × 1 pixels (48 KB) needs gigabytes for its one
  # row: refused at once, with the reason. 1 × 20 000 000 needs next to nothing: converted.
  python3 - <<'PY'
import struct, zlib
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
for name, width, height in (("line.png", 400_000_000, 1), ("column.png", 1, 20_000_000)):
    rows = zlib.compressobj(9)
    row = b"\0" * (1 + (width + 7) // 8)
    data = b"".join(rows.compress(row * min(height, 1 << 20)) for _ in range(0, height, 1 << 20)) + rows.flush()
    open(name, "wb").write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 1, 0, 0, 0, 0)) +
                           chunk(b"IDAT", data) + chunk(b"IEND", b""))
PY
  # Runs a command; prints its peak resident memory in KiB, then the seconds it took.
  peak_and_time() {
    python3 -c 'import resource, subprocess, sys, time
start = time.monotonic(); subprocess.run(sys.argv[1:])
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, round(time.monotonic() - start, 2))' "$@"
  }
  read -r peak seconds < <(ulimit -v 2000000 && peak_and_time "$tool" --fit 1000x1000 line.png line.jpg 2>err)
  [ ! -e line.jpg ] && grep -qx 'korvantile-convert: Could not open “line.png”. The picture is 400000000 × 1 pixels; shrinking it would take [0-9]* MB of memory, more than this computer can give (19[0-9][0-9] MB).' err ||
    fail "400000000 × 1 under --fit and ulimit -v 2G: $(cat err)"
  [ "$peak" -lt 100000 ] && [ "${seconds%.*}" -lt 1 ] || fail "400000000 × 1 was refused after $seconds s at $peak KiB"
  read -r peak seconds < <(ulimit -v 2000000 && peak_and_time "$tool" --fit 1000x1000 column.png column.jpg 2>err)
  [ "$(identify -format '%wx%h' column.jpg)" = 1x1000 ] || fail "1 × 20000000 under --fit was not converted: $(cat err)"
  [ "$peak" -lt 100000 ] || fail "1 × 20000000 under --fit took $peak KiB"
  rm line.png column.png column.jpg
fi

# Options as GNU programs take them: bundled, glued to their values, after "=", abbreviated.
for forms in "-q50:a.png:form.jpg" "-fq50:a.png:form.jpg" "-f:-q:50:a.png:form.jpg" "--quality=50:-f:a.png:form.jpg" \
             "--qual:50:--for:a.png:form.jpg" "a.png:form.jpg:-fq:50" "-f:--:a.png:form.jpg:-q:60"; do
  IFS=: read -r -a arguments <<<"$forms"
  rm -f form.jpg
  if [ "$forms" = "-f:--:a.png:form.jpg:-q:60" ]; then
    # After "--" everything is a file: three files, which is no use.
    set +e; "$tool" "${arguments[@]}" 2>err; status=$?; set -e
    [ $status -eq 2 ] || fail "“${arguments[*]}” gave status $status"
    continue
  fi
  "$tool" "${arguments[@]}" 2>err || fail "“${arguments[*]}” was refused: $(cat err)"
  [ "$(identify -format '%Q' form.jpg)" = 50 ] || fail "“${arguments[*]}” did not write quality 50"
done

# The colour kept whole or halved: by the quality (whole from 90), or as --chroma says whatever
# the quality, to a file and to standard output.
for chroma in "-q 90|1x1,1x1,1x1" "-q 89|2x2,1x1,1x1" "-q 50 --chroma 4:4:4|1x1,1x1,1x1" "-q 95 --chroma 4:2:0|2x2,1x1,1x1" \
              "--chroma=4:4:4 -q 100|1x1,1x1,1x1"; do
  IFS='|' read -r arguments sampling <<<"$chroma"
  # shellcheck disable=SC2086
  "$tool" --force $arguments a.png chroma.jpg 2>err || fail "“$arguments” was refused: $(cat err)"
  [ "$(identify -format '%[jpeg:sampling-factor]' chroma.jpg)" = "$sampling" ] ||
    fail "“$arguments” wrote $(identify -format '%[jpeg:sampling-factor]' chroma.jpg), not $sampling"
  # shellcheck disable=SC2086
  "$tool" $arguments a.png - >piped.jpg 2>err && cmp -s piped.jpg chroma.jpg || fail "“$arguments” to standard output: $(cat err)"
done
rm chroma.jpg piped.jpg

# Unusable arguments: one line that says why, then where help is; exit status 2.
usage_errors=(
  "|give one INPUT and one OUTPUT, or -o DIRECTORY and the inputs"
  "a.png|give one INPUT and one OUTPUT, or -o DIRECTORY and the inputs"
  "-q 101 a.png x.jpg|the quality must be a whole number from 0 to 100, not “101”"
  "-q high a.png x.jpg|the quality must be a whole number from 0 to 100, not “high”"
  "--bogus a.png x.jpg|unknown option “--bogus”"
  "-x a.png x.jpg|unknown option “-x”"
  "--s a.png x.jpg|option “--s” is ambiguous; it may be --summary, --strip"
  "--force=yes a.png x.jpg|--force takes no value"
  "a.png -q|-q needs a value"
  "-o out|no input picture was given"
  "a.png out.png|the OUTPUT is written as JPEG, so its name must end in .jpg or .jpeg, not “out.png”"
  "-o out -|standard input (-) can be converted only as the one INPUT to an OUTPUT"
  "-0 a.png x.jpg|-0 says how --files-from's list is separated, and no list was given"
  "-o - a.png|standard output (-) cannot be the DIRECTORY the JPEG files go in"
  "--fit 0x10 a.png x.jpg|the box to fit must be WIDTHxHEIGHT, two whole numbers from 1 to 65500, not “0x10”"
  "--fit 640 a.png x.jpg|the box to fit must be WIDTHxHEIGHT, two whole numbers from 1 to 65500, not “640”"
  "--fit 99999x10 a.png x.jpg|the box to fit must be WIDTHxHEIGHT, two whole numbers from 1 to 65500, not “99999x10”"
  "--chroma 4:2:2 a.png x.jpg|the chroma must be 4:4:4 or 4:2:0, not “4:2:2”"
  "--watch -o out a.png|--watch watches the FOLDERs of -r, and -r was not given"
  "--chroma 444 a.png x.jpg|the chroma must be 4:4:4 or 4:2:0, not “444”"
)
for case in "${usage_errors[@]}"; do
  arguments=${case%%|*} expected=${case#*|}
  set +e
  # shellcheck disable=SC2086
  "$tool" $arguments >out.txt 2>err
  status=$?
  set -e
  [ $status -eq 2 ] || fail "arguments “$arguments” gave exit status $status, not 2"
  [ "$(cat err)" = "korvantile-convert: $expected
Try 'korvantile-convert --help' for more information." ] || fail "arguments “$arguments” said: $(cat err)"
done
[ ! -e out.png ] || fail "a refused OUTPUT was written"
"$tool" --help | grep -q '^Usage: korvantile-convert' || fail "--help printed no usage"
"$tool" --version >version
[ "$(head -n 1 version)" = "korvantile-convert 1.0.0" ] && grep -q '^License GPLv3+: GNU GPL version 3 or later' version &&
  grep -q '^There is NO WARRANTY' version || fail "--version: $(cat version)"

# "-": standard input as INPUT, standard output as OUTPUT; a file named "-" is never made.
"$tool" -q 60 - - <a.png >piped.jpg
[ "$(identify -format '%Q %wx%h' piped.jpg)" = "60 320x200" ] || fail "- - wrote $(identify -format '%Q %wx%h' piped.jpg)"
"$tool" - from-stdin.jpg <b.bmp && [ "$(identify -format '%wx%h' from-stdin.jpg)" = 320x200 ] || fail "- as INPUT"
"$tool" c.tiff - | cmp -s - <("$tool" c.tiff -) || fail "- as OUTPUT is not the same JPEG twice"
[ ! -e ./- ] || fail "a file named - was made"
# A folder named - in the current folder changes nothing: - is standard output.
mkdir ./- && "$tool" a.png - >dash.jpg && [ "$(identify -format '%wx%h' dash.jpg)" = 320x200 ] ||
  fail "with a folder named -, - was not standard output"
rmdir ./-
set +e
printf 'junk' | "$tool" - junk.jpg 2>err
status=$?
"$tool" a.png - >/dev/full 2>err2
status2=$?
set -e
[ $status -eq 1 ] && grep -qx 'korvantile-convert: Could not open “standard input”. It is not a BMP, PNG or TIFF picture.' err ||
  fail "junk on standard input: $status $(cat err)"
[ $status2 -eq 1 ] && grep -q '^korvantile-convert: Could not save “standard output”. It could not be written: ' err2 ||
  fail "a full standard output: $status2 $(cat err2)"
# Standard input is looked at before it is stored: 3 GB of zeros are refused by their first bytes
# (the writer sees the pipe closed after a few of its blocks); what is stored is bounded by what
# the program could keep of a picture (here under a 200 MB address space); closed and empty
# inputs say what they are.
(trap '' PIPE; exec dd if=/dev/zero bs=1M count=3072 2>dd.err) | "$tool" - zeros.jpg 2>err && fail "zeros converted"
grep -qx 'korvantile-convert: Could not open “standard input”. It is not a BMP, PNG or TIFF picture.' err || fail "zeros: $(cat err)"
blocks=$(sed -n 's/^\([0-9]*\)+[0-9]* records out$/\1/p' dd.err)
[ -n "$blocks" ] && [ "$blocks" -lt 100 ] || fail "3 GB of zeros were read to $blocks MB before they were refused: $(cat dd.err)"
{ head -c 8 a.png; head -c 60M /dev/zero; } >huge-start.png
while IFS='|' read -r how expected; do
  set +e
  case $how in
    closed) "$tool" - stdin.jpg <&- 2>err ;;
    empty) "$tool" - stdin.jpg </dev/null 2>err ;;
    huge) # (a sanitizer's shadow memory does not fit under such a limit)
      ldd "$tool" | grep -q 'libasan\|libtsan' && { set -e; continue; }
      (ulimit -v 200000 && exec "$tool" - stdin.jpg <huge-start.png) 2>err ;;
  esac
  status=$?
  set -e
  [ $status -eq 1 ] && grep -qx "korvantile-convert: Could not open “standard input”. $expected" err ||
    fail "standard input $how: status $status, $(cat err)"
done <<'TABLE'
closed|It is closed; give the picture on standard input, or name its file.
empty|Nothing came on it: it is empty.
huge|It holds more than [0-9]* MB, more than this computer can keep of a picture; save it to a file and name that.
TABLE
# Habits of the shell: no JPEG onto a terminal; what cannot be written to standard output fails.
status=0; script -qec "'$tool' a.png -" /dev/null >tty.out || status=$?
[ $status -eq 2 ] && grep -q 'the JPEG is not written to a terminal; send standard output to a file or a pipe' tty.out ||
  fail "a JPEG onto a terminal: status $status: $(head -c 300 tty.out)"
for arguments in "--help" "--version" "--summary -f a.png full.jpg"; do
  status=0
  # shellcheck disable=SC2086
  "$tool" $arguments >/dev/full 2>err || status=$?
  [ $status -eq 1 ] && [ "$(cat err)" = "korvantile-convert: write error: No space left on device" ] ||
    fail "$arguments onto a full disk: status $status: $(cat err)"
done

# Pages and boxes, a case a line: INPUT|OPTIONS|each JPEG written into a folder, with its size
# and colour space. Pages of different sizes and kinds, each with its own description; twelve
# pages numbered to sort; a one-page file; a wide, a tall and a small picture under --fit, and
# one too wide for JPEG that fits once shrunk.
convert \( a.png -set comment "page one" \) \( -size 100x150 gradient:white-black -colorspace Gray -set comment "page two" \) \
  \( -size 40x30 xc:red -type Palette -set comment "page three" \) -compress lzw pages.tiff
convert -size 30x20 xc:navy -duplicate 11 -compress zip twelve.tiff
convert a.png -compress lzw one.tiff
convert -size 2000x100 gradient:red-blue wide-band.png && convert wide-band.png -rotate 90 tall.png
twelve=$(for i in 01 02 03 04 05 06 07 08 09 10 11 12; do printf 'twelve-%s.jpg=30x20/sRGB ' $i; done)
table=(
  "pages.tiff|--all-pages|pages-1.jpg=320x200/sRGB pages-2.jpg=100x150/Gray pages-3.jpg=40x30/sRGB"
  "pages.tiff|--all-pages --fit 50x50|pages-1.jpg=50x31/sRGB pages-2.jpg=33x50/Gray pages-3.jpg=40x30/sRGB"
  "twelve.tiff|--all-pages|${twelve% }"
  "one.tiff|--all-pages|one.jpg=320x200/sRGB"
  "wide-band.png|--fit 300x300|wide-band.jpg=300x15/sRGB"
  "tall.png|--fit 300x300|tall.jpg=15x300/sRGB"
  "a.png|--fit 1000x1000|a.jpg=320x200/sRGB"
  "wide.png|--fit 1000x1000|wide.jpg=1000x1/Gray"
)
for case in "${table[@]}"; do
  IFS='|' read -r input options expected <<<"$case"
  rm -rf table && mkdir table
  # shellcheck disable=SC2086
  "$tool" $options -o table "$input" 2>err || fail "$input $options failed: $(cat err)"
  [ ! -s err ] || fail "$input $options said: $(cat err)"
  got=$(cd table && for f in *; do printf '%s=%s ' "$f" "$(identify -format '%wx%h/%[colorspace]' "$f")"; done)
  [ "$got" = "$expected " ] || fail "$input $options wrote: $got"
done
# Each page keeps its own metadata; a resumed run skips every page done, and makes a cut one again.
rm -rf table && mkdir table
"$tool" --all-pages -o table pages.tiff
[ "$(for page in 1 2 3; do exiftool -s3 -ImageDescription table/pages-$page.jpg; done | tr '\n' '|')" = "page one|page two|page three|" ] ||
  fail "the pages' descriptions: $(exiftool -ImageDescription table/*.jpg)"
head -c 100 table/pages-2.jpg >cut && mv cut table/pages-2.jpg
"$tool" --summary --all-pages -o table pages.tiff >summary
grep -q '^converted=1 skipped=2 failed=0 ' summary || fail "resumed pages: $(cat summary)"
[ "$(identify -format '%wx%h' table/pages-2.jpg)" = 100x150 ] || fail "the cut page was not made again"
# Only a JPEG whose markers hold together and whose frame has the size this run would write is
# one done: the start and end alone, random bytes between them, another page's JPEG, and a page
# made at another --fit are made again.
printf '\xff\xd8\xff\xd9' >table/pages-1.jpg
{ printf '\xff\xd8'; head -c 5000 /dev/urandom; printf '\xff\xd9'; } >table/pages-2.jpg
cp table/pages-2.jpg table/pages-3.jpg && "$tool" -f pages.tiff table/pages-3.jpg
"$tool" --summary --all-pages -o table pages.tiff >summary
grep -q '^converted=3 skipped=0 failed=0 ' summary || fail "JPEGs that are not this run's were kept: $(cat summary)"
[ "$(cd table && identify -format '%wx%h ' pages-1.jpg pages-2.jpg pages-3.jpg)" = "320x200 100x150 40x30 " ] ||
  fail "the JPEGs made again: $(identify table/*)"
"$tool" --summary --all-pages --fit 50x50 -o table pages.tiff >summary
grep -q '^converted=2 skipped=1 failed=0 ' summary || fail "resumed at another --fit: $(cat summary)"
# A page that cannot be read fails by its number, the others convert.
convert -size 40x30 xc:red -size 50x20 xc:blue -define tiff:rows-per-strip=1000 badpage.tif
/usr/bin/python3 - badpage.tif <<'PY'
import struct, sys
path = sys.argv[1]
data = bytearray(open(path, "rb").read())
assert data[:2] == b"II"
ifd = struct.unpack_from("<I", data, 4)[0]
ifd = struct.unpack_from("<I", data, ifd + 2 + 12 * struct.unpack_from("<H", data, ifd)[0])[0]  # the second page's
for i in range(struct.unpack_from("<H", data, ifd)[0]):
    entry = ifd + 2 + 12 * i
    if struct.unpack_from("<H", data, entry)[0] == 273:  # its one strip, moved past the end
        struct.pack_into("<I", data, entry + 8, len(data) + 4096)
open(path, "wb").write(data)
PY
set +e
"$tool" --all-pages -o badpages badpage.tif 2>err
status=$?
set -e
[ $status -eq 1 ] && [ -f badpages/badpage-1.jpg ] && [ ! -e badpages/badpage-2.jpg ] &&
  grep -qx 'korvantile-convert: Could not open page 2 of “badpage.tif”. The picture is damaged or cut short.' err ||
  fail "a damaged second page: status $status, $(cat err)"
# Without --all-pages, the first page and a line saying what was left.
"$tool" pages.tiff first.jpg 2>err
[ "$(identify -format '%wx%h' first.jpg)" = 320x200 ] || fail "without --all-pages: $(identify first.jpg)"
grep -qx 'korvantile-convert: Saved “first.jpg” from the first page of “pages.tiff”; its other 2 pages were left (--all-pages converts each).' err ||
  fail "no word about the pages left: $(cat err)"
# A single OUTPUT takes the numbers too; standard output cannot take several JPEG files.
"$tool" --all-pages pages.tiff single.jpeg && [ -f single-1.jpeg ] && [ -f single-3.jpeg ] || fail "--all-pages to one OUTPUT"
set +e
"$tool" --all-pages pages.tiff - >/dev/null 2>err
status=$?
set -e
[ $status -eq 2 ] && grep -qx 'korvantile-convert: --all-pages makes a JPEG file of each of the 3 pages of “pages.tiff”, so the OUTPUT must name a file, not standard output (-)' err && [ "$(wc -l <err)" -eq 2 ] ||
  fail "--all-pages to standard output: $status $(cat err)"
# The EXIF and XMP sizes follow the shrunk picture.
cp camera.tiff xmp-camera.tiff
exiftool -q -q -overwrite_original -XMP-exif:ExifImageWidth=320 -XMP-exif:ExifImageHeight=200 xmp-camera.tiff
"$tool" --fit 160x160 xmp-camera.tiff small-camera.jpg
[ "$(exiftool -s3 -ExifIFD:ExifImageWidth -ExifIFD:ExifImageHeight -XMP-exif:ExifImageWidth -XMP-exif:ExifImageHeight -Make \
  small-camera.jpg | tr '\n' ' ')" = "160 100 160 100 Canon " ] || fail "the shrunk picture's metadata: $(exiftool -s -G1 small-camera.jpg)"

# CMYK without a profile of its own: through the standard press profile (pure cyan is a press's
# cyan), or the one --cmyk-profile gives (checked before anything is converted); one line a run,
# naming the first such picture; plain ink arithmetic where the profile cannot be had.
if [ -e /usr/share/color/icc/ghostscript/default_cmyk.icc ]; then
  convert -size 8x8 xc:'cmyk(100%,0%,0%,0%)' -colorspace CMYK -compress none cyan1.tif && cp cyan1.tif cyan2.tif
  "$tool" -o inks cyan1.tif cyan2.tif 2>err -j 1 || fail "untagged CMYK: $(cat err)"
  [ "$(grep -c 'is in CMYK without a colour profile of its own' err)" = 1 ] &&
    grep -qx 'korvantile-convert: “cyan1.tif” is in CMYK without a colour profile of its own: it was converted through “/usr/share/color/icc/ghostscript/default_cmyk.icc”, a standard press profile, as such pictures are in this run (--cmyk-profile chooses another).' err ||
    fail "the line about untagged CMYK: $(cat err)"
  [ "$(convert inks/cyan1.jpg -format '%[fx:int(255*p{4,4}.g)]' info:)" -lt 200 ] || fail "cyan came out as the screen's: $(convert inks/cyan1.jpg -format '%[pixel:p{4,4}]' info:)"
  set +e
  "$tool" --cmyk-profile /usr/share/color/icc/ghostscript/default_rgb.icc cyan1.tif given.jpg 2>err
  status=$?
  set -e
  [ $status -eq 2 ] && [ ! -e given.jpg ] &&
    grep -qx 'korvantile-convert: --cmyk-profile: “/usr/share/color/icc/ghostscript/default_rgb.icc” is not a CMYK colour profile.' err ||
    fail "an RGB profile as --cmyk-profile: $status $(cat err)"
  cp /usr/share/color/icc/ghostscript/default_cmyk.icc press.icc
  "$tool" --cmyk-profile press.icc cyan1.tif given.jpg 2>err && cmp -s given.jpg inks/cyan1.jpg && grep -q '“press.icc”, a standard press profile' err ||
    fail "a profile given by --cmyk-profile: $(cat err)"
  rm -r inks cyan1.tif cyan2.tif given.jpg press.icc
fi

# --preserve: each JPEG gets its source's modification and access times, to the nanosecond, and
# its permissions less the execute bits; a run again keeps it (its time is not older than its
# source's); each page's JPEG gets them; standard input has none to give, and is no error.
cp a.png kept.png && cp pages.tiff kept.tiff
chmod 0750 kept.png && chmod 0604 kept.tiff
touch -m -d '2001-02-03 04:05:06.123456789' kept.png kept.tiff && touch -a -d '2002-03-04 05:06:07.987654321' kept.png kept.tiff
source_times=$(stat -c '%y %x' kept.png)
"$tool" --summary --preserve --all-pages -o preserved kept.png kept.tiff >summary 2>err || fail "--preserve: $(cat err)"
for jpeg_and_mode in preserved/kept.jpg:640 preserved/kept-1.jpg:604 preserved/kept-3.jpg:604; do
  jpeg=${jpeg_and_mode%:*} mode=${jpeg_and_mode#*:}
  [ "$(stat -c '%y %x' "$jpeg")" = "$source_times" ] && [ "$(stat -c %a "$jpeg")" = "$mode" ] ||
    fail "--preserve gave $jpeg $(stat -c '%y %x %a' "$jpeg"), not $source_times $mode"
done
"$tool" --summary --preserve --all-pages -o preserved kept.png kept.tiff >summary 2>err
grep -q '^converted=0 skipped=4 failed=0 ' summary || fail "a run again after --preserve: $(cat summary err)"
"$tool" --preserve - from-input.jpg <kept.png 2>err && [ "$(identify -format '%wx%h' from-input.jpg)" = 320x200 ] ||
  fail "--preserve from standard input: $(cat err)"
"$tool" -o not-preserved kept.png
[ "$(stat -c %Y not-preserved/kept.jpg)" -gt "$(stat -c %Y kept.png)" ] || fail "without --preserve the JPEG has its source's time"
rm -r preserved not-preserved kept.png kept.tiff from-input.jpg

# --watch: what the folder holds first, then each picture as it arrives, once its writer is done
# with it: by copy, by rename, by a slow writer that pauses mid-file, in a folder made or moved
# in, and one replaced by another picture; no other file. Each JPEG made once (the summary counts
# every conversion), whole, and the same as a conversion of the finished file; SIGINT ends it.
mkdir -p watched/sub && cp a.png watched/first.png
convert -size 200x100 gradient:red-blue other.png
"$tool" --watch --summary -o watched-out -r watched >summary 2>err &
watcher=$!
for _ in $(seq 50); do [ -e watched-out/first.jpg ] && break; sleep 0.1; done
[ -e watched-out/first.jpg ] || fail "--watch did not convert what the folder held: $(cat err)"
cp a.png watched/copied.png
cp a.png staged.png && mv staged.png watched/renamed.png
(head -c 3000 a.png; sleep 1; tail -c +3001 a.png) >watched/sub/slow.png &
writer=$!
mkdir watched/new && cp a.png watched/new/deep.png
mkdir moved && cp a.png moved/m.png && mv moved watched/
echo notes >watched/notes.txt
sleep 0.3 && cp other.png watched/first.png
wait $writer
for _ in $(seq 60); do [ "$(find watched-out -name '*.jpg' | wc -l)" -ge 6 ] && [ "$(identify -format %w watched-out/first.jpg)" = 200 ] && break; sleep 0.1; done
sleep 1.5
kill -INT $watcher
set +e; wait $watcher; status=$?; set -e
[ $status -eq 130 ] || fail "--watch ended by SIGINT with status $status: $(cat err)"
[ "$(cd watched-out && find . -type f | sort | tr '\n' ' ')" = "./copied.jpg ./first.jpg ./moved/m.jpg ./new/deep.jpg ./renamed.jpg ./sub/slow.jpg " ] ||
  fail "--watch made $(cd watched-out && find . -type f | sort | tr '\n' ' ')"
grep -q '^converted=7 skipped=0 failed=0 ' summary || fail "--watch did not convert each picture once: $(cat summary err)"
"$tool" a.png direct.jpg && cmp -s direct.jpg watched-out/sub/slow.jpg || fail "the slowly written picture's JPEG is not its whole picture's"
[ "$(identify -format '%wx%h' watched-out/first.jpg)" = 200x100 ] || fail "the picture replaced under --watch was not converted again"
rm -r watched watched-out other.png direct.jpg

# The summary is the same in every locale, for scripts.
localedef -i de_DE -f UTF-8 "$WORK/de_DE.UTF-8" 2>/dev/null || true
LOCPATH=$WORK LC_ALL=de_DE.UTF-8 "$tool" --summary -f a.png sum.jpg >summary
grep -qx 'converted=1 skipped=0 failed=0 passed-over=0 seconds=[0-9]*\.[0-9][0-9]' summary || fail "German summary: $(cat summary)"
echo "1 passed, 0 failed"
