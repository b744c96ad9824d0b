#!/usr/bin/env bash
# Checks first that every C++ source of the project follows .clang-format, then
# runs clang-tidy with the checks of .clang-tidy (tests/.clang-tidy for the tests)
# over the sources of src/, tools/ and tests/, as a build compiled them
# (BUILD/compile_commands.json), and prints each finding once. Exits non-zero when a
# source is not formatted, there is any finding, or clang-tidy fails.
#
#   scripts/tidy.sh [BUILD_DIR]    (default: build/clang, the clang preset's folder)
#
# Environment: JOBS (default nproc).
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
repo=$(pwd)
build=${1:-build/clang}
jobs=${JOBS:-$(nproc)}

if [[ ! -f $build/compile_commands.json ]]; then
  echo "tidy: no $build/compile_commands.json (configure and build that preset first)" >&2
  exit 2
fi
command -v run-clang-tidy >/dev/null || {
  echo "tidy: run-clang-tidy not found (apt-get install clang-tidy)" >&2
  exit 2
}
command -v clang-format >/dev/null || {
  echo "tidy: clang-format not found (apt-get install clang-format)" >&2
  exit 2
}

# Formatting: what clang-format would change, one line a file. The folders of C++
# sources, not git's list: a clean machine may have no git, and an empty list would
# pass.
mapfile -t sources < <(find src tools tests bench fuzz -type f \( -name '*.cc' -o -name '*.h' \) | sort)
if ((${#sources[@]} == 0)); then
  echo "tidy: no C++ sources found below $repo" >&2
  exit 2
fi
unformatted=$(printf '%s\0' "${sources[@]}" | xargs -0 -n 16 -P "$jobs" clang-format --dry-run 2>&1 |
  grep -oE '^[^:]+\.(cc|h):' | sort -u | sed 's/:$//' || true)
if [[ -n $unformatted ]]; then
  sed 's/$/: not as .clang-format has it (clang-format -i FILE)/' <<<"$unformatted"
  echo "tidy: $(wc -l <<<"$unformatted") of ${#sources[@]} sources not formatted"
  exit 1
fi
echo "tidy: all ${#sources[@]} sources formatted as .clang-format has it"

log=$(mktemp)
trap 'rm -f "$log"' EXIT
rc=0
run-clang-tidy -p "$build" -j "$jobs" -quiet "^$repo/(src|tools|tests)/" >"$log" 2>&1 || rc=$?

# A header's finding is said once for every file that includes it: once is enough.
findings=$(sed 's/\x1b\[[0-9;]*m//g' "$log" | grep -E '^/[^ ]+:[0-9]+:[0-9]+: (warning|error): ' |
  sed "s|^$repo/||" | sort -u || true)
files=$(grep -cE "\"file\": \"$repo/(src|tools|tests)/" "$build/compile_commands.json" || true)
if [[ -n $findings ]]; then
  echo "$findings"
  echo "tidy: $(wc -l <<<"$findings") finding(s) in $files files"
  exit 1
fi
if ((rc != 0)); then
  sed 's/\x1b\[[0-9;]*m//g' "$log" | tail -n 40 >&2
  echo "tidy: clang-tidy failed (exit $rc)" >&2
  exit 1
fi
echo "tidy: no findings in $files files"
