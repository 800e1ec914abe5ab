#!/usr/bin/env bash
# Builds kestrup and runs every test tier, then prints one summary line per
# tier with the number of tests it ran. The tiers (TIERS below): unit, e2e,
# fault, tidy (clang-tidy and clang-format), windows (the Windows build
# under Wine), package, asan (every test under ASan+UBSan) and tsan (the
# threaded tests, the tool under ThreadSanitizer).
#
# A tier fails when its build fails, ctest fails, a CTest test of it failed
# or was reported skipped by CTest (as a test whose tool is missing is, e.g.
# the Windows tier without Wine), or no test of it passed. A case skipped
# inside a test (a Python unittest skipTest, counted from "OK (skipped=N)")
# does not fail the tier; the summary line shows it ("N cases inside, M of
# them skipped").
#
# A tier is left out only when named in KESTRUP_SKIP_TIERS (space-separated
# tier names, e.g. KESTRUP_SKIP_TIERS="windows"); the summary says so.
#
# Adding a tier is one line in TIERS below: "name|title|build preset|test
# preset". The test preset (CMakePresets.json) picks the tier's tests, by
# label, in the build of the build preset; a new build needs its configure
# and build presets too (as the tsan tier's build has). Each build is
# configured and built once, before the first tier that runs in it. A check
# such as clang-tidy becomes a tier by being a CTest test with a label of
# its own in an existing build and a test preset selecting that label, as
# the tidy tier is.
set -uo pipefail
cd "$(dirname "$0")/.."

TIERS=(
  "unit|release build, unit tests|test|unit"
  "e2e|release build, end-to-end suite|test|e2e"
  "fault|release build, faults and limits|test|fault"
  "tidy|clang-tidy and clang-format|test|tidy"
  "windows|kestrup.exe under Wine|test|windows"
  "package|install, example, man page, .deb|test|package"
  "asan|debug build under ASan+UBSan, every test|asan|asan"
  "tsan|the tool under TSan, parallel compression|tsan|tsan"
)

skip_tiers=" ${KESTRUP_SKIP_TIERS:-} "
results_dir=$PWD/build/test-results
mkdir -p "$results_dir"
declare -A build_status=()
summary=()
failed=0

# Prints "<count words>|<problem>" for one CTest JUnit file: the tests that
# passed, failed and were skipped, and the cases counted inside them (Python
# unittest, GoogleTest and the Windows tier's steps report their own).
count_junit() {
  python3 - "$1" <<'EOF'
import re, sys
import xml.etree.ElementTree as ET
try:
    cases = ET.parse(sys.argv[1]).getroot().iter("testcase")
except (OSError, ET.ParseError) as e:
    print(f"no results|cannot read {sys.argv[1]}: {e}")
    sys.exit()
passed, failed, skipped, inner, inner_skipped = [], [], [], 0, 0
for case in cases:
    name, status = case.get("name"), case.get("status")
    if case.find("skipped") is not None or status in ("notrun", "disabled"):
        skipped.append(name)
    elif status == "run" and case.find("failure") is None:
        passed.append(name)
    else:
        failed.append(name)
    out = case.findtext("system-out") or ""
    inner += sum(int(n) for n in re.findall(r"^Ran (\d+) tests? in ", out, re.M))
    inner_skipped += sum(int(n) for n in re.findall(r"^OK \(.*?skipped=(\d+)", out, re.M))
    inner += sum(int(n) for n in re.findall(r"^--- .*: passed, (\d+) cases", out, re.M))
words = f"{len(passed)} passed"
if failed:
    words += f", {len(failed)} failed"
if skipped:
    words += f", {len(skipped)} skipped"
if inner:
    words += f" ({inner} cases inside" + (f", {inner_skipped} of them skipped)" if inner_skipped else ")")
problem = ""
if failed:
    problem = "failed: " + " ".join(failed[:5]) + (" ..." if len(failed) > 5 else "")
elif skipped:
    problem = "skipped (a missing tool?): " + " ".join(skipped[:5]) + (" ..." if len(skipped) > 5 else "")
elif not passed:
    problem = "no test ran"
print(f"{words}|{problem}")
EOF
}

for tier in "${TIERS[@]}"; do
  IFS='|' read -r name title build test <<<"$tier"
  label=$(printf '%-8s %-42s' "$name" "$title")
  if [[ $skip_tiers == *" $name "* ]]; then
    summary+=("$label OFF   turned off by KESTRUP_SKIP_TIERS")
    continue
  fi
  started=$SECONDS
  if [[ -z ${build_status[$build]:-} ]]; then
    echo "=== build $build"
    if cmake --preset "$build" && cmake --build --preset "$build"; then
      build_status[$build]=ok
    else
      build_status[$build]=failed
    fi
  fi
  if [[ ${build_status[$build]} != ok ]]; then
    summary+=("$label FAIL  build $build failed")
    failed=1
    continue
  fi
  echo "=== tier $name: ctest --preset $test"
  junit=$results_dir/$name.xml
  rm -f "$junit"
  # Whole outputs in the results: the counts of cases are read from them.
  ctest --preset "$test" --output-junit "$junit" --test-output-size-passed 1048576 --test-output-size-failed 1048576
  rc=$?
  IFS='|' read -r counts problem <<<"$(count_junit "$junit")"
  if [[ $rc -ne 0 && -z $problem ]]; then
    problem="ctest exit status $rc"
  fi
  took="[$((SECONDS - started)) s]"  # with the build when the tier came first in it
  if [[ -n $problem ]]; then
    summary+=("$label FAIL  $counts; $problem $took")
    failed=1
  else
    summary+=("$label PASS  $counts $took")
  fi
done

echo
echo "=== summary (one line per tier; JUnit results in build/test-results/)"
printf '%s\n' "${summary[@]}"
echo "$SECONDS s in all"
if ((failed)); then
  echo "FAILED"
  exit 1
fi
if [[ -n ${KESTRUP_SKIP_TIERS:-} ]]; then
  echo "passed, with tiers turned off: KESTRUP_SKIP_TIERS=\"${KESTRUP_SKIP_TIERS}\""
else
  echo "all tiers passed"
fi
