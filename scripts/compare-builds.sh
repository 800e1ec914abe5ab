#!/usr/bin/env bash
# Proves that a change to kestrup changes no behaviour: builds an earlier
# commit and the current tree (release builds), runs both binaries over one
# table of command lines, settings and limits, and compares the archive
# bytes, standard output, standard error, exit status and the files left in
# the archive's directory, byte for byte. One line per case, then a summary;
# exit status 0 when every case is identical, 1 on any difference, 2 when a
# build or the set-up failed.
#
#   bash scripts/compare-builds.sh BASE_REV [NEW_REV]
#
# BASE_REV (and NEW_REV, default: the working tree as it is, uncommitted
# changes included) is built from a temporary worktree and kept under
# build/compare/<commit>/ for the next run. The working tree is built with
# the release preset (build/release).
#
# The table (scripts/compare_builds.py): levels -0 -1 -6 -9, -p, -c, -C and
# list files (comments, # lines, missing and unreadable entries, a list
# that is a directory); KESTRUP_THREADS unset, 1, 2, 3, 8, 64 crossed with
# KESTRUP_SPLIT unset, 32K, 50000, 1M; KESTRUP_THREADS_MEMORY 0, 20000,
# 3000000; bad values of each variable; failures mid-run (a missing file,
# an unreadable one, a directory named as a file, the archive named as its
# own input); a disk that fills (RLIMIT_FSIZE, as `ulimit -f`, with SIGXFSZ
# ignored so that the write fails with EFBIG, as the tool itself has it now;
# an older build left it at its default and was killed, which would
# compare only its death), descriptor limits (`ulimit -n`) and
# address-space limits (`ulimit -v`); standard output on a full device or
# closed. The corpus is generated once per run
# (text, binary, random, zeros, files at the split boundaries, stored files
# over 1 MiB) and both binaries read the same files, so dates agree. As
# root every case runs as nobody, so that an unreadable file is one.
#
# Environment: COMPARE_JOBS (parallel cases, default nproc), COMPARE_KEEP=1
# keeps the run directory (its path is printed), COMPARE_SIGXFSZ=default
# runs the file size limits with SIGXFSZ left at its default action.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

if (($# < 1 || $# > 2)); then
  echo "usage: bash scripts/compare-builds.sh BASE_REV [NEW_REV]" >&2
  exit 2
fi

# Builds commit $1 in a temporary worktree; prints the path of its binary.
build_rev() {
  local sha cache wt
  sha=$(git rev-parse --verify "$1^{commit}") || { echo "compare: no commit $1" >&2; return 2; }
  cache=$root/build/compare/$sha
  if [[ ! -x $cache/kestrup ]]; then
    wt=$(mktemp -d "${TMPDIR:-/tmp}/kestrup-compare-XXXXXX")
    git worktree add --quiet --detach "$wt/src" "$sha" >&2
    if ! (cd "$wt/src" && cmake --preset release >"$wt/build.log" 2>&1 &&
      cmake --build --preset release >>"$wt/build.log" 2>&1); then
      tail -n 30 "$wt/build.log" >&2
      git worktree remove --force "$wt/src" >&2 || true
      rm -rf "$wt"
      echo "compare: building $1 ($sha) failed" >&2
      return 2
    fi
    mkdir -p "$cache"
    cp "$wt/src/build/release/kestrup" "$cache/kestrup"
    git worktree remove --force "$wt/src" >&2
    rm -rf "$wt"
  fi
  echo "$cache/kestrup"
}

base_bin=$(build_rev "$1") || exit 2
if (($# == 2)); then
  new_bin=$(build_rev "$2") || exit 2
  new_name=$(git rev-parse --short "$2")
else
  if ! { cmake --preset release >/tmp/compare-build-$$.log 2>&1 &&
    cmake --build --preset release >>/tmp/compare-build-$$.log 2>&1; }; then
    tail -n 30 /tmp/compare-build-$$.log >&2
    rm -f /tmp/compare-build-$$.log
    echo "compare: building the working tree failed" >&2
    exit 2
  fi
  rm -f /tmp/compare-build-$$.log
  new_bin=$root/build/release/kestrup
  new_name="working tree"
  git diff --quiet HEAD -- || new_name="working tree (uncommitted changes)"
fi
echo "compare: base $(git rev-parse --short "$1") against $new_name"
exec python3 "$root/scripts/compare_builds.py" "$base_bin" "$new_bin"
