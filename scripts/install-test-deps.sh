#!/usr/bin/env bash
# Installs (as root, with apt-get) what building and testing kestrup needs,
# skipping what is already there.
set -euo pipefail

packages=(
  cmake g++ make zlib1g-dev libgtest-dev libbenchmark-dev python3
  unzip libarchive-tools 7zip tzdata
  clang libclang-rt-14-dev
  wine64 g++-mingw-w64-x86-64 libz-mingw-w64-dev googletest
  groff-base mandoc pkgconf dpkg-dev binutils
)
bash "$(dirname "$0")/apt-install-missing.sh" "${packages[@]}"
