#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# What ./run and ./test would install on a machine that has nothing yet: a package manager that
# reports every package missing, and tools/install-deps asked to list what it would install.
# ./run brings what building and running need and no test tool; ./test adds the test tools; no
# package is a network service (an SSH server, say) that Debian starts when it is installed.
# Usage: install-deps.sh SOURCE_DIR
set -euo pipefail
source_dir=$(cd "$1" && pwd)
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
mkdir "$WORK/bin"
printf '#!/bin/sh\nexit 1\n' >"$WORK/bin/dpkg-query"                      # nothing is installed
printf '#!/bin/sh\necho "apt-get ran: $*" >&2\nexit 1\n' >"$WORK/bin/apt-get" # and nothing may be
chmod +x "$WORK/bin/"*
would() { PATH="$WORK/bin:$PATH" "$source_dir/tools/install-deps" --print "$1"; }
run=$(would run) || fail "listing for ./run failed"
test=$(would test) || fail "listing for ./test failed"

grep -q '^tools/install-deps run$' "$source_dir/run" || fail "./run does not install for running alone"
grep -q '^tools/install-deps test$' "$source_dir/test" || fail "./test does not install for the tests"
for package in g++ make cmake pkg-config libgtk-3-dev libjpeg62-turbo-dev libtiff-dev libpng-dev liblcms2-dev libisal-dev \
               libexiv2-dev gettext; do
  grep -qx "$package" <<<"$run" || fail "./run would not install $package"
done
for package in libgtest-dev xvfb xdotool imagemagick parallel rsync dropbear-bin libimage-exiftool-perl at-spi2-core; do
  grep -qx "$package" <<<"$run" && fail "./run would install the test tool $package"
  grep -qx "$package" <<<"$test" || fail "./test would not install $package"
done
while read -r package; do
  grep -qx "$package" <<<"$test" || fail "./test would not install $package, which ./run needs"
done <<<"$run"
# Packages that start a service when Debian installs them.
for service in openssh-server dropbear dropbear-run ssh apache2 nginx avahi-daemon cups; do
  grep -qx "$service" <<<"$test" && fail "./test would install $service, which starts a service"
done
# README says what each command installs.
for package in $run; do
  sed -n '1,/^## /p' "$source_dir/README.md" | grep -qF "$package" || fail "README does not say that ./run installs $package"
done
echo "1 passed, 0 failed"
