#!/usr/bin/env bash
# A throwaway MariaDB server for tests and the demo.
#
#   mariadb-server.sh start DIR [--defaults]
#                                  create a data directory in DIR and start a server on a
#                                  Unix socket only (no TCP port); waits until it answers.
#                                  The tests' server trades durability for speed (a small
#                                  buffer pool, the log flushed once a second, no
#                                  doublewrite); with --defaults it keeps the server's own
#                                  default settings, as a billing server would (benchmarks)
#   mariadb-server.sh stop DIR     stop that server and remove DIR
#   mariadb-server.sh client DIR [ARGS...]
#                                  run the mariadb client against it (root over the socket)
#
# Clients connect with `mariadb --defaults-file=DIR/client.cnf`. root has no password: the
# server is reachable only through a socket in DIR and lives as long as the test run.
#
# When no server program is installed, `start` installs mariadb-server if it runs as root,
# and otherwise writes DIR/unavailable, says why, and exits 77 (tests then skip). Under
# CI=true it fails instead: CI's test run installs the server, so a missing one is a fault.
set -euo pipefail

readonly SKIP=77

die() {
  echo "mariadb-server: $*" >&2
  exit 1
}

usage() {
  echo "usage: mariadb-server.sh start DIR [--defaults] | stop DIR | client DIR [ARGS...]" >&2
  exit 2
}

find_prog() {
  local name
  for name in "$@"; do
    if command -v "$name" >/dev/null 2>&1; then
      command -v "$name"
      return 0
    fi
    if [[ -x "/usr/sbin/$name" ]]; then
      echo "/usr/sbin/$name"
      return 0
    fi
  done
  return 1
}

# Prints the pid of the server started in DIR, if that process is still a running server.
server_pid() {
  local pidfile="$dir/mariadbd.pid" pid comm
  [[ -s "$pidfile" ]] || return 1
  pid=$(<"$pidfile")
  [[ "$pid" =~ ^[0-9]+$ ]] || return 1
  comm=$(cat "/proc/$pid/comm" 2>/dev/null || true)
  [[ "$comm" == mariadbd || "$comm" == mysqld ]] || return 1
  echo "$pid"
}

ensure_installed() {
  if find_prog mariadbd mysqld >/dev/null && find_prog mariadb-install-db mysql_install_db >/dev/null &&
    find_prog mariadb mysql >/dev/null; then
    return 0
  fi
  if [[ $(id -u) -eq 0 ]] && command -v apt-get >/dev/null; then
    echo "mariadb-server: installing mariadb-server and mariadb-client"
    export DEBIAN_FRONTEND=noninteractive
    if ! apt-get install -y --no-install-recommends mariadb-server mariadb-client >"$dir/apt.log" 2>&1; then
      apt-get update >>"$dir/apt.log" 2>&1 || true
      apt-get install -y --no-install-recommends mariadb-server mariadb-client >>"$dir/apt.log" 2>&1 ||
        die "could not install mariadb-server (see $dir/apt.log)"
    fi
    return 0
  fi
  if [[ ${CI:-} == true ]]; then
    die "mariadb-server is not installed and this is not root (CI=true: a failure, not a skip)"
  fi
  echo "mariadb-server not installed (apt-get install mariadb-server mariadb-client)" >"$dir/unavailable"
  echo "SKIP: mariadb-server is not installed and this is not root; database tests are skipped" >&2
  exit "$SKIP"
}

start() {
  # A server left over from an interrupted run in the same folder goes first.
  if [[ -d "$dir" ]]; then
    stop_server
  fi
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  ensure_installed

  local mariadbd install_db admin
  mariadbd=$(find_prog mariadbd mysqld)
  install_db=$(find_prog mariadb-install-db mysql_install_db)
  admin=$(find_prog mariadb-admin mysqladmin)

  # A Unix socket path must fit in 108 bytes; deep build folders get a short one in /tmp.
  local socket="$dir/mariadbd.sock"
  if [[ ${#socket} -gt 100 ]]; then
    local sockdir
    sockdir=$(mktemp -d /tmp/kavro-db.XXXXXX)
    echo "$sockdir" >"$dir/sockdir"
    socket="$sockdir/mariadbd.sock"
  fi

  # mariadbd refuses to run as root unless told to; the data directory is ours alone.
  local user_opt=()
  if [[ $(id -u) -eq 0 ]]; then
    user_opt=(--user=root)
  fi

  mkdir -p "$dir/tmp"
  if ! "$install_db" --no-defaults --auth-root-authentication-method=normal --skip-test-db \
    --datadir="$dir/data" "${user_opt[@]}" >"$dir/install.log" 2>&1; then
    cat "$dir/install.log" >&2
    die "mariadb-install-db failed"
  fi

  cat >"$dir/client.cnf" <<EOF
[client]
socket=$socket
user=root
EOF

  local tuning=(--innodb-buffer-pool-size=64M --innodb-flush-log-at-trx-commit=2 --innodb-doublewrite=0)
  if [[ $defaults == yes ]]; then
    tuning=()
  fi
  setsid "$mariadbd" --no-defaults --datadir="$dir/data" --socket="$socket" \
    --pid-file="$dir/mariadbd.pid" --log-error="$dir/error.log" --tmpdir="$dir/tmp" \
    --skip-networking --skip-name-resolve "${user_opt[@]}" "${tuning[@]}" \
    </dev/null >/dev/null 2>&1 &
  local launched=$!

  local i
  for ((i = 0; i < 300; i++)); do
    if "$admin" --defaults-file="$dir/client.cnf" --connect-timeout=2 ping >/dev/null 2>&1; then
      echo "mariadb-server: running on $socket (pid $(server_pid || echo "$launched"))"
      return 0
    fi
    if ! kill -0 "$launched" 2>/dev/null; then
      tail -n 20 "$dir/error.log" >&2 || true
      die "the server exited while starting (log: $dir/error.log)"
    fi
    sleep 0.2
  done
  tail -n 20 "$dir/error.log" >&2 || true
  stop_server
  die "the server did not answer within 60 s"
}

stop_server() {
  local pid admin
  if pid=$(server_pid); then
    admin=$(find_prog mariadb-admin mysqladmin || true)
    if [[ -n "$admin" && -f "$dir/client.cnf" ]]; then
      "$admin" --defaults-file="$dir/client.cnf" --connect-timeout=2 shutdown >/dev/null 2>&1 || true
    fi
    local i
    for ((i = 0; i < 150; i++)); do
      kill -0 "$pid" 2>/dev/null || break
      [[ $i -eq 50 ]] && kill -TERM "$pid" 2>/dev/null
      sleep 0.2
    done
    if kill -0 "$pid" 2>/dev/null; then
      kill -KILL "$pid" 2>/dev/null || true
    fi
  fi
  if [[ -s "$dir/sockdir" ]]; then
    local sockdir
    sockdir=$(<"$dir/sockdir")
    [[ "$sockdir" == /tmp/kavro-db.* ]] && rm -rf -- "$sockdir"
  fi
  rm -rf -- "$dir"
}

[[ $# -ge 2 ]] || usage
cmd=$1
dir=$2
shift 2
[[ -n "$dir" && "$dir" != / ]] || die "refusing to use '$dir' as the server folder"

case "$cmd" in
start)
  defaults=no
  if [[ $# -eq 1 && $1 == --defaults ]]; then
    defaults=yes
    shift
  fi
  [[ $# -eq 0 ]] || usage
  start
  ;;
stop)
  [[ $# -eq 0 ]] || usage
  stop_server
  echo "mariadb-server: stopped, $dir removed"
  ;;
client)
  [[ -f "$dir/client.cnf" ]] || die "no server in $dir"
  exec "$(find_prog mariadb mysql)" --defaults-file="$dir/client.cnf" "$@"
  ;;
*)
  usage
  ;;
esac
