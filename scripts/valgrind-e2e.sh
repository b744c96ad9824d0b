#!/usr/bin/env bash
# Runs the end-to-end tests of kavro_flow (tests/e2e and tests/faults; the database
# tests need ctest's server) with every kavro_flow run under valgrind's memcheck. Any
# memcheck error or definite/indirect leak makes that run exit 99 and print its report
# on standard error, which fails the test that made the run.
#
#   scripts/valgrind-e2e.sh [BUILD_DIR]     (default: build/release; not a sanitizer build)
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
build=${1:-build/release}

if ! command -v valgrind >/dev/null; then
  echo "valgrind-e2e: valgrind not found (apt-get install valgrind)" >&2
  exit 1
fi
if grep -q '^KAVRO_SANITIZE:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null; then
  echo "valgrind-e2e: $build is a sanitizer build; give a plain one" >&2
  exit 1
fi

# Only the leaks that fail a run are shown: a run ends without joining the threads it
# keeps for the work after the counting, whose blocks valgrind calls possibly lost.
export KAVRO_FLOW_WRAPPER="valgrind -q --tool=memcheck --error-exitcode=99 --leak-check=full --show-leak-kinds=definite,indirect --errors-for-leak-kinds=definite,indirect --track-fds=no"
status=0
for t in "$build/tests/e2e/kavro_flow_e2e_tests" "$build/tests/faults/kavro_fault_tests"; do
  if [[ ! -x $t ]]; then
    echo "valgrind-e2e: $t not built" >&2
    status=1
    continue
  fi
  echo "== $(basename "$t") with kavro_flow under memcheck"
  # A hang must not hold the whole test run: the programs take minutes, not twenty.
  timeout 1200 "$t" --gtest_brief=1 || status=1
done
exit $status
