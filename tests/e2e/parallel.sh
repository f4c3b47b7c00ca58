#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# README's recipe for converting a folder tree on other hosts with GNU parallel over SSH, run as
# README writes it (read from README, only the host's work folder, the SSH client's configuration
# and the program's path put in): the two "hosts" are one SSH server this test starts on 127.0.0.1 at a free port, dropbear
# (Debian's dropbear-bin: the binaries, no system service), with host and user keys made for the
# run. The server alone sees a user list (through nss_wrapper) in which the user running the test
# has the test's folder as home, so the machine's own SSH configuration and keys are neither read
# nor touched, and nothing is mounted; it is stopped at the end. The pictures go there in
# batches, the JPEGs come back, nothing is left there, and a failure comes back as the program's
# line alone. With KORVANTILE_PARALLEL_BENCH=N, README's first two commands are timed instead, on
# N small pictures.
# Usage: [KORVANTILE_PARALLEL_BENCH=N] parallel.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
tool="$(cd "$1" && pwd)/korvantile-convert"
source_dir=$(cd "$2" && pwd)
WORK=$(mktemp -d)
fail() { echo "FAIL: $*" >&2; [ -f "$WORK/server.log" ] && tail -n 20 "$WORK/server.log" >&2; exit 1; }
server=
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# The host: its own keys, port and log, all in the work folder; the user's home, where dropbear
# looks for the authorized keys, is the test's own folder in the user list the server is given.
user=$(id -un)
nss_wrapper=$(ls /usr/lib/*/libnss_wrapper.so 2>/dev/null | head -n1)
[ -n "$nss_wrapper" ] || fail "nss_wrapper is not installed (Debian's libnss-wrapper)"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
dropbearkey -t ed25519 -f "$WORK/host_key" >/dev/null 2>&1
ssh-keygen -q -t ed25519 -N '' -f "$WORK/user_key"
mkdir -p "$WORK/home-on-host/.ssh"
chmod 700 "$WORK/home-on-host" "$WORK/home-on-host/.ssh"
cp "$WORK/user_key.pub" "$WORK/home-on-host/.ssh/authorized_keys"
printf '%s:*:%s:%s::%s:/bin/sh\n' "$user" "$(id -u)" "$(id -g)" "$WORK/home-on-host" >"$WORK/passwd"
printf '%s:x:%s:\n' "$(id -gn)" "$(id -g)" >"$WORK/group"
LD_PRELOAD=$nss_wrapper NSS_WRAPPER_PASSWD=$WORK/passwd NSS_WRAPPER_GROUP=$WORK/group \
  dropbear -F -E -s -j -k -p "127.0.0.1:$port" -r "$WORK/host_key" -P "$WORK/server.pid" >"$WORK/server.log" 2>&1 &
server=$!
echo "[127.0.0.1]:$port $(dropbearkey -y -f "$WORK/host_key" | grep '^ssh-ed25519')" >"$WORK/known_hosts"
cat >"$WORK/ssh_config" <<EOF
Host host1 host2
  HostName 127.0.0.1
  Port $port
  User $user
  IdentityFile $WORK/user_key
  IdentitiesOnly yes
  UserKnownHostsFile $WORK/known_hosts
  StrictHostKeyChecking yes
  BatchMode yes
EOF
for _ in $(seq 50); do
  kill -0 "$server" 2>/dev/null || { server=; fail "the test's SSH server did not start"; }
  ssh -F "$WORK/ssh_config" host1 true 2>/dev/null && break
  sleep 0.1
done
ssh -F "$WORK/ssh_config" host1 true 2>"$WORK/login" || fail "cannot log in to the test's SSH server: $(cat "$WORK/login")"

# README's many-machines commands (the ```sh blocks of that section, the Nth), the host's work
# folder, the SSH client's configuration and the program's path put in, run in the current folder.
recipe() {
  local text
  text=$(awk -v wanted="$1" '/^### / { section = /^### Many machines/ } section && /^```sh/ { inside = 1; n++; next }
                             inside && /^```/ { inside = 0; if (n == wanted) exit; next } inside && n == wanted { print }' "$source_dir/README.md")
  [ -n "$text" ] || fail "README's many-machines command $1 was not found"
  text=${text//\/tmp\/korvantile/$WORK\/remote}
  text=${text//korvantile-convert /\'$tool\' }
  text=${text//ssh host/ssh -F $WORK/ssh_config host}
  printf '%s\n' "$text"
}
run_recipe() { # number: runs it with the host list and the SSH client's configuration
  HOME="$WORK/home" PARALLEL_SSH="ssh -F $WORK/ssh_config" bash -c "$(recipe "$1")"
}

if [ -n "${KORVANTILE_PARALLEL_BENCH:-}" ]; then
  # Files a second for N small pictures (320 × 200 PNG), README's first two commands in turn.
  count=$KORVANTILE_PARALLEL_BENCH
  mkdir -p "$WORK/remote" "$WORK/home"
  for n in 1 2; do
    rm -rf "$WORK/local" && mkdir -p "$WORK/local/scans/roll"
    cd "$WORK/local"
    convert -size 320x200 plasma:fractal -seed 7 scans/roll/base.png
    for i in $(seq "$count"); do cp scans/roll/base.png "scans/roll/p$i.png"; done
    rm scans/roll/base.png
    start=$(date +%s.%N)
    run_recipe "$n" >/dev/null 2>&1 || fail "README's command $n failed"
    end=$(date +%s.%N)
    made=$(find out -name '*.jpg' | wc -l)
    [ "$made" -eq "$count" ] || fail "command $n made $made JPEGs of $count"
    python3 -c "import sys; s = float(sys.argv[2]) - float(sys.argv[1]); print(f'command $n: $count pictures in {s:.1f} s, {$count / s:.1f} a second')" "$start" "$end"
  done
  exit 0
fi

# A tree of mixed pictures, one of them broken.
mkdir -p "$WORK/local/scans/1921" "$WORK/local/scans/1922" "$WORK/remote" "$WORK/home"
cd "$WORK/local"
convert -size 120x80 gradient:orange-navy scans/1921/a.png
convert -size 120x80 gradient:red-green -compress lzw scans/1921/b.tiff
convert -size 120x80 gradient:white-black -type TrueColor BMP3:scans/1922/c.bmp
cp scans/1921/a.png scans/1922/d.PNG
cp scans/1921/a.png "scans/1922/e f.png"
printf 'not a picture' >scans/1922/broken.png

# README's first many-machines command, as written.
set +e
run_recipe 1 >"$WORK/out" 2>"$WORK/err"
status=$?
set -e
[ $status -eq 1 ] || fail "parallel's exit status is $status, not 1 (one failed job): $(cat "$WORK/err")"
for name in 1921/a 1921/b 1922/c 1922/d "1922/e f"; do
  [ "$(identify -format '%m %wx%h' "out/scans/$name.jpg" 2>/dev/null)" = "JPEG 120x80" ] || fail "out/scans/$name.jpg did not come back"
done
[ ! -e out/scans/1922/broken.jpg ] || fail "the broken picture came back as a JPEG"
[ "$(cat "$WORK/err")" = 'korvantile-convert: Could not open “scans/1922/broken.png”. It is not a BMP, PNG or TIFF picture.' ] ||
  fail "the failure came back as: $(cat "$WORK/err")"
[ -z "$(find "$WORK/remote" -mindepth 1 2>/dev/null)" ] || fail "left on the host: $(find "$WORK/remote" -mindepth 1)"
[ -z "$(find . -maxdepth 1 -name '*.tar')" ] || fail "batches left here: $(find . -maxdepth 1 -name '*.tar')"
echo "1 passed, 0 failed"
