#!/usr/bin/env bash
# The whole test run: dependencies, then the presets of CMakePresets.json built and
# tested in turn (release: every test, database and package tests included; asan:
# ASan+UBSan, all but the package test; clang: built with clang, the unit tests),
# clang-tidy over the sources (scripts/tidy.sh), fuzzing (fuzz/run.sh, the fuzz
# preset), the end-to-end tests under valgrind, the benchmark programs built (bench
# preset), and a hardening check of the release binary. Meant for a fresh Debian 12
# machine as root; safe to run again. Under CI=true (.ci/run) a test that cannot run
# fails instead of skipping; skipped tests are named in the summary either way.
#
# Environment: FUZZ_SECONDS (default 60) is handed to fuzz/run.sh; JOBS (default nproc).
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
repo=$(pwd)
jobs=${JOBS:-$(nproc)}
export FUZZ_SECONDS=${FUZZ_SECONDS:-60}
export CTEST_OUTPUT_ON_FAILURE=1

started=$SECONDS
summary=()
failed_stages=0
tests_passed=0
tests_failed=0
tests_skipped=0
skipped_tests=()

# Database servers of an interrupted ctest run would outlive it: stop them on the way out.
cleanup() {
  local d
  for d in "$repo"/build/*/tests/db/server; do
    if [[ -d "$d" ]]; then
      bash "$repo/tests/db/mariadb-server.sh" stop "$d" >/dev/null 2>&1 || true
    fi
  done
  for d in "$repo"/build/*/tests/db/postgresql; do
    if [[ -d "$d" ]]; then
      bash "$repo/tests/db/postgresql-server.sh" stop "$d" >/dev/null 2>&1 || true
    fi
  done
  for d in "$repo"/build/*/tests/db/galera; do
    if [[ -d "$d" ]]; then
      bash "$repo/tests/db/galera-cluster.sh" stop "$d" >/dev/null 2>&1 || true
    fi
  done
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

banner() {
  echo
  echo "==== $* ===="
}

record() {
  local name=$1 rc=$2 t0=$3
  if [[ $rc -eq 0 ]]; then
    summary+=("  ok    $name ($((SECONDS - t0)) s)")
  else
    summary+=("  FAIL  $name ($((SECONDS - t0)) s)")
    failed_stages=$((failed_stages + 1))
  fi
}

# Adds the counts of a ctest JUnit report to the totals, and each skipped test with
# its reason (the line after gtest's "Skipped", or a script's "SKIP: ...") to the list.
count_junit() {
  local xml=$1 n f s d
  [[ -f "$xml" ]] || return 0
  n=$(grep -m1 -o 'tests="[0-9]*"' "$xml" | tr -dc 0-9)
  f=$(grep -m1 -o 'failures="[0-9]*"' "$xml" | tr -dc 0-9)
  s=$(grep -m1 -o 'skipped="[0-9]*"' "$xml" | tr -dc 0-9)
  d=$(grep -m1 -o 'disabled="[0-9]*"' "$xml" | tr -dc 0-9)
  tests_passed=$((tests_passed + ${n:-0} - ${f:-0} - ${s:-0} - ${d:-0}))
  tests_failed=$((tests_failed + ${f:-0}))
  tests_skipped=$((tests_skipped + ${s:-0} + ${d:-0}))
  mapfile -t -O "${#skipped_tests[@]}" skipped_tests < <(awk -v build="$2" '
    /<testcase / { match($0, /name="[^"]*"/); name = substr($0, RSTART + 6, RLENGTH - 7); skip = 0; why = "" }
    /<skipped/ { skip = 1 }
    why == "" && (prev ~ /: Skipped$/ || /^SKIP: /) { why = $0; sub(/^SKIP: /, "", why) }
    { prev = $0 }
    /<\/testcase>/ && skip { print "  skipped  " build ": " name (why != "" ? " (" why ")" : "") }
  ' "$xml")
}

# build_and_test PRESET: configure, build and test one preset (build/PRESET); which
# tests run and in what environment is the test preset's business.
build_and_test() {
  local preset=$1 dir=$repo/build/$1 t0=$SECONDS rc=0
  banner "$preset: configure and build (preset $preset, build/$preset)"
  if cmake --preset "$preset" && cmake --build --preset "$preset" -j "$jobs"; then
    banner "$preset: ctest"
    rm -f "$dir/ctest-junit.xml"
    ctest --preset "$preset" -j "$jobs" --output-junit "$dir/ctest-junit.xml" || rc=$?
    count_junit "$dir/ctest-junit.xml" "$preset"
  else
    rc=1
  fi
  record "$preset: build + ctest" "$rc" "$t0"
}

banner "dependencies"
t0=$SECONDS
rc=0
bash scripts/install-deps.sh || rc=$?
record "dependencies (scripts/install-deps.sh)" "$rc" "$t0"
if [[ $rc -ne 0 ]]; then
  echo "test.sh: cannot go on without the build dependencies" >&2
  exit 1
fi

# release: optimised as Debian builds its packages (-O2 -g; GCC 12's -O3 gives false
# -Warray-bounds / -Wrestrict reports inside libstdc++ that -Werror would turn fatal),
# every test. asan: the same under ASan+UBSan, all but the package test. clang: the
# release build with clang, warnings as errors, and the unit tests.
for preset in release asan clang; do
  build_and_test "$preset"
done

# clang-tidy's checks (.clang-tidy) over the sources as the clang preset compiled them.
banner "clang-tidy (scripts/tidy.sh build/clang)"
t0=$SECONDS
rc=0
JOBS=$jobs bash scripts/tidy.sh build/clang || rc=$?
record "clang-tidy (scripts/tidy.sh)" "$rc" "$t0"

if [[ -f fuzz/run.sh ]]; then
  banner "fuzzing (fuzz/run.sh, FUZZ_SECONDS=$FUZZ_SECONDS)"
  t0=$SECONDS
  rc=0
  rm -f build/fuzz/fuzz-summary.txt
  JOBS=$jobs bash fuzz/run.sh build/fuzz || rc=$?
  record "fuzzing (fuzz/run.sh build/fuzz)" "$rc" "$t0"
  # Each target's runs, runs a second and coverage, under the stage's line.
  if [[ -f build/fuzz/fuzz-summary.txt ]]; then
    mapfile -t -O "${#summary[@]}" summary < <(sed 's/^/          /' build/fuzz/fuzz-summary.txt)
  fi
else
  summary+=("  --    fuzzing: fuzz/run.sh not present")
fi

# The end-to-end tests once more, every kavro_flow run under valgrind's memcheck.
if [[ -f scripts/valgrind-e2e.sh ]]; then
  banner "end-to-end tests under valgrind memcheck (scripts/valgrind-e2e.sh)"
  t0=$SECONDS
  rc=0
  bash scripts/valgrind-e2e.sh build/release || rc=$?
  record "valgrind memcheck of the end-to-end runs" "$rc" "$t0"
fi

# The benchmarks are built only when asked for; they must still compile, warning-free.
banner "benchmark programs (preset bench, build/bench; built, not run)"
t0=$SECONDS
rc=0
{ cmake --preset bench && cmake --build --preset bench -j "$jobs"; } || rc=$?
record "bench: build" "$rc" "$t0"

banner "hardening of the release binary"
t0=$SECONDS
rc=0
bash scripts/check-hardening.sh build/release/src/kavro_flow || rc=$?
record "hardening (scripts/check-hardening.sh)" "$rc" "$t0"

banner "summary ($((SECONDS - started)) s)"
printf '%s\n' "${summary[@]}"
if [[ ${#skipped_tests[@]} -gt 0 ]]; then
  printf '%s\n' "${skipped_tests[@]}"
fi
echo "(test counts below add up the ctest runs of the release and asan presets)"
if [[ $failed_stages -ne 0 ]]; then
  echo "test.sh: $failed_stages stage(s) FAILED"
  echo "ctest: $tests_passed passed, $tests_failed failed, $tests_skipped skipped"
  exit 1
fi
echo "test.sh: all stages passed"
echo "ctest: $tests_passed passed, $tests_failed failed, $tests_skipped skipped"
