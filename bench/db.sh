#!/usr/bin/env bash
# The database stage of the benchmark: the whole job, which is done when the
# database has committed the run. It starts a private MariaDB server with the
# server's own default settings (tests/db/mariadb-server.sh start DIR --defaults:
# a socket in the work folder, no TCP port), makes its inputs with bench_gen and
# kavro_text2flow (N subscribers of one address each, every address over the cache
# threshold), and times, for N = 50,000 and 1,000,000, in one sitting:
#
#   floor      the same archive and cache rows by LOAD DATA INFILE from files
#              written beforehand, in one transaction (the server's bulk path)
#   per-row    kavro_flow -l -c | mariadb
#   multi-row  kavro_flow -l -c --multi-row | mariadb
#
# and the cache block alone (-c, with and without --multi-row, against LOAD DATA
# of the cache rows alone). Every load starts from a fresh database holding an
# empty flowcache; at 1,000,000 the multi-row cache block and its floor are timed
# once more over a flowcache that holds every subscriber's row of an earlier run
# (a cron job's usual case: updates). It prints one table of medians and ratios to
# the floor, the two goals met or not, and the server's settings that matter.
#
# Goals: the multi-row cache block at least 10 times faster than the per-row one
# at 50,000 subscribers; the whole -l -c --multi-row job at most twice the floor
# at 1,000,000. The server keeps its defaults: a billing server is not tuned for
# this tool.
#
#   bench/db.sh
#
# Environment: BENCH_BUILD (build folder, default build/bench), BENCH_DIR (inputs,
# results and the server, default bench/work), BENCH_RUNS (timed runs per load,
# default 5; the median is reported), BENCH_SLOW_RUNS (runs of the per-row loads of
# 1,000,000 subscribers, minutes each; default 1), BENCH_JOBS (build jobs).
# Needs: cmake, a C++20 compiler, zlib, hyperfine, jq, mariadb-server and
# mariadb-client (installed by the server script when run as root).
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD:-$repo/build/bench}
work=${BENCH_DIR:-$repo/bench/work}/db
runs=${BENCH_RUNS:-5}
slow_runs=${BENCH_SLOW_RUNS:-1}
jobs=${BENCH_JOBS:-$(nproc)}
small=50000 big=1000000

for tool in cmake hyperfine jq; do
  command -v "$tool" >/dev/null || { echo "db.sh: $tool is needed" >&2; exit 1; }
done

# --- build -----------------------------------------------------------------------
if [[ ! -f $build/CMakeCache.txt ]]; then
  cmake -S "$repo" --preset bench -B "$build" >/dev/null
fi
cmake --build "$build" -j "$jobs" --target kavro_flow kavro_text2flow bench_gen >/dev/null
flow=$build/src/kavro_flow
t2f=$build/tools/text2flow/kavro_text2flow
bgen=$build/bench/bench_gen

# --- the server ------------------------------------------------------------------
server=$work/server
mkdir -p "$work/results"
cleanup() { bash "$repo/tests/db/mariadb-server.sh" stop "$server" >/dev/null 2>&1 || true; }
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
bash "$repo/tests/db/mariadb-server.sh" start "$server" --defaults >&2
client="mariadb --defaults-file=$server/client.cnf"
sql() { $client -N -B "$@"; }
db=bench
reset="$client -e 'DROP DATABASE IF EXISTS $db; CREATE DATABASE $db; CREATE TABLE $db.flowcache (abon_id INT UNSIGNED NOT NULL PRIMARY KEY, last_time INT UNSIGNED, octets BIGINT UNSIGNED, packets BIGINT UNSIGNED)'"

# --- inputs (made once; the generator is deterministic) --------------------------
v=1  # bump when bench_gen's output changes
make_input() {  # FILE COMMAND...: runs COMMAND > FILE.tmp, renamed when complete
  local file=$1
  shift
  [[ -s $file ]] && return 0
  echo "making $(basename "$file") ..." >&2
  "$@" >"$file.tmp"
  mv "$file.tmp" "$file"
}
# The floor's files: the rows of kavro_flow's own multi-row text, one a line,
# tab-separated, in the order it writes them; and its SQL: the archive table's
# creation, then both loads in one transaction.
make_floor() {  # N
  local n=$1 text=$work/rows-$1.sql
  "$flow" -l -c --multi-row -i "$work/table-$n-v$v.txt" "$work/heavy-$n-v$v.ft" >"$text"
  awk -v a="$work/archive-$n.tsv" -v c="$work/cache-$n.tsv" '
    /^INSERT INTO flowstat_/ { out = a; next }
    /^INSERT INTO flowcache/ { out = c; next }
    /^\(/ { gsub(/[(),;]/, " "); $1 = $1; gsub(/ /, "\t"); print > out }' "$text"
  local table
  table=$(awk '/^CREATE TABLE IF NOT EXISTS flowstat_/ { print $6; exit }' "$text")
  {
    sed -n '/^CREATE TABLE IF NOT EXISTS flowstat_/,/;$/p' "$text"
    echo "START TRANSACTION;"
    echo "LOAD DATA INFILE '$work/archive-$n.tsv' INTO TABLE $table (cur_time, abon_id, ip, octets, packets);"
    echo "LOAD DATA INFILE '$work/cache-$n.tsv' REPLACE INTO TABLE flowcache (abon_id, last_time, octets, packets);"
    echo "COMMIT;"
  } >"$work/floor-$n.sql"
  {
    echo "START TRANSACTION;"
    echo "LOAD DATA INFILE '$work/cache-$n.tsv' REPLACE INTO TABLE flowcache (abon_id, last_time, octets, packets);"
    echo "COMMIT;"
  } >"$work/floor-cache-$n.sql"
  # An earlier run's rows of the same subscribers: five minutes before, half the traffic.
  awk -F'\t' -v OFS='\t' '{ print $1, $2 - 300, int($3 / 2), int($4 / 2) }' "$work/cache-$n.tsv" >"$work/earlier-$n.tsv"
  rm -f "$text"
}
for n in $small $big; do
  make_input "$work/heavy-$n-v$v.ft" sh -c "'$bgen' heavy $n | '$t2f'"
  make_input "$work/table-$n-v$v.txt" "$bgen" table "$n" "$n" 1
  make_floor "$n"
  cat "$work/heavy-$n-v$v.ft" "$work/table-$n-v$v.txt" "$work"/*-"$n".tsv >/dev/null  # into the page cache
done

# --- measuring -------------------------------------------------------------------
# time_load NAME RUNS 'COMMAND' [PREPARE]: median wall seconds over RUNS runs, each
# into a fresh database (after PREPARE, untimed), into T[NAME]; the rows the last
# run left, archive/cache, into ROWS[NAME].
declare -A T ROWS
time_load() {
  local name=$1 count=$2 cmd=$3 prepare=$reset${4:+ && $4} json=$work/results/$1.json
  echo "  $name ($count runs)" >&2
  hyperfine --style none --warmup 0 --runs "$count" --prepare "$prepare" --export-json "$json" "$cmd" \
    >"$work/results/$name.log" 2>&1 || { cat "$work/results/$name.log" >&2; exit 1; }
  T[$name]=$(jq -r '.results[0].median' "$json")
  local archive
  archive=$(sql "$db" -e "SHOW TABLES LIKE 'flowstat%'")
  ROWS[$name]="$([[ -n $archive ]] && sql "$db" -e "SELECT COUNT(*) FROM $archive" || echo 0)/$(sql "$db" -e 'SELECT COUNT(*) FROM flowcache')"
}

echo "measuring ($runs runs each; per-row at $big: $slow_runs) ..." >&2
for n in $small $big; do
  in="-i '$work/table-$n-v$v.txt' '$work/heavy-$n-v$v.ft'"
  r=$runs
  [[ $n == "$big" ]] && r=$slow_runs
  time_load "floor_$n" "$runs" "$client $db < '$work/floor-$n.sql'"
  time_load "floor_cache_$n" "$runs" "$client $db < '$work/floor-cache-$n.sql'"
  time_load "filter_$n" "$runs" "'$flow' -l -c --multi-row $in > /dev/null"
  time_load "cache_multi_$n" "$runs" "'$flow' -c --multi-row $in | $client $db"
  time_load "whole_multi_$n" "$runs" "'$flow' -l -c --multi-row $in | $client $db"
  time_load "cache_row_$n" "$r" "'$flow' -c $in | $client $db"
  time_load "whole_row_$n" "$r" "'$flow' -l -c $in | $client $db"
done
earlier="$client $db -e \"LOAD DATA INFILE '$work/earlier-$big.tsv' INTO TABLE flowcache\""
time_load "floor_cache_over_$big" "$runs" "$client $db < '$work/floor-cache-$big.sql'" "$earlier"
time_load "cache_multi_over_$big" "$runs" \
  "'$flow' -c --multi-row -i '$work/table-$big-v$v.txt' '$work/heavy-$big-v$v.ft' | $client $db" "$earlier"

# --- report ----------------------------------------------------------------------
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
row() { printf '| %-54s | %11s | %8s | %7s | %-15s |\n' "$@"; }
line() {  # what, N, name, the floor's name ("" for none)
  local r=""
  [[ -n $4 ]] && r=$(ratio "${T[$3]}" "${T[$4]}")
  row "$1" "$2" "$(printf %.3f "${T[$3]}")" "$r" "${ROWS[$3]}"
}
goal() {  # what, N, value, goal text, met (1/0)
  row "$1" "$2" "" "$3" "$4: $([[ $5 == 1 ]] && echo met || echo NOT MET)"
}
bar() { printf '|%s|%s|%s|%s|%s|\n' "$(printf -- '-%.0s' {1..56})" "-------------" "----------" "---------" \
  "-----------------"; }

echo
echo "kavro_flow into MariaDB $(sql -e 'SELECT VERSION()') (a private server, default settings)," \
  "median of $runs runs (the per-row loads of $big: $slow_runs)"
echo "machine: $(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo), $(nproc) cores," \
  "$(awk '/MemTotal/ {printf "%.0f GiB", $2 / 1048576}' /proc/meminfo), $(uname -sr)"
echo "input: N subscribers of one address each, every address over the cache threshold (N archive rows, N cache rows)"
echo
row "load (each into a fresh database)" subscribers seconds "/ floor" "rows arch/cache"
bar
for n in $small $big; do
  line "floor: LOAD DATA of the archive and cache rows" "$n" "floor_$n" ""
  line "floor: LOAD DATA of the cache rows" "$n" "floor_cache_$n" ""
  line "kavro_flow -l -c --multi-row > /dev/null" "$n" "filter_$n" "floor_$n"
  line "cache block per row (-c)" "$n" "cache_row_$n" "floor_cache_$n"
  line "cache block multi-row (-c --multi-row)" "$n" "cache_multi_$n" "floor_cache_$n"
  line "whole job per row (-l -c)" "$n" "whole_row_$n" "floor_$n"
  line "whole job multi-row (-l -c --multi-row)" "$n" "whole_multi_$n" "floor_$n"
done
line "over an earlier run's rows: floor, LOAD DATA REPLACE" "$big" "floor_cache_over_$big" ""
line "over an earlier run's rows: cache block multi-row" "$big" "cache_multi_over_$big" "floor_cache_over_$big"
bar
r=$(ratio "${T[cache_row_$small]}" "${T[cache_multi_$small]}")
goal "goal: cache block per row / multi-row" "$small" "$r" ">= 10" "$(awk -v r="$r" 'BEGIN {print r >= 10}')"
r=$(ratio "${T[whole_multi_$big]}" "${T[floor_$big]}")
goal "goal: whole job multi-row / floor" "$big" "$r" "<= 2" "$(awk -v r="$r" 'BEGIN {print r <= 2}')"
echo
echo "server settings: $(sql -e "SELECT CONCAT('innodb_buffer_pool_size=', @@innodb_buffer_pool_size,
  ' innodb_log_file_size=', @@innodb_log_file_size, ' innodb_flush_log_at_trx_commit=',
  @@innodb_flush_log_at_trx_commit, ' innodb_doublewrite=', @@innodb_doublewrite, ' innodb_flush_method=',
  @@innodb_flush_method, ' log_bin=', @@log_bin, ' max_allowed_packet=', @@max_allowed_packet)")"
echo "data directory: $(df -T "$server" | awk 'NR == 2 {print $2 " on " $1}')"
echo
echo "(results as JSON: $work/results/)"
