#!/usr/bin/env bash
# Installs the Debian package system-wide with dpkg -i, checks that kestrup
# runs from the PATH and that `man kestrup` finds the page, then removes the
# package again. Run as root; outside the test command, since the test
# command may run on a machine where other runs go on side by side.
#
#   bash scripts/check-deb-install.sh [package.deb]
#
# Without an argument it packs the README's build (build/release) first.
# It refuses to run when a kestrup package or a kestrup command is already
# installed, so that it leaves the machine as it found it.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ $(id -u) -ne 0 ]]; then
  echo "check-deb-install: needs root (dpkg -i)" >&2
  exit 2
fi
if dpkg-query -W -f='${Status}' kestrup 2>/dev/null | grep -q installed; then
  echo "check-deb-install: a kestrup package is installed already; not touching it" >&2
  exit 2
fi
if command -v kestrup >/dev/null; then
  echo "check-deb-install: $(command -v kestrup) exists already; not shadowing it" >&2
  exit 2
fi
command -v man >/dev/null || bash scripts/apt-install-missing.sh man-db

deb=${1:-}
if [[ -z $deb ]]; then
  cmake --preset release >/dev/null
  cmake --build --preset release >/dev/null
  rm -rf build/packages
  cpack --config build/release/CPackConfig.cmake -B build/packages >/dev/null
  deb=$(ls build/packages/kestrup_*.deb)
fi
version=$(dpkg-deb -f "$deb" Version)

# Retried while another dpkg holds its lock.
dpkg_retry() {
  for _ in $(seq 60); do
    if out=$(dpkg "$@" 2>&1); then
      echo "$out"
      return 0
    fi
    grep -q "lock" <<<"$out" || { echo "$out" >&2; return 1; }
    sleep 2
  done
  echo "$out" >&2
  return 1
}

status=0
dpkg_retry -i "$deb"
trap 'dpkg_retry --purge kestrup >/dev/null || echo "check-deb-install: dpkg --purge kestrup FAILED" >&2' EXIT

banner=$(cd / && kestrup | head -n 1)
echo "kestrup from PATH ($(command -v kestrup)): $banner"
if [[ $banner != "kestrup $version, using Zlib version "*" by Quenmark" ]]; then
  echo "FAIL: banner does not name version $version" >&2
  status=1
fi
page=$(man -w kestrup 2>&1) || true
echo "man -w kestrup: $page"
if [[ $page != /usr/share/man/man1/kestrup.1* ]] ||
   ! MANWIDTH=80 man kestrup 2>/dev/null | grep -q "kestrup - create a new ZIP archive"; then
  echo "FAIL: man kestrup does not find the page" >&2
  status=1
fi
dpkg_retry --purge kestrup
trap - EXIT
if dpkg-query -W -f='${Status}' kestrup 2>/dev/null | grep -q "install ok installed" || command -v kestrup >/dev/null; then
  echo "FAIL: kestrup is still installed after dpkg --purge" >&2
  status=1
fi
if ((status == 0)); then
  echo "check-deb-install: passed (installed, run from PATH, man page found, removed)"
fi
exit $status
