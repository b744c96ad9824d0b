#!/usr/bin/env bash
# A throwaway 3-node MariaDB Galera cluster for tests and the benchmark, on loopback
# addresses only.
#
#   galera-cluster.sh start DIR [--defaults]
#                                  create the nodes' folders and start the nodes one
#                                  after another, each once the one before it reports
#                                  Synced; waits until all three are. The tests' nodes
#                                  trade durability for speed (a small buffer pool, the
#                                  log flushed once a second, no doublewrite) and require
#                                  a primary key of every table (wsrep_mode=
#                                  REQUIRED_PRIMARY_KEY); with --defaults they keep the
#                                  server's own default settings (benchmarks)
#   galera-cluster.sh stop DIR     stop the nodes and remove their folders and DIR
#   galera-cluster.sh client DIR NODE [ARGS...]
#                                  run the mariadb client against node NODE (1 to 3)
#   galera-cluster.sh kill DIR NODE
#                                  kill node NODE's server with SIGKILL, as when its
#                                  machine is lost, and wait until the other nodes go
#                                  on as a cluster without it (Primary, each Synced)
#   galera-cluster.sh rejoin DIR NODE
#                                  start a killed node again from the position its own
#                                  data holds (as the service's recovery does), so that
#                                  it takes what it missed from the others (IST, or
#                                  the whole state by rsync when they no longer hold
#                                  that), and wait until it is Synced among all three
#
# Clients connect to node N with `mariadb --defaults-file=DIR/nodeN/client.cnf` (root,
# no password, over the node's Unix socket). Each node also listens on 127.0.0.1 for
# the cluster's own traffic (group communication, incremental and full state
# transfer by rsync) and for SQL clients: four ports in a row per node, chosen free at
# start (DIR/ports). The whole start is bounded: a cluster that is not Synced within
# KAVRO_GALERA_START_SECONDS (default 120) fails, its nodes' logs shown, and is
# stopped; a kill's or a rejoin's wait has the same bound, and fails with the logs
# shown, leaving the nodes as they are.
#
# The nodes' folders are in a short folder of their own in /tmp (DIR/home): mode 711,
# so that a node's user can reach its folder; as root the nodes run as the user mysql
# and their folders are its, since the joiners' state transfer (rsync) runs as it.
#
# When the server, Galera or rsync are not installed, `start` installs them if it runs
# as root, and otherwise writes DIR/unavailable, says why, and exits 77 (tests then
# skip). Under CI=true it fails instead: CI's test run installs them.
set -euo pipefail

# shellcheck source=SCRIPTDIR/server-lib.sh
source "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/server-lib.sh"

readonly NODES=3
readonly PROVIDER=/usr/lib/galera/libgalera_smm.so
# The bound of every wait: a start, a kill's, a rejoin's.
readonly budget=${KAVRO_GALERA_START_SECONDS:-120}
# The pid of the node started last (launch_node), for a start that fails.
launched=""

readonly name=galera-cluster folder="the cluster's folder"
readonly usage_more="client DIR NODE [ARGS...] | kill DIR NODE | rejoin DIR NODE"
readonly packages=(mariadb-server mariadb-client galera-4 rsync) missing="the MariaDB server, Galera or rsync"
readonly skipped="the cluster's tests" unavailable="a Galera cluster needs apt-get install ${packages[*]}"
readonly incomplete="${packages[*]} are installed, but the server, $PROVIDER, rsync or wsrep_sst_rsync is missing"

installed() {
  find_prog mariadbd mysqld >/dev/null && find_prog mariadb-install-db mysql_install_db >/dev/null &&
    find_prog mariadb mysql >/dev/null && find_prog mariadb-admin mysqladmin >/dev/null &&
    [[ -f $PROVIDER ]] && command -v rsync >/dev/null && command -v wsrep_sst_rsync >/dev/null
}

# The folder of the nodes started for DIR, if any.
home_dir() {
  tmp_dir_of home kavro-galera
}

# Prints the pid of node N's server, if that process is still a running server.
node_pid() {
  local home
  home=$(home_dir) || return 1
  pid_in "$home/node$1/mariadbd.pid" mariadbd mysqld
}

# Node N's first port: group communication; then incremental state transfer, the
# rsync of a full state transfer, and SQL clients.
port_of() { echo $((first_port + 10 * ($1 - 1))); }

sql_of() { # NODE SQL: one value
  "$client" --defaults-file="$dir/node$1/client.cnf" --connect-timeout=2 -N -B -e "$2" 2>/dev/null
}

status_of() { # NODE NAME: a status variable of the node's, "" when it does not answer
  sql_of "$1" "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME = '$2'" || true
}

# Whether node N reports Synced; its state in $state.
synced() { # NODE
  state=$(status_of "$1" WSREP_LOCAL_STATE_COMMENT)
  [[ $state == Synced ]]
}

# Starts node N's server (ARGS after its option file), its pid in $launched, and
# waits until it reports Synced. When it is not by UNTIL (a time of SECONDS) or
# exits, says why in $failure and returns 1.
launch_node() { # NODE UNTIL [ARGS...]
  local n=$1 until=$2 home
  shift 2
  home=$(home_dir) || {
    failure="no nodes in $dir"
    return 1
  }
  # A session of its own, and no standard stream shared with the caller (ctest
  # waits for those to close).
  setsid "$mariadbd" --defaults-file="$home/node$n/my.cnf" "$@" </dev/null >/dev/null 2>&1 &
  launched=$!
  local state="" waited=0
  wait_for "$until" 0.5 "$launched" synced "$n" || waited=$?
  case $waited in
  0) return 0 ;;
  1) failure="node $n is not Synced within $budget s (state: ${state:-no answer})" ;;
  *) failure="node $n exited while starting" ;;
  esac
  return 1
}

# The programs the nodes and their clients run.
find_server() {
  mariadbd=$(find_prog mariadbd mysqld) || die "no MariaDB server installed"
  client=$(find_prog mariadb mysql) || die "no MariaDB client installed"
}

show_logs() {
  local home n
  home=$(home_dir) || return 0
  for ((n = 1; n <= NODES; n++)); do
    show_log "$home/node$n/error.log" 40 "node $n"
  done
}

# Fails the start: the logs, then the nodes stopped, the one started last by its
# pid (it may have no pid file yet).
start_failed() {
  show_logs
  if [[ -n $launched ]]; then
    end_started "$launched" mariadbd mysqld
  fi
  stop_and_remove
  die "$1"
}

write_node_config() { # NODE
  local n=$1 p home=$2 address=gcomm:// i
  p=$(port_of "$n")
  for ((i = 1; i <= NODES; i++)); do
    address+="127.0.0.1:$(port_of "$i"),"
  done
  address=${address%,}
  local node=$home/node$n
  {
    echo "[mariadbd]"
    echo "datadir=$node/data"
    echo "socket=$node/mariadbd.sock"
    echo "pid-file=$node/mariadbd.pid"
    echo "log-error=$node/error.log"
    echo "tmpdir=$node/tmp"
    echo "bind-address=127.0.0.1"
    echo "port=$((p + 3))"
    echo "skip-name-resolve"
    [[ $(id -u) -eq 0 ]] && echo "user=mysql"
    if [[ $defaults != yes ]]; then
      echo "innodb_buffer_pool_size=64M"
      echo "innodb_flush_log_at_trx_commit=2"
      echo "innodb_doublewrite=0"
      echo "wsrep_mode=REQUIRED_PRIMARY_KEY"
    fi
    echo "binlog_format=ROW"
    echo "default_storage_engine=InnoDB"
    echo "innodb_autoinc_lock_mode=2"
    echo "wsrep_on=ON"
    echo "wsrep_provider=$PROVIDER"
    echo "wsrep_cluster_name=kavro_test"
    echo "wsrep_cluster_address=$address"
    echo "wsrep_node_name=node$n"
    echo "wsrep_node_address=127.0.0.1"
    echo "wsrep_node_incoming_address=127.0.0.1:$((p + 3))"
    echo "wsrep_provider_options=\"base_port=$p;gmcast.listen_addr=tcp://127.0.0.1:$p;ist.recv_addr=127.0.0.1:$((p + 1))\""
    echo "wsrep_sst_method=rsync"
    echo "wsrep_sst_receive_address=127.0.0.1:$((p + 2))"
  } >"$node/my.cnf"
  mkdir -p "$dir/node$n"
  cat >"$dir/node$n/client.cnf" <<EOF
[client]
socket=$node/mariadbd.sock
user=root
EOF
}

server_start() {
  local install_db
  find_server
  install_db=$(find_prog mariadb-install-db mysql_install_db)
  local owner=() user_opt=()
  if [[ $(id -u) -eq 0 ]]; then
    id mysql >/dev/null 2>&1 || die "no user mysql to run the nodes as (it comes with Debian's mariadb-server)"
    owner=(mysql:)
    user_opt=(--user=mysql)
  fi
  local deadline=$((SECONDS + budget))

  local home
  home=$(new_tmp_dir home kavro-galera)
  chmod 711 "$home"
  first_port=$(choose_ports "$NODES" 4 10) || start_failed "found no free ports on 127.0.0.1 in 50 tries"
  echo "$first_port" >"$dir/ports"

  # One data folder made once and copied to every node: the joiners take the first
  # node's state by rsync all the same, but start from a server's folder.
  if ! "$install_db" --no-defaults --auth-root-authentication-method=normal --skip-test-db \
    --datadir="$home/template" "${user_opt[@]}" >"$dir/install.log" 2>&1; then
    cat "$dir/install.log" >&2
    start_failed "mariadb-install-db failed"
  fi
  local n
  for ((n = 1; n <= NODES; n++)); do
    mkdir -p "$home/node$n/tmp"
    cp -a "$home/template" "$home/node$n/data"
    write_node_config "$n" "$home"
    if [[ ${#owner[@]} -gt 0 ]]; then
      chown -R "${owner[0]}" "$home/node$n"
    fi
  done
  rm -rf -- "$home/template"

  for ((n = 1; n <= NODES; n++)); do
    local new=()
    [[ $n -eq 1 ]] && new=(--wsrep-new-cluster)
    launch_node "$n" "$deadline" "${new[@]}" || start_failed "$failure"
  done
  local size
  size=$(sql_of 1 "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME = 'WSREP_CLUSTER_SIZE'")
  [[ $size == "$NODES" ]] || start_failed "the cluster has $size nodes, not $NODES"
  echo "galera-cluster: $NODES nodes Synced on 127.0.0.1 ports $first_port to $(($(port_of $NODES) + 3))" \
    "(MariaDB $(sql_of 1 'SELECT VERSION()'), Galera $(sql_of 1 "SELECT VARIABLE_VALUE FROM
    information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME = 'WSREP_PROVIDER_VERSION'"))"
}

stop_node() { # NODE
  local pid admin
  pid=$(node_pid "$1") || return 0
  admin=$(find_prog mariadb-admin mysqladmin || true)
  if [[ -n "$admin" && -f "$dir/node$1/client.cnf" ]]; then
    # In the background: end_process bounds the wait, which the client would not.
    "$admin" --defaults-file="$dir/node$1/client.cnf" --connect-timeout=2 shutdown >/dev/null 2>&1 &
  fi
  end_process "$pid"
}

server_stop() {
  local home n
  home=$(home_dir) || return 0
  # The last node first: the first stays the cluster's primary component meanwhile.
  for ((n = NODES; n >= 1; n--)); do
    stop_node "$n"
  done
  rm -rf -- "$home"
}

# The running nodes but NODE, one a line.
others_of() { # NODE
  local m
  for ((m = 1; m <= NODES; m++)); do
    if [[ $m -ne $1 ]] && node_pid "$m" >/dev/null; then
      echo "$m"
    fi
  done
}

ended() { # PID
  ! running "$1"
}

# Whether node M is Synced in a primary component of WANT nodes; what it says in
# $said (size, status, state).
primary_synced() { # M WANT
  said="$(status_of "$1" WSREP_CLUSTER_SIZE) $(status_of "$1" WSREP_CLUSTER_STATUS) $(status_of "$1" WSREP_LOCAL_STATE_COMMENT)"
  [[ $said == "$2 Primary Synced" ]]
}

kill_node() { # NODE
  local n=$1 pid began=$SECONDS until=$((SECONDS + budget))
  find_server
  pid=$(node_pid "$n") || die "node $n is not running"
  kill -KILL "$pid"
  wait_for $((SECONDS + 10)) 0.1 0 ended "$pid" || die "node $n (pid $pid) still runs 10 s after SIGKILL"
  local others m want
  mapfile -t others < <(others_of "$n")
  want=${#others[@]}
  # The others see the node gone once it has missed their keepalives for a while
  # (evs.suspect_timeout, 5 s), and then form a primary component without it.
  for m in "${others[@]}"; do
    local said=""
    if ! wait_for "$until" 0.2 0 primary_synced "$m" "$want"; then
      show_logs
      die "node $m is not Synced in a primary cluster of $want within $budget s of node $n's kill (size, status, state: ${said:-no answer})"
    fi
  done
  echo "galera-cluster: node $n killed (SIGKILL, pid $pid); nodes ${others[*]} Synced as a primary cluster" \
    "of $want after $((SECONDS - began)) s"
}

rejoin_node() { # NODE
  local n=$1 home began=$SECONDS until=$((SECONDS + budget))
  find_server
  home=$(home_dir) || die "no nodes in $dir"
  node_pid "$n" >/dev/null && die "node $n is running"
  local node=$home/node$n
  # A killed node's saved state says its position is unknown (seqno -1): without
  # the position InnoDB recovered, it would take the whole state (SST) even when
  # the others hold what it missed.
  rm -f -- "$node/recover.log"
  if ! timeout "$budget" "$mariadbd" --defaults-file="$node/my.cnf" --wsrep-recover \
    --log-error="$node/recover.log" </dev/null >/dev/null 2>&1; then
    show_log "$node/recover.log" 40
    die "node $n: the recovery of its position failed"
  fi
  local position args=()
  position=$(grep -o 'Recovered position: [0-9a-f-]*:-\?[0-9]*' "$node/recover.log" | tail -n 1 || true)
  position=${position##* }
  [[ -n $position ]] && args=(--wsrep-start-position="$position")
  local logged=0
  [[ -f "$node/error.log" ]] && logged=$(wc -l <"$node/error.log")
  launch_node "$n" "$until" "${args[@]}" || {
    show_logs
    die "$failure"
  }
  local size transfer="the whole state (SST by rsync)"
  size=$(status_of "$n" WSREP_CLUSTER_SIZE)
  [[ $size == "$NODES" ]] || die "node $n rejoined a cluster of ${size:-no} nodes, not $NODES"
  if tail -n +"$((logged + 1))" "$node/error.log" | grep -q 'rsync IST completed'; then
    transfer="what it missed (IST)"
  fi
  echo "galera-cluster: node $n rejoined from position ${position:-unknown} and is Synced after" \
    "$((SECONDS - began)) s, with $transfer"
}

# NODE, when it names one of the nodes; usage otherwise.
node_arg() { # NODE
  [[ $1 =~ ^[1-9]$ && $1 -le $NODES ]] || usage
  [[ -f "$dir/node$1/client.cnf" ]] || die "no node $1 in $dir"
}

server_command() {
  local cmd=$1
  shift
  case "$cmd" in
  client)
    [[ $# -ge 1 ]] || usage
    node_arg "$1"
    local node=$1
    shift
    exec "$(find_prog mariadb mysql)" --defaults-file="$dir/node$node/client.cnf" "$@"
    ;;
  kill | rejoin)
    [[ $# -eq 1 ]] || usage
    node_arg "$1"
    "${cmd}_node" "$1"
    ;;
  *)
    usage
    ;;
  esac
}

server_main "$@"
