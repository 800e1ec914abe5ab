#!/usr/bin/env bash
# Runs clang-tidy (checks in .clang-tidy) over every project source in a
# build's compile_commands.json, in parallel, and fails on any finding.
#
#   bash scripts/tidy.sh [BUILD_DIR]     default build/test
#
# Only the project's own sources are read (tool/, zip/, io/, platform/,
# tests/, bench/), each once; headers are checked through them. Exit status:
# 0 clean, 1 findings, 77 clang-tidy or the compile commands are missing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$root/build/test}")
tidy=${CLANG_TIDY:-clang-tidy}

if ! command -v "$tidy" >/dev/null; then
  echo "tidy: $tidy not found (bash scripts/install-test-deps.sh installs it)" >&2
  exit 77
fi
if [[ ! -f $build/compile_commands.json ]]; then
  echo "tidy: no $build/compile_commands.json (configure that build first)" >&2
  exit 77
fi

mapfile -t files < <(python3 - "$build/compile_commands.json" "$root" <<'PY'
import json, os, sys
root = sys.argv[2] + os.sep
dirs = ("tool", "zip", "io", "platform", "tests", "bench")
seen = set()
for entry in json.load(open(sys.argv[1])):
    path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    if path.startswith(root) and path[len(root):].split(os.sep)[0] in dirs and path not in seen:
        seen.add(path)
        print(path)
PY
)
if ((${#files[@]} == 0)); then
  echo "tidy: no project source in $build/compile_commands.json" >&2
  exit 1
fi

jobs=$(nproc)
out=$(mktemp)
trap 'rm -f "$out"' EXIT
# GCC's own warning options in the compile commands mean nothing to clang.
status=0
printf '%s\0' "${files[@]}" |
  xargs -0 -P "$jobs" -n 1 "$tidy" -p "$build" --quiet --extra-arg=-Wno-unknown-warning-option >"$out" 2>/dev/null ||
  status=$?
if ((status != 0)) || grep -q 'warning:\|error:' "$out"; then
  cat "$out"
  echo "tidy: findings in ${#files[@]} sources (checks: .clang-tidy)"
  exit 1
fi
echo "tidy: ${#files[@]} sources, no finding"
