#!/usr/bin/env bash
# Builds the tool as it was at a commit, for run.sh's --baseline:
#
#   bash bench/build_rev.sh REV     prints the path of that build's kestrup
#
# The commit is checked out into a temporary worktree under build/rev/ (git
# worktree add --detach; removed again after the build) and built in Release
# with the flags run.sh gives a fresh build of the current tree, so that the
# two builds differ only in their sources. The build stays in
# build/rev/SHA/ and is reused when its tool is already there.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
if (($# != 1)); then
  echo "usage: bash bench/build_rev.sh REV" >&2
  exit 2
fi
sha=$(git -C "$root" rev-parse --verify "$1^{commit}")
out="$root/build/rev/$sha"
if [[ ! -x "$out/kestrup" ]]; then
  src="$root/build/rev/$sha.src"
  # A worktree left by a build that was stopped.
  git -C "$root" worktree remove --force "$src" >/dev/null 2>&1 || rm -rf "$src"
  git -C "$root" worktree add --detach "$src" "$sha" >/dev/null 2>&1
  trap 'git -C "$root" worktree remove --force "$src" >/dev/null 2>&1 || rm -rf "$src"' EXIT
  # shellcheck source=bench/build_flags.sh
  . "$here/build_flags.sh"
  cmake -S "$src" -B "$out" "${bench_build_flags[@]}" "${bench_fresh_flags[@]}" >/dev/null
  cmake --build "$out" -j"$(nproc)" --target kestrup >/dev/null
fi
echo "$out/kestrup"
