#!/usr/bin/env bash
# A throwaway PostgreSQL cluster for tests, the demo and the benchmark.
#
#   postgresql-server.sh start DIR [--defaults]
#                                  create a cluster in a new temporary folder and start
#                                  its server on a Unix socket there only (no TCP port);
#                                  waits until it answers. The tests' server trades
#                                  durability for speed (no fsync, commits not waited
#                                  for); with --defaults it keeps the server's own
#                                  default settings, as a billing server would
#                                  (benchmarks)
#   postgresql-server.sh stop DIR  stop that server and remove its folder and DIR
#   postgresql-server.sh client DIR [ARGS...]
#                                  run psql against it (as the superuser postgres)
#
# DIR/client.env holds what a client needs, one VAR=VALUE a line (PGHOST, PGPORT,
# PGUSER); clients run `env $(cat DIR/client.env) psql -X DBNAME`. The superuser has
# no password: the server's socket is in a folder that only its owner (and root)
# can enter, and lives as long as the test run.
#
# initdb and the server refuse to run as root: as root, the cluster belongs to the
# user postgres, which Debian's postgresql package creates; otherwise to the user
# running this. When no server is installed, `start` installs postgresql if it runs
# as root, and otherwise writes DIR/unavailable, says why, and exits 77 (tests then
# skip). Under CI=true it fails instead: CI's test run installs the server.
set -euo pipefail

# shellcheck source=SCRIPTDIR/server-lib.sh
source "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/server-lib.sh"

readonly name=postgresql-server folder="the server folder" usage_more="client DIR [ARGS...]"
readonly packages=(postgresql) missing=postgresql skipped="its database tests"
readonly incomplete="postgresql is installed, but no server programs are in /usr/lib/postgresql/*/bin"

# The folder of the newest server programs installed (Debian keeps them off PATH).
bindir() {
  local d
  d=$(printf '%s\n' /usr/lib/postgresql/*/bin | sort -V | tail -n 1)
  [[ -n "$d" && -x "$d/initdb" && -x "$d/pg_ctl" && -x "$d/postgres" && -x "$d/psql" ]] || return 1
  echo "$d"
}

installed() {
  bindir >/dev/null
}

# The words that run a command as the cluster's owner.
owner=()
if [[ $(id -u) -eq 0 ]]; then
  owner=(runuser -u postgres --)
fi

# The folder of the cluster started for DIR (data and socket), if any.
cluster_dir() {
  tmp_dir_of cluster kavro-pg
}

server_start() {
  local bin
  bin=$(bindir)
  if [[ $(id -u) -eq 0 ]]; then
    id postgres >/dev/null 2>&1 || die "no user postgres to run the server as (it comes with Debian's postgresql)"
    if ! runuser -u postgres -- test -x "$bin/initdb"; then
      local p=$bin/initdb closed=""
      while [[ $p != / ]]; do
        p=$(dirname "$p")
        runuser -u postgres -- test -x "$p" 2>/dev/null || closed=$p
      done
      die "the user postgres cannot run $bin/initdb: ${closed:-a folder on the way} is closed to it ($(stat -c %A "${closed:-/}"))"
    fi
  fi

  # The data and the socket in a short path of their own (a socket's path must fit
  # in 108 bytes), which the owner alone may enter.
  local base
  base=$(new_tmp_dir cluster kavro-pg)
  chmod 700 "$base"
  if [[ $(id -u) -eq 0 ]]; then
    chown postgres: "$base"
  fi

  if ! "${owner[@]}" "$bin/initdb" -D "$base/data" -U postgres --auth=trust -E UTF8 --locale=C --no-sync \
    >"$dir/initdb.log" 2>&1; then
    cat "$dir/initdb.log" >&2
    die "initdb failed"
  fi

  local settings="-c listen_addresses= -c unix_socket_directories=$base -c unix_socket_permissions=0700"
  if [[ $defaults != yes ]]; then
    settings+=" -c fsync=off -c synchronous_commit=off -c full_page_writes=off"
  fi
  # A session of its own, and no standard stream shared with the caller (ctest
  # waits for those to close).
  if ! setsid -w "${owner[@]}" "$bin/pg_ctl" -D "$base/data" -l "$base/server.log" -o "$settings" -w -t 60 \
    start </dev/null >"$dir/pg_ctl.log" 2>&1; then
    show_log "$base/server.log" 20
    stop_and_remove
    die "the server did not start"
  fi

  cat >"$dir/client.env" <<EOF
PGHOST=$base
PGPORT=5432
PGUSER=postgres
EOF
  echo "postgresql-server: running on $base/.s.PGSQL.5432 (PostgreSQL $("$bin/postgres" --version | awk '{print $3}'))"
}

server_stop() {
  local base bin pid
  base=$(cluster_dir) || return 0
  if [[ -f "$base/data/postmaster.pid" ]] && bin=$(bindir); then
    "${owner[@]}" "$bin/pg_ctl" -D "$base/data" -m fast -w -t 30 stop >/dev/null 2>&1 || true
  fi
  # The server removes its pid file when it ends: one still there is a server
  # that would not stop.
  if pid=$(pid_in "$base/data/postmaster.pid" postgres); then
    kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -rf -- "$base"
}

server_command() {
  case "$1" in
  client)
    shift
    [[ -f "$dir/client.env" ]] || die "no server in $dir"
    local bin vars
    bin=$(bindir) || die "no psql"
    # One VAR=VALUE a line, each a word of its own.
    mapfile -t vars <"$dir/client.env"
    exec env "${vars[@]}" "$bin/psql" -X "$@"
    ;;
  *)
    usage
    ;;
  esac
}

server_main "$@"
