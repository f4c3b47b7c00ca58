#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Converting a folder tree on another host with GNU parallel over SSH, as README shows: the
# "host" is an sshd this test starts on 127.0.0.1 at a free port, with host and user keys made
# for the run; the pictures go there with --transferfile, the JPEGs come back with --return, and
# nothing is left there (--cleanup). The machine's own SSH configuration and keys are not touched.
# Usage: parallel.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tool="$(cd "$1" && pwd)/korvantile-convert"
WORK=$(mktemp -d)
fail() { echo "FAIL: $*" >&2; [ -f "$WORK/sshd.log" ] && tail -n 20 "$WORK/sshd.log" >&2; exit 1; }
cleanup() {
  [ -f "$WORK/sshd.pid" ] && kill "$(cat "$WORK/sshd.pid")" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# The host: its own keys, configuration, port and log, all in the work folder.
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
ssh-keygen -q -t ed25519 -N '' -f "$WORK/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$WORK/user_key"
cp "$WORK/user_key.pub" "$WORK/authorized_keys"
cat >"$WORK/sshd_config" <<EOF
ListenAddress 127.0.0.1
Port $port
HostKey $WORK/host_key
AuthorizedKeysFile $WORK/authorized_keys
PidFile $WORK/sshd.pid
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
UsePAM no
StrictModes no
EOF
# Run as root, sshd needs its (empty) privilege-separation folder.
[ "$(id -u)" -ne 0 ] || mkdir -p /run/sshd
/usr/sbin/sshd -f "$WORK/sshd_config" -E "$WORK/sshd.log" || fail "sshd did not start"
for _ in $(seq 50); do [ -s "$WORK/sshd.pid" ] && break; sleep 0.1; done
echo "[127.0.0.1]:$port $(cat "$WORK/host_key.pub")" >"$WORK/known_hosts"
cat >"$WORK/ssh_config" <<EOF
Host picturehost
  HostName 127.0.0.1
  Port $port
  User $(id -un)
  IdentityFile $WORK/user_key
  IdentitiesOnly yes
  UserKnownHostsFile $WORK/known_hosts
  StrictHostKeyChecking yes
  BatchMode yes
EOF
ssh -F "$WORK/ssh_config" picturehost true || fail "cannot log in to the test's sshd"

# A tree of mixed pictures, one of them broken.
mkdir -p "$WORK/local/scans/1921" "$WORK/local/scans/1922" "$WORK/remote" "$WORK/home"
cd "$WORK/local"
convert -size 120x80 gradient:orange-navy scans/1921/a.png
convert -size 120x80 gradient:red-green -compress lzw scans/1921/b.tiff
convert -size 120x80 gradient:white-black -type TrueColor BMP3:scans/1922/c.bmp
printf 'not a picture' >scans/1922/broken.png

# Each picture sent to the host, converted there by the installed korvantile-convert, its JPEG
# brought back beside it under out/, the host's copies removed.
set +e
find scans -type f | sort | HOME="$WORK/home" parallel --will-cite --ssh "ssh -F $WORK/ssh_config" -S picturehost \
  --workdir "$WORK/remote" --transferfile {} --return out/{.}.jpg --cleanup \
  "mkdir -p out/{//} && '$tool' {} out/{.}.jpg" >"$WORK/out" 2>"$WORK/err"
status=$?
set -e
[ $status -eq 1 ] || fail "parallel's exit status is $status, not 1 (one failed job): $(cat "$WORK/err")"
for name in 1921/a 1921/b 1922/c; do
  [ "$(identify -format '%m %wx%h' "out/scans/$name.jpg" 2>/dev/null)" = "JPEG 120x80" ] || fail "out/scans/$name.jpg did not come back"
done
[ ! -e out/scans/1922/broken.jpg ] || fail "the broken picture came back as a JPEG"
grep -qx 'korvantile-convert: Could not open “scans/1922/broken.png”. It is not a BMP, PNG or TIFF picture.' "$WORK/err" || fail "no failure line: $(cat "$WORK/err")"
[ ! -d "$WORK/remote" ] || [ -z "$(find "$WORK/remote" -type f)" ] || fail "files left on the host: $(find "$WORK/remote" -type f)"
echo "1 passed, 0 failed"
