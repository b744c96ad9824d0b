#!/usr/bin/env bash
# The demo: build kavro_flow, turn examples/flows.txt into a flow-tools stream, run
#     kavro_flow -l -c --multi-row -i examples/subscribers.txt flows.ft
# on it and show the SQL. When a MariaDB server can be had, load the SQL into a
# throwaway one and show the tables it made.
#
#   bash scripts/demo.sh          database step when root and mariadb-server is
#                                 installed or installable
#   bash scripts/demo.sh --db     database step required
#   bash scripts/demo.sh --no-db  SQL only
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
repo=$(pwd)
build=build/release
db_mode=auto

for arg in "$@"; do
  case "$arg" in
  --db) db_mode=yes ;;
  --no-db) db_mode=no ;;
  -h | --help)
    sed -n '2,10p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'
    exit 0
    ;;
  *)
    echo "demo: unknown argument '$arg' (try --help)" >&2
    exit 2
    ;;
  esac
done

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
server="$work/db"
cleanup() {
  if [[ -d "$server" ]]; then
    bash "$repo/tests/db/mariadb-server.sh" stop "$server" >/dev/null 2>&1 || true
  fi
  rm -rf -- "$work"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# --- build ----------------------------------------------------------------------------
# The build packages are the test run's own list (section build of scripts/packages.txt).
if [[ $(id -u) -eq 0 ]]; then
  bash scripts/install-deps.sh build || die "could not install the build packages"
elif ! bash scripts/install-deps.sh build >/dev/null 2>"$work/deps.log"; then
  sed 's/^install-deps: /demo: /' "$work/deps.log" >&2
  echo "demo: trying the build anyway" >&2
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

# --- the SQL --------------------------------------------------------------------------
say "examples/flows.txt -> flow-tools stream"
echo "\$ kavro_text2flow -o flows.ft examples/flows.txt"
"$text2flow" -o "$work/flows.ft" examples/flows.txt
echo "$(grep -cv -e '^[[:space:]]*#' -e '^[[:space:]]*$' examples/flows.txt) lines (header + flows)," \
  "stream of $(stat -c %s "$work/flows.ft") bytes"

say "the SQL"
echo "\$ kavro_flow -l -c --multi-row -i examples/subscribers.txt flows.ft"
status=0
"$kavro_flow" -l -c --multi-row -i examples/subscribers.txt "$work/flows.ft" >"$work/out.sql" || status=$?
cat "$work/out.sql"
[[ $status -eq 0 ]] || die "kavro_flow exited with status $status"
echo "(exit status 0; $(wc -l <"$work/out.sql") lines of SQL)"

# --- the database ---------------------------------------------------------------------
if [[ $db_mode == auto ]]; then
  if [[ $(id -u) -eq 0 ]] && { command -v mariadbd >/dev/null || [[ -x /usr/sbin/mariadbd ]] || command -v apt-get >/dev/null; }; then
    db_mode=yes
  else
    db_mode=no
  fi
fi
if [[ $db_mode == no ]]; then
  say "no database step (run as root, or with --db, to load the SQL into a throwaway MariaDB)"
  exit 0
fi

if [[ $(id -u) -eq 0 ]]; then
  bash scripts/install-deps.sh db || die "could not install the database packages"
fi
say "loading it into a throwaway MariaDB server (socket only, data in $work)"
rc=0
bash tests/db/mariadb-server.sh start "$server" || rc=$?
if [[ $rc -ne 0 ]]; then
  die "no MariaDB server could be started (as root: apt-get install mariadb-server mariadb-client)"
fi
sql() { bash tests/db/mariadb-server.sh client "$server" "$@"; }

sql -e "CREATE DATABASE billing"
sql billing -e "CREATE TABLE flowcache (abon_id INT UNSIGNED NOT NULL PRIMARY KEY,
  last_time INT UNSIGNED, octets BIGINT UNSIGNED, packets BIGINT UNSIGNED)"
echo "\$ kavro_flow -l -c --multi-row -i examples/subscribers.txt flows.ft | mariadb billing"
sql billing <"$work/out.sql"

table=$(sql billing -N -B -e "SHOW TABLES LIKE 'flowstat%'")
[[ -n "$table" ]] || die "no archive table after loading"
say "billing.$table"
sql billing -t -e "SELECT FROM_UNIXTIME(cur_time) AS cur_time, abon_id, INET_NTOA(ip) AS ip, octets, packets
  FROM $table ORDER BY $table.ip"
say "billing.flowcache"
sql billing -t -e "SELECT abon_id, FROM_UNIXTIME(last_time) AS last_time, octets, packets
  FROM flowcache ORDER BY abon_id"
say "done; the server and its data are removed"
