#!/usr/bin/env bash
# The speed benchmark of kavro_flow, in one go: builds the bench preset, makes its
# inputs (once; they are kept in the work folder), times every scenario against the
# floors measured in the same run, and prints one table of times, ratios, targets
# and peak memory.
#
#   bench/run.sh              full size (10,000,000 flows; ~3.5 GB of inputs)
#   BENCH_SCALE=small bench/run.sh   a tenth of the flows, 2^16/2^20 sweeps
#
# Environment: BENCH_BUILD (build folder, default build/bench), BENCH_DIR (inputs
# and results, default bench/work), BENCH_RUNS (timed runs per scenario, default 5;
# the median is reported), BENCH_PAIRS (runs in turn with S1 plain for the ratios
# held against it, and of a day's files with --flow-time and without, default 61),
# BENCH_JOBS (build jobs), BENCH_DB=1 (then the database stage too, bench/db.sh: the
# whole job into private servers; minutes).
# Needs: cmake, a C++20 compiler, zlib, hyperfine, GNU time (/usr/bin/time), jq.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD:-$repo/build/bench}
scale=${BENCH_SCALE:-full}
work=${BENCH_DIR:-$repo/bench/work}/$scale
runs=${BENCH_RUNS:-5}
pairs=${BENCH_PAIRS:-61}
export LC_ALL=C  # EPOCHREALTIME and awk's numbers with a decimal point
jobs=${BENCH_JOBS:-$(nproc)}

for tool in cmake hyperfine jq /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is needed" >&2; exit 1; }
done

case $scale in
  full) flows=10000000 sweep_small=$((1 << 20)) sweep_big=$((1 << 24)) out_rows=$((1 << 24)) part_flows=1000000
    slot_flows=20000 ;;
  small) flows=1000000 sweep_small=$((1 << 16)) sweep_big=$((1 << 20)) out_rows=$((1 << 20)) part_flows=100000
    slot_flows=2000 ;;
  *) echo "run.sh: BENCH_SCALE is full or small" >&2; exit 2 ;;
esac
addrs=50000 table_small=50000 table_big=1000000

# --- build -----------------------------------------------------------------------
# The bench preset: the release configuration with the benchmark programs.
if [[ ! -f $build/CMakeCache.txt ]]; then
  cmake -S "$repo" --preset bench -B "$build" >/dev/null
fi
cmake --build "$build" -j "$jobs" --target kavro_flow kavro_text2flow bench_gen bare_read \
  bare_inflate bench_output >/dev/null
cpus=$(nproc)
flow=$build/src/kavro_flow
t2f=$build/tools/text2flow/kavro_text2flow
bgen=$build/bench/bench_gen

# --- inputs (made once; the generator is deterministic) --------------------------
mkdir -p "$work/results"
v=2  # bump when bench_gen's output changes
make_input() {  # FILE COMMAND...: runs COMMAND > FILE.tmp, renamed when complete
  local file=$1; shift
  [[ -s $file ]] && return 0
  echo "making $(basename "$file") ..." >&2
  "$@" >"$file.tmp"
  mv "$file.tmp" "$file"
}
flows_ft=$work/flows-$flows-v$v.ft
flows_z6=$work/flows-$flows-v$v.z6.ft
sweep_s=$work/sweep-$sweep_small-v$v.ft
sweep_b=$work/sweep-$sweep_big-v$v.ft
tab_s=$work/table-$table_small-v$v.txt
tab_b=$work/table-$table_big-v$v.txt
empty_ft=$work/empty-v$v.ft
sweep_10s=$work/sweep10-$sweep_small-v$v.ft
sweep_10b=$work/sweep10-$((1 << 22))-v$v.ft
make_input "$flows_ft" sh -c "'$bgen' flows $flows $addrs | '$t2f'"
make_input "$flows_z6" sh -c "'$bgen' flows $flows $addrs | '$t2f' -z 6"
make_input "$sweep_s" sh -c "'$bgen' sweep $sweep_small | '$t2f'"
make_input "$sweep_b" sh -c "'$bgen' sweep $sweep_big | '$t2f'"
make_input "$tab_s" "$bgen" table $table_small $addrs
make_input "$tab_b" "$bgen" table $table_big $addrs
make_input "$empty_ft" sh -c "'$bgen' flows 0 1 | '$t2f'"  # a header line only: no flows
# A sweep of 100.64.0.0/10: 2^20 addresses of it, and all 2^22.
make_input "$sweep_10s" sh -c "'$bgen' sweep $sweep_small 100.64.0.0 | '$t2f'"
make_input "$sweep_10b" sh -c "'$bgen' sweep $((1 << 22)) 100.64.0.0 | '$t2f'"
# S5 and S6: twelve files of other flows over the same addresses, compressed and
# plain, and the twelve joined into one compressed stream.
parts_z6=() parts_ft=()
for k in $(seq 1 12); do
  parts_z6+=("$work/part$k-$part_flows-v$v.z6.ft")
  parts_ft+=("$work/part$k-$part_flows-v$v.ft")
  make_input "${parts_z6[-1]}" sh -c "'$bgen' flows $part_flows $addrs $k | '$t2f' -z 6"
  make_input "${parts_ft[-1]}" sh -c "'$bgen' flows $part_flows $addrs $k | '$t2f'"
done
# A day of a collector's five-minute files: 288 plain files of one day's flows, with
# the time fields --flow-time reads.
day_files=()
for k in $(seq 0 287); do
  day_files+=("$work/slot$k-$slot_flows-v$v.ft")
  make_input "${day_files[-1]}" sh -c "'$bgen' slot $slot_flows $addrs $k | '$t2f'"
done
joined_z6=$work/joined-$part_flows-v$v.z6.ft
make_input "$joined_z6" sh -c "{ '$bgen' flows 0 1; for k in \$(seq 1 12); do '$bgen' flows $part_flows $addrs \$k | tail -n +2; done; } | '$t2f' -z 6"

# --- measuring -------------------------------------------------------------------
# time_cmd NAME 'COMMAND': median wall seconds over $runs runs (after one warm-up
# run, so every input is in the page cache) into T[NAME], peak RSS in KiB of one
# more run under GNU time into M[NAME]. COMMAND is run by sh, output discarded.
declare -A T M
time_cmd() {
  local name=$1 cmd=$2 json=$work/results/$1.json
  hyperfine --style none --warmup 1 --runs "$runs" --export-json "$json" "$cmd" \
    >"$work/results/$name.log" 2>&1 || { cat "$work/results/$name.log" >&2; exit 1; }
  T[$name]=$(jq -r '.results[0].median' "$json")
  M[$name]=$( { /usr/bin/time -v sh -c "exec $cmd" 2>&1 >/dev/null; } |
    awk -F': ' '/Maximum resident set size/ {print $2}')
}

# pair_ratio NAME 'COMMAND A' 'COMMAND B': A and B in turn $pairs times (ABBA, so
# that a drift of the machine's speed falls on both alike), after a warm-up run
# of each, into R[NAME]: the median of the pairs' A/B wall-time ratios. The ratios
# of variants against S1 plain are a few per cent of a 50-ms run, which two medians
# taken apart measure no better than the machine's drift between them. Each
# command is run by this shell itself, no shell of its own, output discarded.
declare -A R
pair_ratio() {
  local name=$1 a=$2 b=$3 i t0 t1 t2 first second ratios=()
  eval "$a" && eval "$b" || { echo "run.sh: $name: a command failed" >&2; exit 1; }
  for ((i = 0; i < pairs; i++)); do
    first=$a second=$b
    ((i % 2 == 0)) || first=$b second=$a
    t0=$EPOCHREALTIME
    eval "$first"
    t1=$EPOCHREALTIME
    eval "$second"
    t2=$EPOCHREALTIME
    if ((i % 2 == 0)); then
      ratios+=("$(awk -v a="$t0" -v b="$t1" -v c="$t2" 'BEGIN {printf "%.6f", (b - a) / (c - b)}')")
    else
      ratios+=("$(awk -v a="$t0" -v b="$t1" -v c="$t2" 'BEGIN {printf "%.6f", (c - b) / (b - a)}')")
    fi
  done
  R[$name]=$(printf '%s\n' "${ratios[@]}" | sort -g | sed -n "$(((pairs + 1) / 2))p")
}

echo "measuring ($scale, $runs runs each) ..." >&2
time_cmd bare_read "'$build/bench/bare_read' < '$flows_ft' > /dev/null"
time_cmd bare_inflate "'$build/bench/bare_inflate' < '$flows_z6' > /dev/null"
s1="'$flow' -l -c -i '$tab_s' < '$flows_ft' > /dev/null"
time_cmd s1_plain "$s1"
# Sampling rates and observation points, interfaces named: bench_gen's flows come
# from exporter 0.0.0.0 on interfaces 0, so every flow is judged, scaled and
# counted. The line held to its goal gives that exporter the rate 1, so that the
# run writes S1 plain's SQL (checked) and the ratio is the judging's alone; with
# the rate 100 more addresses pass the cache threshold and the run writes more.
# The exporters and interfaces named that send nothing are warned of on standard
# error, discarded too.
exporters_at() { echo "-s 10 -s 0.0.0.0=$1 -s 192.0.2.7=1000 -e 0.0.0.0:0,1,2 -e 192.0.2.1"; }
if ! cmp -s <("$flow" -l -c -i "$tab_s" <"$flows_ft") \
  <("$flow" -l -c $(exporters_at 1) -i "$tab_s" <"$flows_ft" 2>/dev/null); then
  echo "run.sh: S1 with -s and -e at the rate 1 does not write S1 plain's SQL" >&2
  exit 1
fi
declare -A variant=(
  [s1_exporters]="'$flow' -l -c $(exporters_at 1) -i '$tab_s' < '$flows_ft' > /dev/null 2>&1"
  [s1_exporters_100]="'$flow' -l -c $(exporters_at 100) -i '$tab_s' < '$flows_ft' > /dev/null 2>&1"
  [s1_journal]="'$flow' -l -c -u -i '$tab_s' < '$flows_ft' > /dev/null"
  [s1_nets]="'$flow' -l -c -n 10.0.0.0/8 -n 100.64.0.0/10 -n 203.0.113.0/24 -i '$tab_s' < '$flows_ft' > /dev/null"
  # bench_gen's flows end within one day in any zone (17 minutes from 22:13 UTC).
  [s1_flow_time]="'$flow' -l -c --flow-time -i '$tab_s' < '$flows_ft' > /dev/null"
  [s1_directions]="'$flow' -l -c --directions -i '$tab_s' < '$flows_ft' > /dev/null"
)
for name in "${!variant[@]}"; do
  time_cmd "$name" "${variant[$name]}"
  pair_ratio "$name" "${variant[$name]}" "$s1"
done
time_cmd s1_z6 "'$flow' -l -c -i '$tab_s' < '$flows_z6' > /dev/null"
time_cmd s2_plain "'$flow' -l -c -i '$tab_b' < '$flows_ft' > /dev/null"
time_cmd s2_load "'$flow' -l -c -i '$tab_b' < '$empty_ft' > /dev/null"
time_cmd s2_noload "'$flow' -l -c -i '$tab_s' < '$empty_ft' > /dev/null"
time_cmd s3_small "'$flow' -l -c -i '$tab_s' < '$sweep_s' > /dev/null"
time_cmd s3_big "'$flow' -l -c -i '$tab_s' < '$sweep_b' > /dev/null"
time_cmd s3_big_directions "'$flow' -l -c --directions -i '$tab_s' < '$sweep_b' > /dev/null"
time_cmd s3_10_small "'$flow' -l -c -n 100.64.0.0/10 -i '$tab_s' < '$sweep_10s' > /dev/null"
time_cmd s3_10_big "'$flow' -l -c -n 100.64.0.0/10 -i '$tab_s' < '$sweep_10b' > /dev/null"
q_parts_z6=$(printf "'%s' " "${parts_z6[@]}")
q_parts_ft=$(printf "'%s' " "${parts_ft[@]}")
time_cmd s5_joined "'$flow' -l -c -i '$tab_s' < '$joined_z6' > /dev/null"
time_cmd s5_files "'$flow' -l -c -i '$tab_s' $q_parts_z6 > /dev/null"
time_cmd bare_read_parts "'$build/bench/bare_read' $q_parts_ft > /dev/null"
time_cmd s6_files "'$flow' -l -c -i '$tab_s' $q_parts_ft > /dev/null"
# The day's 288 files with --flow-time against the same without: in UTC, the files'
# day, so that both write one table.
q_day=$(printf "'%s' " "${day_files[@]}")
day_plain="env TZ=UTC '$flow' -l -c -i '$tab_s' $q_day > /dev/null"
day_flow_time="env TZ=UTC '$flow' -l -c --flow-time -i '$tab_s' $q_day > /dev/null"
time_cmd day_plain "$day_plain"
time_cmd day_flow_time "$day_flow_time"
pair_ratio day_flow_time "$day_flow_time" "$day_plain"

# S4: bench_output times tree_link and the SQL writer itself; median of $runs runs.
s4=()
for ((i = 0; i < runs; i++)); do
  s4+=("$("$build/bench/bench_output" "$out_rows" /dev/null | awk '/^link/ {l=$2} /^write/ {w=$2} END {print l + w, l, w}')")
done
read -r s4_total s4_link s4_write < <(printf '%s\n' "${s4[@]}" | sort -n | sed -n "$(((runs + 1) / 2))p")

# --- report ----------------------------------------------------------------------
mib() { awk -v k="$1" 'BEGIN {printf "%.0f", k / 1024}'; }
row() {  # scenario, seconds, measure, value, target text, pass (1/0, - for none), peak KiB
  local res=MISS
  [[ $6 == 1 ]] && res=PASS
  [[ $6 == - ]] && res=""
  printf '| %-34s | %8.3f | %-26s | %8s | %-10s | %-4s | %8s |\n' "$1" "$2" "$3" "$4" "$5" "$res" "$7"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
le() { awk -v a="$1" -v b="$2" 'BEGIN {print (a <= b) ? 1 : 0}'; }
ge() { awk -v a="$1" -v b="$2" 'BEGIN {print (a >= b) ? 1 : 0}'; }

cpu=$(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo)
echo
echo "kavro_flow speed, $scale scale ($flows flows, $addrs addresses), median of $runs runs"
echo "machine: ${cpu:-unknown CPU}, $(nproc) cores, $(awk '/MemTotal/ {printf "%.0f GiB", $2 / 1048576}' /proc/meminfo), $(uname -sr)"
echo "zlib inflater: $(grep -q 'KAVRO_ISAL:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null && echo ISA-L || echo zlib)"
echo
printf '| %-34s | %8s | %-26s | %8s | %-10s | %-4s | %8s |\n' scenario seconds measure value target ok "peak MiB"
printf '|%s|%s|%s|%s|%s|%s|%s|\n' "$(printf -- '-%.0s' {1..36})" "$(printf -- '-%.0s' {1..10})" \
  "$(printf -- '-%.0s' {1..28})" "$(printf -- '-%.0s' {1..10})" "$(printf -- '-%.0s' {1..12})" \
  "$(printf -- '-%.0s' {1..6})" "$(printf -- '-%.0s' {1..10})"
printf '| %-34s | %8.3f | %-26s | %8s | %-10s | %-4s | %8s |\n' "floor: bare read (plain)" "${T[bare_read]}" "" "" "" "" "$(mib "${M[bare_read]}")"
printf '| %-34s | %8.3f | %-26s | %8s | %-10s | %-4s | %8s |\n' "floor: bare zlib inflate (z6)" "${T[bare_inflate]}" "" "" "" "" "$(mib "${M[bare_inflate]}")"
r=$(ratio "${T[s1_z6]}" "${T[bare_inflate]}")
row "S1 z6, 50k table" "${T[s1_z6]}" "/ bare inflate" "$r" "<= 1.0" "$(le "$r" 1.0)" "$(mib "${M[s1_z6]}")"
r=$(ratio "${T[s1_plain]}" "${T[bare_read]}")
row "S1 plain, 50k table" "${T[s1_plain]}" "/ bare read" "$r" "<= 1.5" "$(le "$r" 1.5)" "$(mib "${M[s1_plain]}")"
# The variants against S1 plain: the median ratio of $pairs runs in turn with it.
paired() {  # NAME, row text, target, bound (- for none)
  local r
  r=$(printf %.2f "${R[$1]}")
  if [[ $4 == - ]]; then
    row "$2" "${T[$1]}" "/ S1 plain, paired" "$r" "$3" - "$(mib "${M[$1]}")"
  else
    row "$2" "${T[$1]}" "/ S1 plain, paired" "$r" "$3" "$(le "$r" "$4")" "$(mib "${M[$1]}")"
  fi
}
paired s1_journal "S1 plain, -u (load journal)" "<= 1.05" 1.05
paired s1_exporters "S1 plain, -s and -e (rate 1)" "<= 1.05" 1.05
paired s1_exporters_100 "S1 plain, -s and -e (rate 100)" "(info)" -
paired s1_nets "S1 plain, -n three networks" "<= 1.1" 1.1
paired s1_flow_time "S1 plain, --flow-time" "<= 1.10" 1.10
paired s1_directions "S1 plain, --directions" "<= 1.05" 1.05
d=$(mib $((M[s1_plain] - M[bare_read])))
row "S1 plain memory" "${T[s1_plain]}" "MiB above bare read" "$d" "<= 64" "$(le "$d" 64)" "$(mib "${M[s1_plain]}")"
d=$(mib $((M[s1_z6] - M[bare_inflate])))
row "S1 z6 memory" "${T[s1_z6]}" "MiB above bare inflate" "$d" "<= 64" "$(le "$d" 64)" "$(mib "${M[s1_z6]}")"
# S2 both ways. (a) whole runs, loading included: shown, not held to the 0.9,
# since the load has a goal of its own (next line but one). (b) the stream alone:
# flows / (run - the same command on an empty stream), 1M table against 50k;
# this is the line held to the 0.9.
r=$(ratio "${T[s1_plain]}" "${T[s2_plain]}")
row "S2 (a) whole run, 1M table" "${T[s2_plain]}" "speed / 50k-table speed" "$r" "(info)" - "$(mib "${M[s2_plain]}")"
s2_big=$(awk -v a="${T[s2_plain]}" -v b="${T[s2_load]}" 'BEGIN {print a - b}')
s2_small=$(awk -v a="${T[s1_plain]}" -v b="${T[s2_noload]}" 'BEGIN {print a - b}')
r=$(ratio "$s2_small" "$s2_big")
row "S2 (b) stream only, 1M table" "$s2_big" "$(awk -v f="$flows" -v a="$s2_big" -v b="$s2_small" 'BEGIN {printf "%.0f/%.0f Mflows/s", f / a / 1e6, f / b / 1e6}')" "$r" ">= 0.9" "$(ge "$r" 0.9)" ""
row "S2 load 1M table (empty stream)" "${T[s2_load]}" "seconds (50k: $(printf %.3f "${T[s2_noload]}"))" "$(printf %.3f "${T[s2_load]}")" "<= 0.5" "$(le "${T[s2_load]}" 0.5)" "$(mib "${M[s2_load]}")"
row "S3 sweep $sweep_small" "${T[s3_small]}" "" "" "" 1 "$(mib "${M[s3_small]}")"
r=$(ratio "${T[s3_big]}" "${T[s3_small]}")
row "S3 sweep $sweep_big" "${T[s3_big]}" "/ sweep $sweep_small" "$r" "<= 20" "$(le "$r" 20)" "$(mib "${M[s3_big]}")"
d=$(mib "${M[s3_big]}")
row "S3 sweep $sweep_big memory" "${T[s3_big]}" "peak MiB" "$d" "<= 1536" "$(le "$d" 1536)" "$d"
# What --directions adds per distinct address, at the sweep's peak.
d=$(awk -v a="${M[s3_big_directions]}" -v b="${M[s3_big]}" -v n="$sweep_big" 'BEGIN {printf "%.1f", (a - b) * 1024 / n}')
row "S3 sweep $sweep_big, --directions" "${T[s3_big_directions]}" "bytes/address above plain" "$d" "(info)" - \
  "$(mib "${M[s3_big_directions]}")"
row "S3 sweep $sweep_small of a /10" "${T[s3_10_small]}" "" "" "" - "$(mib "${M[s3_10_small]}")"
r=$(ratio "${T[s3_10_big]}" "${T[s3_10_small]}")
row "S3 sweep $((1 << 22)) (all the /10)" "${T[s3_10_big]}" "/ sweep $sweep_small of it" "$r" "<= 5" "$(le "$r" 5)" "$(mib "${M[s3_10_big]}")"
row "S4 $out_rows rows to /dev/null" "$s4_total" "link $s4_link + write $s4_write" "$(printf %.3f "$s4_total")" "<= 1.5" "$(le "$s4_total" 1.5)" ""
# S5: the twelve compressed files named, against their flows as one stream.
want=$(awk -v c="$cpus" 'BEGIN {printf "%.1f", 0.7 * (c < 12 ? c : 12)}')
r=$(ratio "${T[s5_joined]}" "${T[s5_files]}")
row "S5 12 z6 files vs joined stream" "${T[s5_files]}" "speedup (joined $(printf %.3f "${T[s5_joined]}") s)" "$r" ">= $want" "$(ge "$r" "$want")" "$(mib "${M[s5_files]}")"
d=$(mib "${M[s5_files]}")
lim=$((64 + 8 * cpus))
row "S5 peak memory, $cpus threads" "${T[s5_files]}" "MiB" "$d" "<= $lim" "$(le "$d" "$lim")" "$d"
# S6: the same twelve files plain, against reading all their bytes.
printf '| %-34s | %8.3f | %-26s | %8s | %-10s | %-4s | %8s |\n' "floor: bare read of the 12 plain" "${T[bare_read_parts]}" "" "" "" "" "$(mib "${M[bare_read_parts]}")"
r=$(ratio "${T[s6_files]}" "${T[bare_read_parts]}")
row "S6 12 plain files" "${T[s6_files]}" "/ bare read of them" "$r" "<= 2" "$(le "$r" 2)" "$(mib "${M[s6_files]}")"
# A day's 288 five-minute files, --flow-time against without (paired).
row "288 files of a day, plain" "${T[day_plain]}" "" "" "" - "$(mib "${M[day_plain]}")"
r=$(printf %.2f "${R[day_flow_time]}")
row "288 files of a day, --flow-time" "${T[day_flow_time]}" "/ without, paired" "$r" "<= 1.05" "$(le "$r" 1.05)" \
  "$(mib "${M[day_flow_time]}")"
echo
echo "(results as JSON: $work/results/)"
if [[ ${BENCH_DB:-0} == 1 ]]; then
  echo
  BENCH_BUILD=$build "$repo/bench/db.sh"
fi
