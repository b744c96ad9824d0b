#!/usr/bin/env bash
# Builds every libFuzzer target in fuzz/ with clang and runs each for FUZZ_SECONDS
# (default 60). Fails (non-zero exit) on any crash, hang, leak or sanitizer report;
# the input that caused it is kept under BUILD/fuzz-artifacts/TARGET/. The targets'
# own stderr is closed (-close_fd_mask=2); sanitizer and libFuzzer reports still show.
#
#   fuzz/run.sh [BUILD_DIR]     (default: build/fuzz, the fuzz preset's folder)
#
# The build is configured by the fuzz preset of CMakePresets.json (clang, KAVRO_FUZZ=ON),
# into BUILD_DIR when one is given.
#
# Starting inputs for TARGET (the *_fuzz.cc file names): fuzz/corpus/TARGET/ when it
# exists, what TARGET_corpus writes when that program exists, and, for ftio_* targets,
# the fixture streams (*.ft) of tests/fixtures ($KAVRO_FIXTURES_DIR, which the corpus
# programs read too). The growing corpus is kept in BUILD/fuzz-corpus/TARGET/ between runs.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
build=${1:-$root/build/fuzz}
[[ $build == /* ]] || build=$PWD/$build
seconds=${FUZZ_SECONDS:-60}
export KAVRO_FIXTURES_DIR=${KAVRO_FIXTURES_DIR:-$root/tests/fixtures}
fixtures=$KAVRO_FIXTURES_DIR
jobs=${JOBS:-$(nproc)}

cmake -S "$root" --preset fuzz -B "$build" >/dev/null
cmake --build "$build" --target kavro_fuzz_all -j "$jobs"

shopt -s nullglob
targets=()
for src in "$here"/*_fuzz.cc; do targets+=("$(basename "$src" .cc)"); done
if ((${#targets[@]} == 0)); then
  echo "fuzz/run.sh: no fuzz targets in $here" >&2
  exit 1
fi

status=0
for t in "${targets[@]}"; do
  bin=$build/fuzz/$t
  corpus=$build/fuzz-corpus/$t
  start=$build/fuzz-start/$t
  artifacts=$build/fuzz-artifacts/$t
  rm -rf "$start"
  mkdir -p "$corpus" "$start" "$artifacts"
  [[ -d $here/corpus/$t ]] && cp -r "$here/corpus/$t/." "$start/"
  [[ -x $build/fuzz/${t}_corpus ]] && "$build/fuzz/${t}_corpus" "$start" >/dev/null
  if [[ $t == ftio_* && -d $fixtures ]]; then
    find "$fixtures" -name '*.ft' -size -256k -exec cp {} "$start/" \;
  fi
  echo "== $t: ${seconds}s, $(ls "$start" | wc -l) starting inputs, $(ls "$corpus" | wc -l) in corpus"
  rc=0
  "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=262144 \
    -error_exitcode=77 -timeout_exitcode=78 -print_final_stats=1 -close_fd_mask=2 \
    -artifact_prefix="$artifacts/" "$corpus" "$start" >"$build/fuzz-$t.log" 2>&1 || rc=$?
  tail -n 12 "$build/fuzz-$t.log"
  if ((rc != 0)); then
    echo "fuzz/run.sh: $t FAILED (exit $rc); log $build/fuzz-$t.log; inputs in $artifacts" >&2
    status=1
  fi
done
exit $status
