#!/usr/bin/env bash
# The whole test run: dependencies, release build + all tests (database and package
# tests included), ASan+UBSan build + its tests, fuzzing, and a hardening check of the
# release binary. Meant for a fresh Debian 12 machine as root; safe to run again.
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

# Database servers of an interrupted ctest run would outlive it: stop them on the way out.
cleanup() {
  local d
  for d in "$repo"/build/*/tests/db/server; do
    if [[ -d "$d" ]]; then
      bash "$repo/tests/db/mariadb-server.sh" stop "$d" >/dev/null 2>&1 || true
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

# Adds the counts of a ctest JUnit report to the totals.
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
}

# configure DIR CMAKE_ARGS...: the generator is chosen only for a new build folder.
configure() {
  local dir=$1
  shift
  local gen=()
  if [[ ! -f "$dir/CMakeCache.txt" ]] && command -v ninja >/dev/null; then
    gen=(-G Ninja)
  fi
  cmake -S "$repo" -B "$dir" "${gen[@]}" "$@"
}

# build_and_test NAME DIR CTEST_ARGS -- CMAKE_ARGS...
build_and_test() {
  local name=$1 dir=$2 t0=$SECONDS rc=0
  shift 2
  local ctest_args=()
  while [[ $# -gt 0 && "$1" != -- ]]; do
    ctest_args+=("$1")
    shift
  done
  shift
  banner "$name: configure and build ($dir)"
  if configure "$dir" "$@" && cmake --build "$dir" -j "$jobs"; then
    banner "$name: ctest"
    rm -f "$dir/ctest-junit.xml"
    (cd "$dir" && ctest --output-on-failure -j "$jobs" --output-junit ctest-junit.xml "${ctest_args[@]}") || rc=$?
    count_junit "$dir/ctest-junit.xml"
  else
    rc=1
  fi
  record "$name" "$rc" "$t0"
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

# Optimised as Debian builds its packages (-O2 -g); GCC 12's -O3 gives false
# -Warray-bounds / -Wrestrict reports inside libstdc++ that -Werror would turn fatal.
build_and_test "release build + ctest" build/release -- \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVRO_WERROR=ON

# The end-to-end tests once more, every kavro_flow run under valgrind's memcheck.
if [[ -f scripts/valgrind-e2e.sh ]]; then
  banner "end-to-end tests under valgrind memcheck (scripts/valgrind-e2e.sh)"
  t0=$SECONDS
  rc=0
  bash scripts/valgrind-e2e.sh build/release || rc=$?
  record "valgrind memcheck of the end-to-end runs" "$rc" "$t0"
fi

# libfaketime is preloaded in some tests; ASan then must not insist on coming first.
export ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
build_and_test "ASan+UBSan build + ctest (no package test)" build/asan -LE package -- \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVRO_SANITIZE=ON -DKAVRO_WERROR=ON -DKAVRO_BENCH=OFF
unset ASAN_OPTIONS UBSAN_OPTIONS

if [[ -f fuzz/run.sh ]]; then
  banner "fuzzing (fuzz/run.sh, FUZZ_SECONDS=$FUZZ_SECONDS)"
  t0=$SECONDS
  rc=0
  bash fuzz/run.sh build/fuzz || rc=$?
  record "fuzzing (fuzz/run.sh build/fuzz)" "$rc" "$t0"
else
  summary+=("  --    fuzzing: fuzz/run.sh not present")
fi

banner "hardening of the release binary"
t0=$SECONDS
rc=0
bash scripts/check-hardening.sh build/release/src/kavro_flow || rc=$?
record "hardening (scripts/check-hardening.sh)" "$rc" "$t0"

banner "summary ($((SECONDS - started)) s)"
printf '%s\n' "${summary[@]}"
echo "(test counts below add up the ctest runs of both builds)"
if [[ $failed_stages -ne 0 ]]; then
  echo "test.sh: $failed_stages stage(s) FAILED"
  echo "ctest: $tests_passed passed, $tests_failed failed, $tests_skipped skipped"
  exit 1
fi
echo "test.sh: all stages passed"
echo "ctest: $tests_passed passed, $tests_failed failed, $tests_skipped skipped"
