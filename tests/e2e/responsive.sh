#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Opens a picture that takes over a second to decode through the real file chooser, and checks
# that meanwhile the window answers pings and repaints what another window uncovers, and that a
# click on "Open .PNG" during the work opens no second dialog once it is over.
# Usage: responsive.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
on_own_display "$0" "$@"
build=$(cd "$1" && pwd)
private_session
trap 'stop_program; rm -rf "$WORK"' EXIT

# 9000 x 9000 pixels of noise, every row Paeth-filtered and stored without compression: quick
# to write, and slow to decode for its size.
/usr/bin/python3 - "$WORK/large.png" <<'PY'
import os, struct, sys, zlib
width = height = 9000
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
compressor = zlib.compressobj(0)
rows = []
for _ in range(height):
    rows.append(compressor.compress(b"\x04" + os.urandom(width * 3)))
rows.append(compressor.flush())
with open(sys.argv[1], "wb") as out:
    out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)))
    out.write(chunk(b"IDAT", b"".join(rows)))
    out.write(chunk(b"IEND", b""))
PY

start_program "$build/korvantile"
/usr/bin/python3 "$here/responsive.py" "$WID" "$WORK/large.png" || fail "the window was not responsive while it worked"
