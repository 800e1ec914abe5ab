#!/usr/bin/env bash
# Shows that README's two commands work as a new user meets them: in a fresh
# clone of the committed HEAD, build-and-run then the test command; in a
# second fresh clone, the test command then build-and-run. The commands are
# read from README.md itself (its first two sh blocks). Fails when a command
# fails, the tool prints no banner, or a tier of the test command counts no
# test. Then a plain configure and build, as a packager or a project that
# adds kestrup as a subdirectory does it, with GoogleTest hidden: it must
# build the library and the tool, in Release, with the tests off and a
# one-line note saying so. Then checks the Debian packages' install and removal
# (scripts/check-deb-install.sh) when run as root.
#
#   bash scripts/check-readme.sh [work dir]    (default: a new temporary dir)
#
# Outside the test command, since it runs the test command. Takes several
# minutes: each clone builds everything.
set -euo pipefail
repo=$(git -C "$(dirname "$0")/.." rev-parse --show-toplevel)
commit=$(git -C "$repo" rev-parse HEAD)
work=${1:-$(mktemp -d /tmp/kestrup-check-readme.XXXXXX)}
mkdir -p "$work"
unset KESTRUP_SKIP_TIERS  # every tier must run

# The first two ```sh blocks of README.md: build-and-run, then test.
readme_command() {
  awk -v want="$2" '/^```sh$/ { n++; inside = 1; next } /^```$/ { inside = 0 } inside && n == want' "$1/README.md"
}

fresh_clone() {
  rm -rf "$1"
  git clone -q --no-local "$repo" "$1"
  git -C "$1" checkout -q --detach "$commit"
}

failed=0
report=()

# Runs command number $2 of README in clone $1; $3 labels the run.
run_command() {
  local dir=$1 which=$2 label=$3 cmd log
  cmd=$(readme_command "$dir" "$which")
  log=$work/$label.log
  if [[ -z $cmd ]]; then
    report+=("$label: README has no command $which")
    failed=1
    return
  fi
  echo "=== $label: $cmd"
  if (cd "$dir" && bash -c "$cmd") >"$log" 2>&1; then
    rc=0
  else
    rc=$?
  fi
  if ((which == 1)); then
    if ((rc != 0)) || ! grep -q "^kestrup .*, using Zlib version .* by Quenmark$" "$log"; then
      report+=("$label: FAILED (exit $rc, see $log)")
      failed=1
    else
      report+=("$label: passed, banner: $(grep -m1 '^kestrup ' "$log")")
    fi
    return
  fi
  local lines
  lines=$(sed -n '/^=== summary/,$p' "$log")
  report+=("$label: exit status $rc")
  while IFS= read -r line; do report+=("  $line"); done <<<"$lines"
  if ((rc != 0)) || [[ -z $lines ]]; then
    failed=1
  fi
  # A tier whose count is 0, or that did not pass, fails the check.
  if grep -Eq '^[a-z0-9_-]+ .* (FAIL|OFF) ' <<<"$lines" ||
     grep -Eq '^[a-z0-9_-]+ .* PASS  0 passed' <<<"$lines" ||
     ! grep -Eq '^[a-z0-9_-]+ .* PASS  [1-9][0-9]* passed' <<<"$lines"; then
    failed=1
  fi
}

a=$work/build-first
b=$work/test-first
fresh_clone "$a"
run_command "$a" 1 "build-first.1-build-and-run"
run_command "$a" 2 "build-first.2-test"
fresh_clone "$b"
run_command "$b" 2 "test-first.1-test"
run_command "$b" 1 "test-first.2-build-and-run"

# A plain configure, GoogleTest hidden as if it were not installed.
plain_log=$work/plain-configure.log
echo "=== plain configure and build, GoogleTest hidden"
if (cd "$a" && cmake -S . -B build/plain -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON && cmake --build build/plain -j 2) \
     >"$plain_log" 2>&1 &&
   grep -qx -- "-- kestrup: tests off (no GoogleTest; bash scripts/install-test-deps.sh installs it)" "$plain_log" &&
   grep -qx "CMAKE_BUILD_TYPE:STRING=Release" "$a/build/plain/CMakeCache.txt" &&
   [[ -f $a/build/plain/libkestrup.a && ! -e $a/build/plain/CTestTestfile.cmake ]] &&
   "$a/build/plain/kestrup" | grep -q "^kestrup .*, using Zlib version .* by Quenmark$"; then
  report+=("plain configure: passed (Release, tests off, library and tool built)")
else
  report+=("plain configure: FAILED (see $plain_log)")
  failed=1
fi

if [[ $(id -u) -eq 0 ]]; then
  echo "=== package install check"
  if (cd "$a" && bash scripts/check-deb-install.sh) >"$work/deb-install.log" 2>&1; then
    report+=("deb install: $(tail -n 1 "$work/deb-install.log")")
  else
    report+=("deb install: FAILED (see $work/deb-install.log)")
    failed=1
  fi
else
  report+=("deb install: not checked (needs root)")
fi

echo
echo "=== check-readme: commit $commit, logs in $work"
printf '%s\n' "${report[@]}"
if ((failed)); then
  echo "check-readme: FAILED"
  exit 1
fi
echo "check-readme: passed"
