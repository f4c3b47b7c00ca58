# SPDX-License-Identifier: GPL-3.0-or-later
# install_missing [--no-install-recommends] PACKAGE...: installs the Debian packages that a
# benchmark needs and the machine lacks (with sudo when not root); sourced by the benchmarks.
install_missing() {
  local options=() missing=() p
  [ "${1:-}" = --no-install-recommends ] && { options=(--no-install-recommends); shift; }
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  local sudo=""; [ "$(id -u)" -ne 0 ] && sudo=sudo
  $sudo apt-get update -qq && DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${options[@]}" "${missing[@]}" >/dev/null
}
