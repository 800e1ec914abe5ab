#!/usr/bin/env bash
# Installs the three Debian packages (kestrup, libkestrup2, libkestrup-dev)
# system-wide with dpkg -i; checks that kestrup runs from the PATH and that
# `man kestrup` finds the page; builds the C example against /usr (with
# CMake's find_package and with pkg-config), runs it and checks its archive;
# then purges the packages and checks that none of their files is left and
# that the loader no longer knows the library. Run as root; outside the test
# command, since the test command may run on a machine where other runs go
# on side by side.
#
#   bash scripts/check-deb-install.sh [package.deb ...]
#
# Without arguments it builds the packages first (cmake --preset deb, then
# cpack --preset deb). It refuses to run when one of the packages or a
# kestrup command is already installed, so that it leaves the machine as it
# found it.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(kestrup libkestrup2 libkestrup-dev)

if [[ $(id -u) -ne 0 ]]; then
  echo "check-deb-install: needs root (dpkg -i)" >&2
  exit 2
fi
for p in "${PACKAGES[@]}"; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q installed; then
    echo "check-deb-install: package $p is installed already; not touching it" >&2
    exit 2
  fi
done
if command -v kestrup >/dev/null; then
  echo "check-deb-install: $(command -v kestrup) exists already; not shadowing it" >&2
  exit 2
fi
command -v man >/dev/null || bash scripts/apt-install-missing.sh man-db

debs=("$@")
if ((${#debs[@]} == 0)); then
  cmake --preset deb >/dev/null
  cmake --build --preset deb >/dev/null
  rm -rf build/deb/packages
  cpack --preset deb >/dev/null
  debs=(build/deb/packages/*.deb)
fi
if ((${#debs[@]} != ${#PACKAGES[@]})); then
  echo "check-deb-install: expected ${#PACKAGES[@]} packages, got: ${debs[*]}" >&2
  exit 2
fi
version=$(dpkg-deb -f "${debs[0]}" Version)
upstream=${version%-*}
work=$(mktemp -d /tmp/kestrup-deb-install.XXXXXX)

# Every file (not directory) the packages put on the system.
for deb in "${debs[@]}"; do
  dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ { sub(/^\./, "", $6); print $6 }'
done | sort >"$work/files"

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
fail() {
  echo "FAIL: $*" >&2
  status=1
}

dpkg_retry -i "${debs[@]}"
trap 'dpkg_retry --purge "${PACKAGES[@]}" >/dev/null || echo "check-deb-install: dpkg --purge FAILED" >&2' EXIT

banner=$(cd / && kestrup | head -n 1)
echo "kestrup from PATH ($(command -v kestrup)): $banner"
[[ $banner == "kestrup $upstream, using Zlib version "*" by Quenmark" ]] || fail "banner does not name version $upstream"
page=$(man -w kestrup 2>&1) || true
echo "man -w kestrup: $page"
if [[ $page != /usr/share/man/man1/kestrup.1.gz ]] ||
   ! MANWIDTH=80 man kestrup 2>/dev/null | grep -q "kestrup - create a new ZIP archive"; then
  fail "man kestrup does not find the page"
fi

# The C example against /usr.
example=write_archive_c
check_archive() {  # program, archive
  local out
  out=$("$1" "$2") || { fail "$1 failed"; return; }
  [[ $out == "wrote $2" ]] || fail "$1 printed: $out"
  unzip -tq "$2" >/dev/null || fail "unzip -t $2"
  python3 -m zipfile -t "$2" >/dev/null || fail "python3 zipfile -t $2"
  ldd "$1" | grep -Eq "libkestrup\.so\.2 => (/usr)?/lib/" || fail "$1 does not load /usr's libkestrup.so.2"
  echo "$1: $out, archive checked"
}
if cmake -S examples -B "$work/example" -DCMAKE_BUILD_TYPE=Release >"$work/example.log" 2>&1 &&
   cmake --build "$work/example" >>"$work/example.log" 2>&1; then
  check_archive "$work/example/$example" "$work/cmake.zip"
else
  cat "$work/example.log" >&2
  fail "the example does not build with find_package(kestrup) against /usr"
fi
# shellcheck disable=SC2046  # pkg-config's flags are words
if cc -std=c99 -pedantic -Wall -Wextra -Werror examples/write_archive.c -o "$work/pkg-config-example" \
     $(pkg-config --cflags --libs kestrup); then
  check_archive "$work/pkg-config-example" "$work/pkg-config.zip"
else
  fail "the example does not build with pkg-config kestrup against /usr"
fi

dpkg_retry --purge "${PACKAGES[@]}"
trap - EXIT
for p in "${PACKAGES[@]}"; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    fail "$p is still installed after dpkg --purge"
  fi
done
left=()
while IFS= read -r f; do
  if [[ -e $f || -L $f ]]; then left+=("$f"); fi
done <"$work/files"
((${#left[@]} == 0)) || fail "left behind after dpkg --purge: ${left[*]}"
! ldconfig -p | grep -q libkestrup || fail "the loader's cache still lists libkestrup"
command -v kestrup >/dev/null && fail "kestrup is still on the PATH"
rm -rf "$work"
if ((status == 0)); then
  echo "check-deb-install: passed (installed ${PACKAGES[*]}, tool run from PATH, man page found," \
       "$example built against /usr with CMake and pkg-config and run, removed, nothing left)"
fi
exit $status
