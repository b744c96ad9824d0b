#!/usr/bin/env bash
# Builds every libFuzzer target in fuzz/ with clang and runs each for FUZZ_SECONDS
# (default 60), as many at once as JOBS allows (default: the CPUs). Fails (non-zero
# exit) on any crash, hang, leak or sanitizer report; the input that caused it is
# kept under BUILD/fuzz-artifacts/TARGET/. The targets' own stderr is closed
# (-close_fd_mask=2); sanitizer and libFuzzer reports still show.
#
#   fuzz/run.sh [BUILD_DIR]     (default: build/fuzz, the fuzz preset's folder)
#
# The build is configured by the fuzz preset of CMakePresets.json (clang, KAVRO_FUZZ=ON),
# into BUILD_DIR when one is given.
#
# Each input of fuzz/corpus/TARGET/ is first run once whole: inputs kept because they
# once failed, checked on every run. Starting inputs for the fuzzing: those, what
# TARGET_corpus writes when that program exists, and, for ftio_* targets, the fixture
# streams (*.ft) of tests/fixtures ($KAVRO_FIXTURES_DIR, which the corpus programs read
# too), each at most the target's longest input. The growing corpus is kept in
# BUILD/fuzz-corpus/TARGET/ between runs. One line per target (runs, runs a second,
# libFuzzer's edge and feature coverage) goes to BUILD/fuzz-summary.txt.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
build=${1:-$root/build/fuzz}
[[ $build == /* ]] || build=$PWD/$build
seconds=${FUZZ_SECONDS:-60}
export KAVRO_FIXTURES_DIR=${KAVRO_FIXTURES_DIR:-$root/tests/fixtures}
fixtures=$KAVRO_FIXTURES_DIR
jobs=${JOBS:-$(nproc)}

# The longest input of each target, and its dictionary. A run costs about what its
# input's length costs, so each limit is the least that reaches what its target checks.
#   ftio_read_fuzz         80 KiB: a header of up to 16 KiB and records past the end
#                          of a 64 KiB block (the parts read blocks of that size)
#   run_fuzz               8 KiB: a table of a few hundred entries and a stream of
#                          more than two batches of flows
#   subscriber_table_fuzz  2 KiB: a header and some 150 entries; a header past its
#                          4 KiB limit is among the inputs run whole
# A target not named here gets -max_len=4096.
options() {
  case $1 in
    ftio_read_fuzz) echo "-max_len=81920" ;;
    run_fuzz) echo "-max_len=8192 -dict=$here/subscriber_table.dict" ;;
    subscriber_table_fuzz) echo "-max_len=2048 -dict=$here/subscriber_table.dict" ;;
    *) echo "-max_len=4096" ;;
  esac
}

cmake -S "$root" --preset fuzz -B "$build" >/dev/null
cmake --build "$build" --target kavro_fuzz_all -j "$jobs"

shopt -s nullglob
targets=()
for src in "$here"/*_fuzz.cc; do targets+=("$(basename "$src" .cc)"); done
if ((${#targets[@]} == 0)); then
  echo "fuzz/run.sh: no fuzz targets in $here" >&2
  exit 1
fi

common=(-timeout=10 -rss_limit_mb=2048 -error_exitcode=77 -timeout_exitcode=78 -close_fd_mask=2)

# fuzz_one TARGET: replays, then fuzzes; exit status 0 when nothing failed.
fuzz_one() {
  local t=$1 bin=$build/fuzz/$1 corpus=$build/fuzz-corpus/$1 start=$build/fuzz-start/$1
  local artifacts=$build/fuzz-artifacts/$1 log=$build/fuzz-$1.log opts max kept
  read -r -a opts <<<"$(options "$t")"
  max=${opts[0]#-max_len=}
  rm -rf "$start"
  mkdir -p "$corpus" "$start" "$artifacts"
  : >"$log"
  kept=("$here/corpus/$t"/*)
  if ((${#kept[@]} > 0)); then
    "$bin" "${common[@]}" -artifact_prefix="$artifacts/" "${kept[@]}" >>"$log" 2>&1 || return
    cp "${kept[@]}" "$start/"
  fi
  [[ -x $build/fuzz/${t}_corpus ]] && "$build/fuzz/${t}_corpus" "$start" >/dev/null
  if [[ $t == ftio_* && -d $fixtures ]]; then
    find "$fixtures" -name '*.ft' -size -"$((max + 1))"c -exec cp {} "$start/" \;
  fi
  # libFuzzer would cut a longer one to the limit: a stream cut short is one case, not many.
  find "$start" -type f -size +"${max}"c -delete
  echo "== $t: ${seconds}s, ${#kept[@]} kept inputs run whole, $(ls "$start" | wc -l) starting inputs," \
    "$(ls "$corpus" | wc -l) in corpus, ${opts[*]}" >>"$log"
  "$bin" -max_total_time="$seconds" "${opts[@]}" "${common[@]}" -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$corpus" "$start" >>"$log" 2>&1
}

# summary TARGET: one line of the final figures of TARGET's log.
summary() {
  awk -v t="$1" '
    /^stat::number_of_executed_units:/ { runs = $2 }
    /^stat::average_exec_per_sec:/ { rate = $2 }
    $2 == "DONE" { for (i = 1; i < NF; ++i) { if ($i == "cov:") cov = $(i + 1); if ($i == "ft:") ft = $(i + 1); if ($i == "corp:") corp = $(i + 1) } }
    END { printf "%-22s %9d runs %7d/s  cov %5d  ft %5d  corpus %s\n", t, runs, rate, cov, ft, corp }
  ' "$build/fuzz-$1.log"
}

running=0
for t in "${targets[@]}"; do
  if ((running >= jobs)); then
    wait -n || true
    running=$((running - 1))
  fi
  rm -f "$build/fuzz-$t.rc"
  {
    rc=0
    fuzz_one "$t" || rc=$?
    echo "$rc" >"$build/fuzz-$t.rc"
  } &
  running=$((running + 1))
done
wait

status=0
: >"$build/fuzz-summary.txt"
for t in "${targets[@]}"; do
  rc=$(cat "$build/fuzz-$t.rc" 2>/dev/null || echo 1)
  grep -m1 '^== ' "$build/fuzz-$t.log" || echo "== $t"
  tail -n 12 "$build/fuzz-$t.log"
  if ((rc != 0)); then
    echo "fuzz/run.sh: $t FAILED (exit $rc); log $build/fuzz-$t.log; inputs in $build/fuzz-artifacts/$t" >&2
    echo "$t FAILED (exit $rc)" >>"$build/fuzz-summary.txt"
    status=1
  else
    summary "$t" >>"$build/fuzz-summary.txt"
  fi
done
echo
cat "$build/fuzz-summary.txt"
exit $status
