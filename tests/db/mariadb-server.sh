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

# shellcheck source=SCRIPTDIR/server-lib.sh
source "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/server-lib.sh"

readonly name=mariadb-server folder="the server folder" usage_more="client DIR [ARGS...]"
readonly packages=(mariadb-server mariadb-client) missing=mariadb-server skipped="database tests"
readonly incomplete="${packages[*]} are installed, but the server, mariadb-install-db or the client is missing"

installed() {
  find_prog mariadbd mysqld >/dev/null && find_prog mariadb-install-db mysql_install_db >/dev/null &&
    find_prog mariadb mysql >/dev/null && find_prog mariadb-admin mysqladmin >/dev/null
}

# Prints the pid of the server started in DIR, if that process is still a running server.
server_pid() {
  pid_in "$dir/mariadbd.pid" mariadbd mysqld
}

answers() {
  "$admin" --defaults-file="$dir/client.cnf" --connect-timeout=2 ping >/dev/null 2>&1
}

server_start() {
  local mariadbd install_db admin
  mariadbd=$(find_prog mariadbd mysqld)
  install_db=$(find_prog mariadb-install-db mysql_install_db)
  admin=$(find_prog mariadb-admin mysqladmin)

  # A Unix socket path must fit in 108 bytes; deep build folders get a short one in /tmp.
  local socket="$dir/mariadbd.sock"
  if [[ ${#socket} -gt 100 ]]; then
    socket="$(new_tmp_dir sockdir kavro-db)/mariadbd.sock"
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
  local launched=$! waited=0
  wait_for $((SECONDS + 60)) 0.2 "$launched" answers || waited=$?
  if ((waited == 0)); then
    echo "mariadb-server: running on $socket (pid $(server_pid || echo "$launched"))"
    return 0
  fi
  show_log "$dir/error.log" 20
  if ((waited == 2)); then
    die "the server exited while starting (log: $dir/error.log)"
  fi
  end_started "$launched" mariadbd mysqld
  stop_and_remove
  die "the server did not answer within 60 s"
}

server_stop() {
  local pid admin sockdir
  if pid=$(server_pid); then
    admin=$(find_prog mariadb-admin mysqladmin || true)
    if [[ -n "$admin" && -f "$dir/client.cnf" ]]; then
      # In the background: end_process bounds the wait, which the client would not.
      "$admin" --defaults-file="$dir/client.cnf" --connect-timeout=2 shutdown >/dev/null 2>&1 &
    fi
    end_process "$pid"
  fi
  if sockdir=$(tmp_dir_of sockdir kavro-db); then
    rm -rf -- "$sockdir"
  fi
}

server_command() {
  case "$1" in
  client)
    shift
    [[ -f "$dir/client.cnf" ]] || die "no server in $dir"
    exec "$(find_prog mariadb mysql)" --defaults-file="$dir/client.cnf" "$@"
    ;;
  *)
    usage
    ;;
  esac
}

server_main "$@"
