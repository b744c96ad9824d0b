#!/usr/bin/env bash
# The database stage of the benchmark: the whole job, which is done when the
# database has committed the run. It makes its inputs with bench_gen and
# kavro_text2flow (N subscribers of one address each, every address over the cache
# threshold) and times, for N = 50,000 and 1,000,000, each database against its own
# client's bulk load of the same rows in the same sitting (the floor), every load
# into a fresh database holding an empty flowcache:
#
# MariaDB, a private server with the server's own default settings
# (tests/db/mariadb-server.sh start DIR --defaults: a socket in the work folder, no
# TCP port):
#   floor      the archive and cache rows by LOAD DATA INFILE from files written
#              beforehand, in one transaction (the server's bulk path)
#   upsert     the same with the cache rows into a temporary table, then one
#              INSERT ... SELECT ... ON DUPLICATE KEY UPDATE (what --bulk does,
#              which keeps an operator's columns of flowcache)
#   per-row    kavro_flow -l -c | mariadb
#   multi-row  kavro_flow -l -c --multi-row | mariadb
#   bulk       kavro_flow -l -c --bulk --client 'mariadb --local-infile=1'
# and the cache block alone (-c, with and without --multi-row, against LOAD DATA
# of the cache rows alone); at 1,000,000 the multi-row cache block and its floor
# once more over a flowcache that holds every subscriber's row of an earlier run
# (a cron job's usual case: updates).
#
# PostgreSQL, a private cluster with the server's own default settings
# (tests/db/postgresql-server.sh start DIR --defaults, likewise):
#   floor      psql's \copy of the archive rows and of the cache rows into a
#              temporary table, then one INSERT ... SELECT ... ON CONFLICT DO
#              UPDATE, in one transaction
#   multi-row  kavro_flow --dialect postgresql -l -c --multi-row | psql
# and, to choose the cache's form, two texts of the cache block alone written
# beforehand: the tool's (COPY into a temporary table and one INSERT ... SELECT)
# and multi-row INSERT ... ON CONFLICT DO UPDATE statements of 10,000 rows.
#
# SQLite, sqlite3 on a database file in the work folder, default settings:
#   floor      sqlite3's .import of the archive and cache rows, in one transaction
#   upsert     the same with the cache rows into a TEMP table, then one INSERT ...
#              SELECT ... ON CONFLICT DO UPDATE (what --bulk does, which keeps an
#              operator's columns of flowcache)
#   multi-row  kavro_flow --dialect sqlite -l -c --multi-row | sqlite3
#   bulk       kavro_flow --dialect sqlite -l -c --bulk --client sqlite3
#
# Galera, a private 3-node MariaDB cluster on loopback addresses with the server's
# own default settings (tests/db/galera-cluster.sh start DIR --defaults):
#   multi-row  kavro_flow -l -c --multi-row | mariadb, through the first node, timed
#              to its COMMIT's answer (the cluster has certified the write set; the
#              other nodes apply it from there), against the same run into the one
#              MariaDB server above; at 1,000,000 also both with --archive-id (the
#              archive table with a key, as a cluster that requires keys takes it)
#
# and, at 50,000, the per-row forms of both. It prints one table of medians and
# ratios to the floor per database, the goals met or not, and the settings that
# matter.
#
# Goals: MariaDB: the multi-row cache block at least 10 times faster than the
# per-row one at 50,000 subscribers; the whole -l -c --multi-row job at most twice
# the floor at 1,000,000, with --bulk at most 1.2 times. PostgreSQL: the whole job
# at most 1.3 times its floor; SQLite: at most 1.5 times its floor (at both sizes),
# with --bulk at most 1.15 times at 1,000,000.
# Galera: the whole job at most twice the one server's at 1,000,000. The databases
# keep their defaults: a billing server is not tuned for this tool.
#
#   bench/db.sh
#
# Environment: BENCH_BUILD (build folder, default build/bench), BENCH_DIR (inputs,
# results and the servers, default bench/work), BENCH_DBS (the databases, default
# "mariadb postgresql sqlite galera"; galera's goal needs mariadb too), BENCH_RUNS (timed runs per load, default 5; the
# median is reported), BENCH_SLOW_RUNS (runs of MariaDB's per-row loads of
# 1,000,000 subscribers, minutes each; default 1), BENCH_JOBS (build jobs).
# Needs: cmake, a C++20 compiler, zlib, hyperfine, jq, and the databases'
# packages (mariadb-server and mariadb-client, postgresql, sqlite3, galera-4 and
# rsync; the servers' scripts install theirs when run as root).
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD:-$repo/build/bench}
work=${BENCH_DIR:-$repo/bench/work}/db
runs=${BENCH_RUNS:-5}
slow_runs=${BENCH_SLOW_RUNS:-1}
jobs=${BENCH_JOBS:-$(nproc)}
small=50000 big=1000000
dbs=" ${BENCH_DBS:-mariadb postgresql sqlite galera} "
want() { [[ $dbs == *" $1 "* ]]; }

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

# --- the servers -----------------------------------------------------------------
server=$work/server pg_server=$work/postgresql galera=$work/galera
mkdir -p "$work/results"
cleanup() {
  want mariadb && bash "$repo/tests/db/mariadb-server.sh" stop "$server" >/dev/null 2>&1
  want postgresql && bash "$repo/tests/db/postgresql-server.sh" stop "$pg_server" >/dev/null 2>&1
  want galera && bash "$repo/tests/db/galera-cluster.sh" stop "$galera" >/dev/null 2>&1
  true
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
db=bench
if want mariadb; then
  bash "$repo/tests/db/mariadb-server.sh" start "$server" --defaults >&2
  client="mariadb --defaults-file=$server/client.cnf"
  reset="$client -e 'DROP DATABASE IF EXISTS $db; CREATE DATABASE $db; CREATE TABLE $db.flowcache (abon_id INT UNSIGNED NOT NULL PRIMARY KEY, last_time INT UNSIGNED, octets BIGINT UNSIGNED, packets BIGINT UNSIGNED)'"
fi
sql() { $client -N -B "$@"; }
if want postgresql; then
  bash "$repo/tests/db/postgresql-server.sh" start "$pg_server" --defaults >&2
  # The client itself, not Debian's wrapper around it: the same for the floor and the tool.
  psql="env $(tr '\n' ' ' <"$pg_server/client.env") $(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1)/psql -X"
  pg_reset="$psql -q -d postgres -c 'DROP DATABASE IF EXISTS $db WITH (FORCE)' -c 'CREATE DATABASE $db' && $psql -q -d $db -c 'CREATE TABLE flowcache (abon_id bigint NOT NULL PRIMARY KEY, last_time bigint, octets bigint, packets bigint)'"
fi
pg_sql() { $psql -q -A -t -d "$db" "$@"; }
if want galera; then
  bash "$repo/tests/db/galera-cluster.sh" start "$galera" --defaults >&2
  g_client="mariadb --defaults-file=$galera/node1/client.cnf"
  g_reset="$g_client -e 'DROP DATABASE IF EXISTS $db; CREATE DATABASE $db; CREATE TABLE $db.flowcache (abon_id INT UNSIGNED NOT NULL PRIMARY KEY, last_time INT UNSIGNED, octets BIGINT UNSIGNED, packets BIGINT UNSIGNED)'"
fi
g_sql() { $g_client -N -B "$@"; }
lite_db=$work/bench.sqlite
if want sqlite; then
  command -v sqlite3 >/dev/null || { echo "db.sh: sqlite3 is needed" >&2; exit 1; }
  lite_reset="rm -f '$lite_db' '$lite_db-journal' && sqlite3 '$lite_db' 'CREATE TABLE flowcache (abon_id INTEGER NOT NULL PRIMARY KEY, last_time INTEGER, octets INTEGER, packets INTEGER)'"
fi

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
  # The day's table and its rows, then the cache's (arguments: its statements).
  with_archive() {
    sed -n '/^CREATE TABLE IF NOT EXISTS flowstat_/,/;$/p' "$text"
    echo "START TRANSACTION;"
    echo "LOAD DATA INFILE '$work/archive-$n.tsv' INTO TABLE $table (cur_time, abon_id, ip, octets, packets);"
    printf '%s\n' "$@" "COMMIT;"
  }
  with_archive "LOAD DATA INFILE '$work/cache-$n.tsv' REPLACE INTO TABLE flowcache (abon_id, last_time, octets, packets);" \
    >"$work/floor-$n.sql"
  # The same with the cache as --bulk applies it, which keeps an operator's columns.
  with_archive "CREATE TEMPORARY TABLE flowcache_rows (abon_id INT UNSIGNED NOT NULL PRIMARY KEY, last_time INT UNSIGNED NOT NULL, octets BIGINT UNSIGNED NOT NULL, packets BIGINT UNSIGNED NOT NULL);" \
    "LOAD DATA INFILE '$work/cache-$n.tsv' INTO TABLE flowcache_rows (abon_id, last_time, octets, packets);" \
    "INSERT INTO flowcache (abon_id, last_time, octets, packets) SELECT abon_id, last_time, octets, packets FROM flowcache_rows ON DUPLICATE KEY UPDATE last_time = VALUES(last_time), octets = VALUES(octets), packets = VALUES(packets);" \
    >"$work/floor-upsert-$n.sql"
  {
    echo "START TRANSACTION;"
    echo "LOAD DATA INFILE '$work/cache-$n.tsv' REPLACE INTO TABLE flowcache (abon_id, last_time, octets, packets);"
    echo "COMMIT;"
  } >"$work/floor-cache-$n.sql"
  # PostgreSQL: psql's own bulk load, the same statements in one transaction.
  local update="ON CONFLICT (abon_id) DO UPDATE SET last_time = EXCLUDED.last_time, octets = EXCLUDED.octets, packets = EXCLUDED.packets;"
  {
    echo '\set ON_ERROR_STOP on'
    echo 'BEGIN;'
    echo "CREATE TABLE IF NOT EXISTS $table (cur_time bigint NOT NULL, abon_id bigint NOT NULL, ip bigint NOT NULL, octets bigint NOT NULL DEFAULT 0, packets bigint NOT NULL DEFAULT 0);"
    echo "\\copy $table (cur_time, abon_id, ip, octets, packets) FROM '$work/archive-$n.tsv'"
    echo "CREATE TEMPORARY TABLE flowcache_rows (abon_id bigint, last_time bigint, octets bigint, packets bigint) ON COMMIT DROP;"
    echo "\\copy flowcache_rows FROM '$work/cache-$n.tsv'"
    echo "INSERT INTO flowcache SELECT * FROM flowcache_rows $update"
    echo 'COMMIT;'
  } >"$work/floor-pg-$n.sql"
  # The two forms of the cache block, written beforehand.
  "$flow" --dialect postgresql -c --multi-row -i "$work/table-$n-v$v.txt" "$work/heavy-$n-v$v.ft" \
    >"$work/pg-cache-copy-$n.sql"
  awk -F'\t' -v update="$update" '
    BEGIN { print "\\set ON_ERROR_STOP on"; print "BEGIN;" }
    { if (n % 10000 == 0) { if (n) print "\n" update; printf "INSERT INTO flowcache (abon_id, last_time, octets, packets) VALUES\n"; sep = "" }
      printf "%s(%s,%s,%s,%s)", sep, $1, $2, $3, $4; sep = ",\n"; n++ }
    END { if (n) print "\n" update; print "COMMIT;" }' "$work/cache-$n.tsv" >"$work/pg-cache-values-$n.sql"
  # SQLite: sqlite3's own bulk load, in one transaction.
  {
    echo '.bail on'
    echo '.mode tabs'
    echo 'BEGIN;'
    echo "CREATE TABLE IF NOT EXISTS $table (cur_time INTEGER NOT NULL, abon_id INTEGER NOT NULL, ip INTEGER NOT NULL, octets INTEGER NOT NULL DEFAULT 0, packets INTEGER NOT NULL DEFAULT 0);"
    echo ".import '$work/archive-$n.tsv' $table"
    echo ".import '$work/cache-$n.tsv' flowcache"
    echo 'COMMIT;'
  } >"$work/floor-sqlite-$n.sql"
  {
    echo '.bail on'
    echo '.mode tabs'
    echo 'BEGIN;'
    echo "CREATE TABLE IF NOT EXISTS $table (cur_time INTEGER NOT NULL, abon_id INTEGER NOT NULL, ip INTEGER NOT NULL, octets INTEGER NOT NULL DEFAULT 0, packets INTEGER NOT NULL DEFAULT 0);"
    echo ".import '$work/archive-$n.tsv' $table"
    echo "CREATE TEMP TABLE flowcache_rows (abon_id INTEGER NOT NULL, last_time INTEGER NOT NULL, octets INTEGER NOT NULL, packets INTEGER NOT NULL);"
    echo ".import '$work/cache-$n.tsv' flowcache_rows"
    echo "INSERT INTO flowcache SELECT * FROM flowcache_rows WHERE true $update"
    echo 'COMMIT;'
  } >"$work/floor-sqlite-upsert-$n.sql"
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
# time_load DB NAME RUNS 'COMMAND' [PREPARE]: median wall seconds over RUNS runs,
# each into a fresh database of DB (after PREPARE, untimed), into T[NAME]; the rows
# the last run left, archive/cache, into ROWS[NAME].
declare -A T ROWS
time_load() {
  local kind=$1 name=$2 count=$3 cmd=$4 json=$work/results/$2.json prepare
  case "$kind" in
  none) prepare=true ;;
  mariadb) prepare=$reset ;;
  galera) prepare=$g_reset ;;
  postgresql) prepare=$pg_reset ;;
  sqlite) prepare=$lite_reset ;;
  esac
  prepare+=${5:+ && $5}
  echo "  $name ($count runs)" >&2
  hyperfine --style none --warmup 0 --runs "$count" --prepare "$prepare" --export-json "$json" "$cmd" \
    >"$work/results/$name.log" 2>&1 || { cat "$work/results/$name.log" >&2; exit 1; }
  T[$name]=$(jq -r '.results[0].median' "$json")
  local archive count_of
  case "$kind" in
  none)
    ROWS[$name]=""
    return 0
    ;;
  mariadb)
    archive=$(sql "$db" -e "SHOW TABLES LIKE 'flowstat%'")
    count_of() { sql "$db" -e "SELECT COUNT(*) FROM $1"; }
    ;;
  galera)
    archive=$(g_sql "$db" -e "SHOW TABLES LIKE 'flowstat%'")
    count_of() { g_sql "$db" -e "SELECT COUNT(*) FROM $1"; }
    ;;
  postgresql)
    archive=$(pg_sql -c "SELECT tablename FROM pg_tables WHERE tablename LIKE 'flowstat%'")
    count_of() { pg_sql -c "SELECT COUNT(*) FROM $1"; }
    ;;
  sqlite)
    archive=$(sqlite3 "$lite_db" "SELECT name FROM sqlite_master WHERE name LIKE 'flowstat%'")
    count_of() { sqlite3 "$lite_db" "SELECT COUNT(*) FROM $1"; }
    ;;
  esac
  ROWS[$name]="$([[ -n $archive ]] && count_of "$archive" || echo 0)/$(count_of flowcache)"
}

echo "measuring ($runs runs each; MariaDB's per-row at $big: $slow_runs) ..." >&2
for n in $small $big; do
  in="-i '$work/table-$n-v$v.txt' '$work/heavy-$n-v$v.ft'"
  time_load none "filter_$n" "$runs" "'$flow' -l -c --multi-row $in > /dev/null"
  if want mariadb; then
    r=$runs
    [[ $n == "$big" ]] && r=$slow_runs
    time_load mariadb "floor_$n" "$runs" "$client $db < '$work/floor-$n.sql'"
    time_load mariadb "floor_cache_$n" "$runs" "$client $db < '$work/floor-cache-$n.sql'"
    time_load mariadb "floor_upsert_$n" "$runs" "$client $db < '$work/floor-upsert-$n.sql'"
    time_load mariadb "cache_multi_$n" "$runs" "'$flow' -c --multi-row $in | $client $db"
    time_load mariadb "whole_multi_$n" "$runs" "'$flow' -l -c --multi-row $in | $client $db"
    time_load mariadb "whole_bulk_$n" "$runs" "'$flow' -l -c --bulk $in --client '$client --local-infile=1 $db'"
    want galera && [[ $n == "$big" ]] &&
      time_load mariadb "whole_multi_id_$n" "$runs" "'$flow' -l -c --multi-row --archive-id $in | $client $db"
    time_load mariadb "cache_row_$n" "$r" "'$flow' -c $in | $client $db"
    time_load mariadb "whole_row_$n" "$r" "'$flow' -l -c $in | $client $db"
  fi
  if want postgresql; then
    time_load postgresql "pg_floor_$n" "$runs" "$psql -d $db < '$work/floor-pg-$n.sql'"
    time_load postgresql "pg_whole_multi_$n" "$runs" "'$flow' --dialect postgresql -l -c --multi-row $in | $psql -d $db"
    time_load postgresql "pg_cache_copy_$n" "$runs" "$psql -d $db < '$work/pg-cache-copy-$n.sql'"
    time_load postgresql "pg_cache_values_$n" "$runs" "$psql -d $db < '$work/pg-cache-values-$n.sql'"
    [[ $n == "$small" ]] &&
      time_load postgresql "pg_whole_row_$n" "$runs" "'$flow' --dialect postgresql -l -c $in | $psql -q -d $db"
  fi
  if want galera; then
    time_load galera "galera_whole_multi_$n" "$runs" "'$flow' -l -c --multi-row $in | $g_client $db"
    [[ $n == "$big" ]] &&
      time_load galera "galera_whole_multi_id_$n" "$runs" "'$flow' -l -c --multi-row --archive-id $in | $g_client $db"
  fi
  if want sqlite; then
    time_load sqlite "lite_floor_$n" "$runs" "sqlite3 '$lite_db' < '$work/floor-sqlite-$n.sql'"
    time_load sqlite "lite_upsert_$n" "$runs" "sqlite3 '$lite_db' < '$work/floor-sqlite-upsert-$n.sql'"
    time_load sqlite "lite_whole_multi_$n" "$runs" "'$flow' --dialect sqlite -l -c --multi-row $in | sqlite3 '$lite_db'"
    time_load sqlite "lite_whole_bulk_$n" "$runs" "'$flow' --dialect sqlite -l -c --bulk $in --client 'sqlite3 $lite_db'"
    [[ $n == "$small" ]] &&
      time_load sqlite "lite_whole_row_$n" "$runs" "'$flow' --dialect sqlite -l -c $in | sqlite3 '$lite_db'"
  fi
done
if want mariadb; then
  earlier="$client $db -e \"LOAD DATA INFILE '$work/earlier-$big.tsv' INTO TABLE flowcache\""
  time_load mariadb "floor_cache_over_$big" "$runs" "$client $db < '$work/floor-cache-$big.sql'" "$earlier"
  time_load mariadb "cache_multi_over_$big" "$runs" \
    "'$flow' -c --multi-row -i '$work/table-$big-v$v.txt' '$work/heavy-$big-v$v.ft' | $client $db" "$earlier"
fi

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
echo "kavro_flow into the databases, median of $runs runs (MariaDB's per-row loads of $big: $slow_runs)"
echo "machine: $(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo), $(nproc) cores," \
  "$(awk '/MemTotal/ {printf "%.0f GiB", $2 / 1048576}' /proc/meminfo), $(uname -sr)," \
  "$(df -T "$work" | awk 'NR == 2 {print $2}')"
echo "input: N subscribers of one address each, every address over the cache threshold (N archive rows, N cache rows)"
echo
row "load (each into a fresh database)" subscribers seconds "/ floor" "rows arch/cache"
bar
for n in $small $big; do
  line "kavro_flow -l -c --multi-row > /dev/null" "$n" "filter_$n" ""
done
if want mariadb; then
  bar
  row "MariaDB $(sql -e 'SELECT VERSION()')" "" "" "" ""
  for n in $small $big; do
    line "floor: LOAD DATA of the archive and cache rows" "$n" "floor_$n" ""
    line "floor: LOAD DATA of the cache rows" "$n" "floor_cache_$n" ""
    line "cache block per row (-c)" "$n" "cache_row_$n" "floor_cache_$n"
    line "cache block multi-row (-c --multi-row)" "$n" "cache_multi_$n" "floor_cache_$n"
    line "whole job per row (-l -c)" "$n" "whole_row_$n" "floor_$n"
    line "whole job multi-row (-l -c --multi-row)" "$n" "whole_multi_$n" "floor_$n"
    line "LOAD DATA, the cache by temporary table and upsert" "$n" "floor_upsert_$n" "floor_$n"
    line "whole job bulk (-l -c --bulk --client)" "$n" "whole_bulk_$n" "floor_$n"
  done
  line "over an earlier run's rows: floor, LOAD DATA REPLACE" "$big" "floor_cache_over_$big" ""
  line "over an earlier run's rows: cache block multi-row" "$big" "cache_multi_over_$big" "floor_cache_over_$big"
fi
if want postgresql; then
  bar
  row "PostgreSQL $(pg_sql -c 'SHOW server_version' | awk '{print $1}')" "" "" "" ""
  for n in $small $big; do
    line "floor: \\copy both, INSERT ... SELECT ... ON CONFLICT" "$n" "pg_floor_$n" ""
    [[ $n == "$small" ]] && line "whole job per row (-l -c)" "$n" "pg_whole_row_$n" "pg_floor_$n"
    line "whole job multi-row (-l -c --multi-row)" "$n" "pg_whole_multi_$n" "pg_floor_$n"
    line "cache block, COPY + INSERT ... SELECT (the tool's)" "$n" "pg_cache_copy_$n" ""
    line "cache block, multi-row INSERT ... ON CONFLICT" "$n" "pg_cache_values_$n" "pg_cache_copy_$n"
  done
fi
if want sqlite; then
  bar
  row "SQLite $(sqlite3 :memory: 'SELECT sqlite_version()')" "" "" "" ""
  for n in $small $big; do
    line "floor: .import of the archive and cache rows" "$n" "lite_floor_$n" ""
    line ".import, the cache by TEMP table and upsert" "$n" "lite_upsert_$n" "lite_floor_$n"
    [[ $n == "$small" ]] && line "whole job per row (-l -c)" "$n" "lite_whole_row_$n" "lite_floor_$n"
    line "whole job multi-row (-l -c --multi-row)" "$n" "lite_whole_multi_$n" "lite_floor_$n"
    line "whole job bulk (-l -c --bulk --client sqlite3)" "$n" "lite_whole_bulk_$n" "lite_floor_$n"
  done
fi
if want galera; then
  bar
  row "Galera $(g_sql -e "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME = 'WSREP_PROVIDER_VERSION'" | cut -d'(' -f1), 3 nodes, MariaDB $(g_sql -e 'SELECT VERSION()' | cut -d- -f1)" "" "" "" ""
  for n in $small $big; do
    if want mariadb; then
      line "whole job multi-row, through one node / one server" "$n" "galera_whole_multi_$n" "whole_multi_$n"
    else
      line "whole job multi-row, through one node" "$n" "galera_whole_multi_$n" ""
    fi
  done
  if want mariadb; then
    line "the same with --archive-id / one server's" "$big" "galera_whole_multi_id_$big" "whole_multi_id_$big"
  else
    line "the same with --archive-id" "$big" "galera_whole_multi_id_$big" ""
  fi
fi
bar
if want mariadb; then
  r=$(ratio "${T[cache_row_$small]}" "${T[cache_multi_$small]}")
  goal "goal: MariaDB cache block per row / multi-row" "$small" "$r" ">= 10" "$(awk -v r="$r" 'BEGIN {print r >= 10}')"
  r=$(ratio "${T[whole_multi_$big]}" "${T[floor_$big]}")
  goal "goal: MariaDB whole job multi-row / floor" "$big" "$r" "<= 2" "$(awk -v r="$r" 'BEGIN {print r <= 2}')"
  r=$(ratio "${T[whole_bulk_$big]}" "${T[floor_$big]}")
  goal "goal: MariaDB whole job bulk / floor" "$big" "$r" "<= 1.2" "$(awk -v r="$r" 'BEGIN {print r <= 1.2}')"
fi
if want galera && want mariadb; then
  r=$(ratio "${T[galera_whole_multi_$big]}" "${T[whole_multi_$big]}")
  goal "goal: Galera whole job multi-row / one server" "$big" "$r" "<= 2" "$(awk -v r="$r" 'BEGIN {print r <= 2}')"
  r=$(ratio "${T[galera_whole_multi_id_$big]}" "${T[whole_multi_id_$big]}")
  goal "goal: Galera the same, --archive-id" "$big" "$r" "<= 2" "$(awk -v r="$r" 'BEGIN {print r <= 2}')"
fi
for n in $small $big; do
  if want postgresql; then
    r=$(ratio "${T[pg_whole_multi_$n]}" "${T[pg_floor_$n]}")
    goal "goal: PostgreSQL whole job multi-row / floor" "$n" "$r" "<= 1.3" "$(awk -v r="$r" 'BEGIN {print r <= 1.3}')"
  fi
  if want sqlite; then
    r=$(ratio "${T[lite_whole_multi_$n]}" "${T[lite_floor_$n]}")
    goal "goal: SQLite whole job multi-row / floor" "$n" "$r" "<= 1.5" "$(awk -v r="$r" 'BEGIN {print r <= 1.5}')"
  fi
done
if want sqlite; then
  r=$(ratio "${T[lite_whole_bulk_$big]}" "${T[lite_floor_$big]}")
  goal "goal: SQLite whole job bulk / floor" "$big" "$r" "<= 1.15" "$(awk -v r="$r" 'BEGIN {print r <= 1.15}')"
fi
echo
if want mariadb; then
  echo "MariaDB settings: $(sql -e "SELECT CONCAT('innodb_buffer_pool_size=', @@innodb_buffer_pool_size,
    ' innodb_log_file_size=', @@innodb_log_file_size, ' innodb_flush_log_at_trx_commit=',
    @@innodb_flush_log_at_trx_commit, ' innodb_doublewrite=', @@innodb_doublewrite, ' innodb_flush_method=',
    @@innodb_flush_method, ' log_bin=', @@log_bin, ' max_allowed_packet=', @@max_allowed_packet)")"
fi
if want galera; then
  echo "Galera node settings: $(g_sql -e "SELECT CONCAT('innodb_buffer_pool_size=', @@innodb_buffer_pool_size,
    ' innodb_flush_log_at_trx_commit=', @@innodb_flush_log_at_trx_commit, ' wsrep_slave_threads=',
    @@wsrep_slave_threads, ' wsrep_max_ws_size=', @@wsrep_max_ws_size, ' wsrep_sst_method=', @@wsrep_sst_method)")"
fi
if want postgresql; then
  echo "PostgreSQL settings: $(pg_sql -F '=' -R ' ' -c "SELECT name, current_setting(name) FROM pg_settings
    WHERE name IN ('shared_buffers', 'wal_buffers', 'max_wal_size', 'checkpoint_timeout', 'fsync', 'synchronous_commit',
      'full_page_writes', 'wal_level', 'wal_compression', 'work_mem', 'maintenance_work_mem') ORDER BY name")"
fi
if want sqlite; then
  echo "SQLite settings: $(sqlite3 "$lite_db" 'PRAGMA journal_mode' 'PRAGMA synchronous' 'PRAGMA page_size' \
    'PRAGMA cache_size' | paste -sd ' ' | awk '{print "journal_mode=" $1 " synchronous=" $2 " page_size=" $3 " cache_size=" $4}')"
fi
echo
echo "(results as JSON: $work/results/)"
