#!/usr/bin/env bash
# Installs (as root, with apt-get) what building and testing kestrup needs,
# skipping what is already there.
#
#   bash scripts/install-test-deps.sh           the tests (CI runs this)
#   bash scripts/install-test-deps.sh --bench   the benchmark (bench/run.sh)
set -euo pipefail

# Both need the build.
# libdeflate-dev (found with pkgconf) gives the tool its second engine.
build=(cmake g++ make zlib1g-dev libdeflate-dev pkgconf libbenchmark-dev python3)
# libclang-rt-dev is the sanitizer and libFuzzer runtime of the installed
# clang, whichever version that is.
tests=(
  libgtest-dev unzip libarchive-tools 7zip tzdata
  clang libclang-rt-dev clang-tidy clang-format
  wine64 g++-mingw-w64-x86-64 libz-mingw-w64-dev googletest
  groff-base mandoc pkgconf dpkg-dev binutils lintian nodejs
)
# Two more outside readers, from the npm registry (tests/support/js_readers.js),
# installed globally with the npm that comes with nodejs (on Debian's own
# nodejs, the npm package brings it).
npm_readers=(jszip@3.10.2 node-stream-zip@1.16.0)
# The peers and the measuring tools.
bench=(time zip 7zip libarchive-tools gnuplot-nox strace pigz)

case "${1:-}" in
  "") packages=("${build[@]}" "${tests[@]}") ;;
  --bench) packages=("${build[@]}" "${bench[@]}") ;;
  *) echo "usage: bash scripts/install-test-deps.sh [--bench]" >&2; exit 2 ;;
esac
bash "$(dirname "$0")/apt-install-missing.sh" "${packages[@]}"
if [[ -z ${1:-} ]]; then
  command -v npm >/dev/null || bash "$(dirname "$0")/apt-install-missing.sh" npm
  missing=()
  for p in "${npm_readers[@]}"; do
    npm ls -g --depth=0 "$p" >/dev/null 2>&1 || missing+=("$p")
  done
  if ((${#missing[@]})); then
    echo "installing from npm: ${missing[*]}"
    npm install -g --no-audit --no-fund "${missing[@]}"
  fi
fi
