#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Closes the window while it opens a large picture, and while it saves one, as a window manager's
# close button does: the window must leave the screen within a second and the program end soon
# after with status 0, with no file half-written and no temporary file left; a JPEG that was at
# the save's path stays as it was.
# Usage: close.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
on_own_display "$0" "$@"
build=$(cd "$1" && pwd)
private_session
trap 'stop_program; rm -rf "$WORK"' EXIT

# 12000 x 12000 pixels of noise in a palette, every row Paeth-filtered and stored without
# compression: quick to write, and a few seconds for the window's two decodes.
mkdir "$WORK/pictures"
/usr/bin/python3 - "$WORK/pictures/large.png" <<'PY'
import os, struct, sys, zlib
width = height = 12000
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
palette = bytes(range(256)) + bytes(255 - i for i in range(256)) + bytes((i * 7) & 255 for i in range(256))
palette = b"".join(bytes((palette[i], palette[256 + i], palette[512 + i])) for i in range(256))
compressor = zlib.compressobj(0)
with open(sys.argv[1], "wb") as out:
    out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 3, 0, 0, 0)))
    out.write(chunk(b"PLTE", palette))
    data = []
    for _ in range(height):
        data.append(compressor.compress(b"\x04" + os.urandom(width)))
    data.append(compressor.flush())
    out.write(chunk(b"IDAT", b"".join(data)))
    out.write(chunk(b"IEND", b""))
PY

# The sanitizer builds are slower to take the window off the screen (see close.py).
if ldd "$build/korvantile" | grep -c libasan >/dev/null; then export KORVANTILE_GONE_WITHIN=4; fi

# Starts the program, closes it during the work close.py does, and checks that it ended well.
close_during() { # what mode path...
  local what=$1 result status
  shift
  start_program "$build/korvantile"
  result=$(/usr/bin/python3 "$here/close.py" "$WID" "$@") || fail "closing during $what"
  set +e
  wait "$PID"
  status=$?
  set -e
  [ $status -eq 0 ] || fail "closed during $what, the program exited with status $status: $(cat "$WORK/stderr")"
  echo "closed during $what: gone after, ended after (s): $result"
}

close_during "an open" open "$WORK/pictures/large.png"

# Closed while saving over an existing JPEG: that file stays whole and as it was.
convert -size 64x48 xc:orange "$WORK/pictures/old.jpg"
cp "$WORK/pictures/old.jpg" "$WORK/old-copy.jpg"
close_during "a save" save "$WORK/pictures/large.png" "$WORK/pictures/old.jpg"
cmp -s "$WORK/pictures/old.jpg" "$WORK/old-copy.jpg" || fail "the JPEG at the save's path changed: the save was not abandoned whole"
left=$(ls -A "$WORK/pictures" | grep -vx -e large.png -e old.jpg || true)
[ -z "$left" ] || fail "files left in the folder: $left"
echo "1 passed, 0 failed"
