#!/usr/bin/env bash
# The whole benchmark in one command (not part of CI):
#
#   bash bench/run.sh [--build DIR] [--quick] [--threads-only | --split-only | --engine-only]
#   bash bench/run.sh [--build DIR] [--quick] --baseline OLD [--threads-only] [--one-thread-only]
#                     [--split-only] [--rows REGEX] [--repeats N]
#
# Installs the peers and tools it needs when they are missing (as root, with
# apt-get), builds kestrup, the floor and the micro-benchmarks in Release
# (default build/bench), makes the corpora under bench/out/ (git-ignored),
# runs everything and writes the results into bench/README.md and
# bench/results.png. --threads-only runs only the thread counts (the
# section between the threads markers and bench/threads.png); --split-only
# only the split streams (KESTRUP_SPLIT) against pigz and 7zz; --engine-only
# only the engines (KESTRUP_ENGINE), libdeflate against zlib, pigz and
# 7zz -mx=9. --quick runs every cell once (a smoke test of the script, not a
# measurement).
#
# --baseline OLD runs this build against an older one instead: every
# kestrup row of the sets named (--threads-only, --one-thread-only: the
# single-threaded rows of the whole run, --split-only; none named: all
# three), the two builds interleaved, and writes the ratios into the
# README's section between the baseline markers. OLD is a kestrup binary or
# a commit, which bench/build_rev.sh builds the way this tree is built.
# --rows REGEX keeps the rows whose name it matches (printed only, the
# README untouched); --repeats N sets the rounds of the longest rows (5;
# shorter rows run more).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build="$root/build/bench"
quick=()
baseline=
while (($#)); do
  case "$1" in
    --build) build=$(realpath -m "$2"); shift 2 ;;
    --quick) quick+=(--quick); shift ;;
    --threads-only) quick+=(--threads-only); shift ;;
    --split-only) quick+=(--split-only); shift ;;
    --engine-only) quick+=(--engine-only); shift ;;
    --one-thread-only) quick+=(--one-thread-only); shift ;;
    --baseline) baseline=$2; shift 2 ;;
    --rows|--repeats) quick+=("$1" "$2"); shift 2 ;;
    *) echo "usage: bash bench/run.sh [--build DIR] [--quick] [--threads-only | --split-only | --engine-only]" >&2
       echo "       bash bench/run.sh [--build DIR] [--quick] --baseline OLD [--threads-only] [--one-thread-only]" \
            "[--split-only] [--rows REGEX] [--repeats N]" >&2
       exit 2 ;;
  esac
done

# These choose among the baseline's rows; alone they would run the whole
# benchmark instead, without a word.
if [[ -z $baseline ]]; then
  for word in "${quick[@]}"; do
    case "$word" in
      --one-thread-only|--rows|--repeats) echo "bash bench/run.sh: $word needs --baseline OLD" >&2; exit 2 ;;
    esac
  done
fi

bash "$root/scripts/install-test-deps.sh" --bench

# A new build directory gets the fresh flags; an existing one keeps its choice.
# shellcheck source=bench/build_flags.sh
. "$here/build_flags.sh"
fresh=()
[[ -f "$build/CMakeCache.txt" ]] || fresh=("${bench_fresh_flags[@]}")
cmake -S "$root" -B "$build" "${bench_build_flags[@]}" "${fresh[@]}" >/dev/null
cmake --build "$build" -j"$(nproc)" --target kestrup kestrup_floor writer_bench \
  kestrup_default_heap kestrup_trim_only kestrup_trim_1m >/dev/null
# The libdeflate engine's own timing, where the build has libdeflate.
if cmake --build "$build" --target help | grep libdeflate_cost >/dev/null; then
  cmake --build "$build" -j"$(nproc)" --target libdeflate_cost >/dev/null
fi

if [[ -n $baseline ]]; then
  if [[ -f $baseline ]]; then
    quick+=(--baseline "$(realpath "$baseline")")
  else
    old=$(bash "$here/build_rev.sh" "$baseline")
    quick+=(--baseline "$old")
  fi
fi

/usr/bin/python3 "$here/gen_corpora.py"
/usr/bin/python3 "$here/run_bench.py" "$build" "${quick[@]}"
