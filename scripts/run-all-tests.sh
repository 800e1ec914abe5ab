#!/usr/bin/env bash
# Builds kestrup and runs every test: the release build, then the debug build
# under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --workflow --preset release
cmake --workflow --preset asan
