#!/usr/bin/env bash
# Formats the project's C and C++ sources with clang-format and .clang-format.
#
#   bash scripts/format.sh          rewrite the files in place
#   bash scripts/format.sh --check  change nothing; list the files that would
#                                   change and fail if there are any
set -euo pipefail
cd "$(dirname "$0")/.."

mode=(-i)
case "${1:-}" in
  "") ;;
  --check) mode=(--dry-run -Werror) ;;
  *) echo "usage: bash scripts/format.sh [--check]" >&2; exit 2 ;;
esac

clang_format=${CLANG_FORMAT:-clang-format}
mapfile -t files < <(git ls-files '*.cpp' '*.c' '*.h')
if [[ ${mode[0]} == -i ]]; then
  "$clang_format" -i --style=file "${files[@]}"
  exit 0
fi
failed=0
for f in "${files[@]}"; do
  if ! "$clang_format" "${mode[@]}" --style=file "$f" >/dev/null 2>&1; then
    echo "would change: $f"
    failed=1
  fi
done
exit $failed
