#!/usr/bin/env bash
# The demo: build kavro_flow, turn examples/flows.txt into a flow-tools stream, load
#     kavro_flow --dialect DIALECT -l -c --multi-row -i examples/subscribers.txt flows.ft
# into a database, and show from there the traffic per subscriber: the top
# subscribers, the totals, the billing cache.
#
#   bash scripts/demo.sh                  into an SQLite file (sqlite3; no server)
#   bash scripts/demo.sh --db mariadb     into a throwaway MariaDB server of its own
#   bash scripts/demo.sh --db postgresql  into a throwaway PostgreSQL cluster of its own
#   bash scripts/demo.sh --no-db          the SQL only
#
# It installs what it needs when run as root (the sections build and that of the
# database in scripts/packages.txt, the list the test run installs too). Servers it
# starts listen on a socket in a temporary folder only; everything it starts or
# makes is stopped and removed at the end.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
repo=$(pwd)
build=build/release
db=sqlite

while [[ $# -gt 0 ]]; do
  case "$1" in
  --db)
    [[ $# -ge 2 ]] || { echo "demo: --db needs a database: sqlite, mariadb or postgresql" >&2; exit 2; }
    db=$2
    shift
    ;;
  --db=*) db=${1#--db=} ;;
  --no-db) db=none ;;
  -h | --help)
    sed -n '2,15p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'
    exit 0
    ;;
  *)
    echo "demo: unknown argument '$1' (try --help)" >&2
    exit 2
    ;;
  esac
  shift
done
case "$db" in
sqlite) dialect=sqlite section=sqlite client=sqlite3 ;;
mariadb) dialect=mysql section=db client=mariadb ;;
postgresql) dialect=postgresql section=postgresql client=psql ;;
none) dialect=mysql section="" client="" ;;
*)
  echo "demo: no database '$db' (sqlite, mariadb or postgresql)" >&2
  exit 2
  ;;
esac

if [[ -t 1 ]]; then
  say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
else
  say() { printf '\n== %s\n' "$*"; }
fi
die() {
  echo "demo: $*" >&2
  exit 1
}

for f in examples/flows.txt examples/subscribers.txt; do
  [[ -f "$f" ]] || die "$f is missing"
done

work=$(mktemp -d)
server="$work/server"
cleanup() {
  if [[ -d "$server" ]]; then
    case "$db" in
    mariadb) bash "$repo/tests/db/mariadb-server.sh" stop "$server" >/dev/null 2>&1 || true ;;
    postgresql) bash "$repo/tests/db/postgresql-server.sh" stop "$server" >/dev/null 2>&1 || true ;;
    esac
  fi
  rm -rf -- "$work"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# --- packages and build ---------------------------------------------------------------
# The test run's own list (scripts/packages.txt): the build, and the database's client.
sections=(build)
[[ -z "$section" ]] || sections+=("$section")
if [[ $(id -u) -eq 0 ]]; then
  bash scripts/install-deps.sh "${sections[@]}" || die "could not install the packages (${sections[*]})"
elif ! bash scripts/install-deps.sh "${sections[@]}" >/dev/null 2>"$work/deps.log"; then
  sed 's/^install-deps: /demo: /' "$work/deps.log" >&2
  echo "demo: trying anyway" >&2
fi

say "building kavro_flow and kavro_text2flow in $build"
if [[ ! -f "$build/CMakeCache.txt" ]]; then
  cmake --preset release >"$work/configure.log" 2>&1 ||
    { cat "$work/configure.log" >&2; die "cmake configure failed"; }
fi
cmake --build "$build" -j "$(nproc)" --target kavro_flow kavro_text2flow >"$work/build.log" 2>&1 ||
  { tail -n 40 "$work/build.log" >&2; die "build failed"; }
kavro_flow="$build/src/kavro_flow"
text2flow=$(find "$build" -type f -name kavro_text2flow -perm -u+x | head -n 1)
[[ -x "$kavro_flow" && -n "$text2flow" ]] || die "built programs not found in $build"

# --- the stream and the SQL -------------------------------------------------------------
say "examples/flows.txt -> flow-tools stream"
echo "\$ kavro_text2flow -o flows.ft examples/flows.txt"
"$text2flow" -o "$work/flows.ft" examples/flows.txt
echo "$(grep -cv -e '^[[:space:]]*#' -e '^[[:space:]]*$' examples/flows.txt) lines (header + flows)," \
  "stream of $(stat -c %s "$work/flows.ft") bytes"

say "the SQL for $client"
options=(-l -c --multi-row -i examples/subscribers.txt)
[[ $dialect == mysql ]] || options=(--dialect "$dialect" "${options[@]}")
echo "\$ kavro_flow ${options[*]} flows.ft"
status=0
"$kavro_flow" "${options[@]}" "$work/flows.ft" >"$work/out.sql" || status=$?
cat "$work/out.sql"
[[ $status -eq 0 ]] || die "kavro_flow exited with status $status"
echo "(exit status 0; $(wc -l <"$work/out.sql") lines of SQL)"
if [[ $db == none ]]; then
  say "done (no database: run without --no-db to load it into SQLite)"
  exit 0
fi

# --- the database -----------------------------------------------------------------------
# sql [ARGS...]: the client on the demo's database, SQL on standard input; the
# flowcache table as the manual gives it for that database.
case "$db" in
sqlite)
  command -v sqlite3 >/dev/null || die "no sqlite3 (as root: apt-get install sqlite3)"
  say "loading it into an SQLite database file (billing.db in $work)"
  sql() { sqlite3 -bail -header -column "$work/billing.db"; }
  flowcache="CREATE TABLE flowcache (abon_id INTEGER NOT NULL PRIMARY KEY,
  last_time INTEGER, octets INTEGER, packets INTEGER);"
  load="sqlite3 billing.db"
  ;;
mariadb)
  say "loading it into a throwaway MariaDB server (socket only, data in $work)"
  bash tests/db/mariadb-server.sh start "$server" ||
    die "no MariaDB server could be started (as root: apt-get install mariadb-server mariadb-client)"
  bash tests/db/mariadb-server.sh client "$server" -e "CREATE DATABASE billing"
  sql() { bash tests/db/mariadb-server.sh client "$server" -t billing; }
  flowcache="CREATE TABLE flowcache (abon_id INT UNSIGNED NOT NULL PRIMARY KEY,
  last_time INT UNSIGNED, octets BIGINT UNSIGNED, packets BIGINT UNSIGNED);"
  load="mariadb billing"
  ;;
postgresql)
  say "loading it into a throwaway PostgreSQL cluster (socket only, data in /tmp)"
  bash tests/db/postgresql-server.sh start "$server" ||
    die "no PostgreSQL server could be started (as root: apt-get install postgresql)"
  bash tests/db/postgresql-server.sh client "$server" -q -d postgres -c "CREATE DATABASE billing"
  sql() { bash tests/db/postgresql-server.sh client "$server" -q -v ON_ERROR_STOP=1 -P footer=off -d billing; }
  flowcache="CREATE TABLE flowcache (abon_id bigint NOT NULL PRIMARY KEY,
  last_time bigint, octets bigint, packets bigint);"
  load="psql -X -v ON_ERROR_STOP=1 billing"
  ;;
esac
echo "$flowcache"
sql <<<"$flowcache"
# The line shown is the one run, as cron runs it (the server's wrapper scripts only
# add where the throwaway server listens).
echo "\$ kavro_flow ${options[*]} flows.ft | $load"
load_into_db() {
  case "$db" in
  sqlite) sqlite3 "$work/billing.db" ;;
  mariadb) bash tests/db/mariadb-server.sh client "$server" billing ;;
  postgresql) bash tests/db/postgresql-server.sh client "$server" -v ON_ERROR_STOP=1 billing ;;
  esac
}
"$kavro_flow" "${options[@]}" "$work/flows.ft" | load_into_db || die "the load into $client failed"

table=flowstat_$(grep -o -m1 'flowstat_[0-9]\{8\}' "$work/out.sql" | cut -d_ -f2)
say "traffic per subscriber, from $table (top 5 by octets)"
sql <<EOF
SELECT abon_id, COUNT(*) AS addresses, SUM(octets) AS octets, ROUND(SUM(octets) / 1048576.0, 2) AS mib,
  SUM(packets) AS packets
FROM $table GROUP BY abon_id ORDER BY SUM(octets) DESC, abon_id LIMIT 5;
EOF
say "totals"
sql <<EOF
SELECT COUNT(DISTINCT CASE WHEN abon_id <> 0 THEN abon_id END) AS subscribers, COUNT(*) AS addresses, SUM(octets) AS octets,
  ROUND(SUM(octets) / 1048576.0, 2) AS mib, SUM(packets) AS packets,
  SUM(CASE WHEN abon_id = 0 THEN octets ELSE 0 END) AS octets_without_subscriber
FROM $table;
EOF
say "flowcache: the billing cache (subscribers past 512 KiB, each its last address's sums)"
sql <<<"SELECT abon_id, last_time, octets, packets FROM flowcache ORDER BY abon_id;"
say "done; the database and everything the demo started are removed"
