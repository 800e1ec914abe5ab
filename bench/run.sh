#!/usr/bin/env bash
# The whole benchmark in one command (not part of CI):
#
#   bash bench/run.sh [--build DIR] [--quick] [--threads-only | --split-only [--baseline KESTRUP] | --engine-only]
#
# Installs the peers and tools it needs when they are missing (as root, with
# apt-get), builds kestrup, the floor and the micro-benchmarks in Release
# (default build/bench), makes the corpora under bench/out/ (git-ignored),
# runs everything and writes the results into bench/README.md and
# bench/results.png. --threads-only runs only the thread counts (the
# section between the threads markers and bench/threads.png); --split-only
# only the split streams (KESTRUP_SPLIT) against pigz and 7zz, with
# --baseline an older kestrup to compare unset SIZE with; --engine-only
# only the engines (KESTRUP_ENGINE), libdeflate against zlib, pigz and
# 7zz -mx=9. --quick runs
# every cell once (a smoke test of the
# script, not a measurement).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build="$root/build/bench"
quick=()
while (($#)); do
  case "$1" in
    --build) build=$(realpath -m "$2"); shift 2 ;;
    --quick) quick+=(--quick); shift ;;
    --threads-only) quick+=(--threads-only); shift ;;
    --split-only) quick+=(--split-only); shift ;;
    --engine-only) quick+=(--engine-only); shift ;;
    --baseline) quick+=(--baseline "$(realpath "$2")"); shift 2 ;;
    *) echo "usage: bash bench/run.sh [--build DIR] [--quick] [--threads-only | --split-only [--baseline KESTRUP] | --engine-only]" >&2
       exit 2 ;;
  esac
done

bash "$root/scripts/install-test-deps.sh" --bench

# A new build directory gets no tests (they need GoogleTest); an existing one
# keeps its choice.
fresh=()
[[ -f "$build/CMakeCache.txt" ]] || fresh=(-DKESTRUP_BUILD_TESTS=OFF -DKESTRUP_WINDOWS_TIER=OFF)
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKESTRUP_BUILD_BENCH=ON "${fresh[@]}" >/dev/null
cmake --build "$build" -j"$(nproc)" --target kestrup kestrup_floor writer_bench \
  kestrup_default_heap kestrup_trim_only kestrup_trim_1m >/dev/null
# The libdeflate engine's own timing, where the build has libdeflate.
if cmake --build "$build" --target help | grep libdeflate_cost >/dev/null; then
  cmake --build "$build" -j"$(nproc)" --target libdeflate_cost >/dev/null
fi

/usr/bin/python3 "$here/gen_corpora.py"
/usr/bin/python3 "$here/run_bench.py" "$build" "${quick[@]}"
