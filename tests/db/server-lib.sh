# The common part of the scripts that start throwaway database servers for the tests,
# the demo and the benchmark (mariadb-server.sh, postgresql-server.sh,
# galera-cluster.sh): they source it, say what they are in a few variables, define
# their own steps, and end in `server_main "$@"`.
#
# A script sets, before it calls server_main:
#   name        its name, the prefix of its messages (mariadb-server)
#   folder      what DIR is, for the message that refuses / (the server folder)
#   usage_more  its commands after start and stop, for the usage line
#   packages    the Debian packages that bring what start needs
#   missing     what is missing when they are not installed, for the messages
#   skipped     the tests that are skipped then, for the SKIP line
#   unavailable the line written to DIR/unavailable (default: what is missing and
#               the apt-get line that installs it)
#   incomplete  the message when the packages are installed but `installed` still
#               fails
# and defines:
#   installed           whether all that start needs is installed
#   server_start        start the server in DIR, $defaults yes or no
#   server_stop         stop the server in DIR, if one runs, and remove what it
#                       keeps outside DIR (DIR itself goes after it)
#   server_command CMD ARGS...
#                       the script's other commands (client, ...); usage for others
# shellcheck shell=bash
# shellcheck disable=SC2154,SC2034 # the variables above are the sourcing script's

readonly SKIP=77
# Not taken from the environment: empty unless the script sets it.
unavailable=""

die() {
  echo "$name: $*" >&2
  exit 1
}

usage() {
  echo "usage: $name.sh start DIR [--defaults] | stop DIR | $usage_more" >&2
  exit 2
}

# Prints the path of the first of the programs NAME... that is installed: on PATH,
# or in /usr/sbin, which is not on every user's PATH.
find_prog() { # NAME...
  local prog
  for prog in "$@"; do
    if command -v "$prog" >/dev/null 2>&1; then
      command -v "$prog"
      return 0
    fi
    if [[ -x "/usr/sbin/$prog" ]]; then
      echo "/usr/sbin/$prog"
      return 0
    fi
  done
  return 1
}

# Installs what start needs as root; otherwise writes DIR/unavailable, says why and
# exits 77, which ctest counts as a skip. Under CI=true a missing server fails
# instead: CI's test run installs it, so a missing one is a fault.
ensure_installed() {
  installed && return 0
  if [[ $(id -u) -eq 0 ]] && command -v apt-get >/dev/null; then
    echo "$name: installing ${packages[*]}"
    export DEBIAN_FRONTEND=noninteractive
    if ! apt-get install -y --no-install-recommends "${packages[@]}" >"$dir/apt.log" 2>&1; then
      # A package list that has gone stale no longer names the versions to fetch.
      apt-get update >>"$dir/apt.log" 2>&1 || true
      apt-get install -y --no-install-recommends "${packages[@]}" >>"$dir/apt.log" 2>&1 ||
        die "could not install ${packages[*]} (see $dir/apt.log)"
    fi
    installed || die "$incomplete"
    return 0
  fi
  if [[ ${CI:-} == true ]]; then
    die "$missing is not installed and this is not root (CI=true: a failure, not a skip)"
  fi
  echo "${unavailable:-$missing not installed (apt-get install ${packages[*]})}" >"$dir/unavailable"
  echo "SKIP: $missing is not installed and this is not root; $skipped are skipped" >&2
  exit "$SKIP"
}

# Makes a folder of its own in /tmp, short enough for a Unix socket's path (108
# bytes at most), notes it in DIR/RECORD for stop, and prints it.
new_tmp_dir() { # RECORD PREFIX
  local made
  made=$(mktemp -d "/tmp/$2.XXXXXX")
  echo "$made" >"$dir/$1"
  echo "$made"
}

# Prints the folder that new_tmp_dir noted in DIR/RECORD, if it is still there. Only
# a name that mktemp could have made passes: stop removes what this prints.
tmp_dir_of() { # RECORD PREFIX
  local made
  [[ -s "$dir/$1" ]] || return 1
  made=$(<"$dir/$1")
  [[ $made =~ ^/tmp/$2\.[A-Za-z0-9]{6}$ && -d $made ]] || return 1
  echo "$made"
}

# Whether process PID runs: it exists and is not a zombie (a killed server whose
# parent, gone, left it to an init that may not reap it).
running() { # PID
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [[ ${stat:0:1} != Z ]]
}

# Whether process PID runs and its program is one of NAME...
runs_as() { # PID NAME...
  local pid=$1 comm prog
  shift
  [[ $pid =~ ^[0-9]+$ ]] && running "$pid" || return 1
  comm=$(cat "/proc/$pid/comm" 2>/dev/null) || return 1
  for prog in "$@"; do
    [[ $comm == "$prog" ]] && return 0
  done
  return 1
}

# Prints the pid in the first line of FILE if that process runs and its program is
# one of NAME...: a pid file left behind by a server that is gone may name another
# process by now.
pid_in() { # FILE NAME...
  local file=$1 pid=""
  shift
  [[ -s $file ]] || return 1
  read -r pid <"$file" || [[ -n $pid ]] || return 1
  runs_as "$pid" "$@" || return 1
  echo "$pid"
}

# Runs CMD... every INTERVAL seconds until it succeeds (0). Gives up when it has not
# by UNTIL, a time of $SECONDS (1), or when process PID has ended meanwhile (2;
# PID 0: no such check).
wait_for() { # UNTIL INTERVAL PID CMD...
  local until=$1 interval=$2 pid=$3
  shift 3
  while true; do
    "$@" && return 0
    ((SECONDS < until)) || return 1
    if [[ $pid != 0 ]] && ! running "$pid"; then
      return 2
    fi
    sleep "$interval"
  done
}

# Ends process PID, which has been asked to shut down: waits up to 30 s for it, with
# SIGTERM after 10 s, and kills it when it is still there.
end_process() { # PID
  local i
  for ((i = 0; i < 150; i++)); do
    running "$1" || return 0
    if ((i == 50)); then
      kill -TERM "$1" 2>/dev/null || true
    fi
    sleep 0.2
  done
  kill -KILL "$1" 2>/dev/null || true
}

# Ends the server this script started as process PID, if it still runs as one of
# NAME...: a start that fails before the server has written its pid file would
# otherwise leave it running, as stop goes by that file.
end_started() { # PID NAME...
  runs_as "$@" || return 0
  kill -TERM "$1" 2>/dev/null || true
  end_process "$1"
}

# Shows the last LINES lines of a server's log FILE on stderr, if it has one, under
# HEADING when one is given.
show_log() { # FILE LINES [HEADING]
  [[ -f $1 ]] || return 0
  if [[ $# -ge 3 ]]; then
    echo "---- $3: $1 (last $2 lines)" >&2
  fi
  tail -n "$2" "$1" >&2 || true
}

# Whether a TCP port of 127.0.0.1 is free: nothing listens there and no connection
# uses it.
port_free() { # PORT
  [[ -z $(ss -Htan "( sport = :$1 or dport = :$1 )" 2>/dev/null) ]] &&
    ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# Prints a first port for GROUPS groups of WIDTH free ports in a row, group G's at
# first + STRIDE G (G from 0), chosen at random: another test run's servers may hold
# ports too. Fails after 50 tries.
choose_ports() { # GROUPS WIDTH STRIDE
  local attempt first g k free
  for ((attempt = 0; attempt < 50; attempt++)); do
    first=$((20000 + (RANDOM * 32768 + RANDOM) % 40000))
    free=1
    for ((g = 0; g < $1 && free; g++)); do
      for ((k = 0; k < $2; k++)); do
        port_free $((first + $3 * g + k)) || {
          free=0
          break
        }
      done
    done
    if ((free)); then
      echo "$first"
      return 0
    fi
  done
  return 1
}

# Stops the server in DIR and removes DIR.
stop_and_remove() {
  server_stop
  rm -rf -- "$dir"
}

# The commands every script has; the rest are server_command's.
server_main() {
  [[ $# -ge 2 ]] || usage
  cmd=$1
  dir=$2
  shift 2
  [[ -n "$dir" && "$dir" != / ]] || die "refusing to use '$dir' as $folder"

  case "$cmd" in
  start)
    defaults=no
    if [[ $# -eq 1 && $1 == --defaults ]]; then
      defaults=yes
      shift
    fi
    [[ $# -eq 0 ]] || usage
    # A server left over from an interrupted run in the same folder goes first.
    if [[ -d "$dir" ]]; then
      stop_and_remove
    fi
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd)
    ensure_installed
    server_start
    ;;
  stop)
    [[ $# -eq 0 ]] || usage
    stop_and_remove
    echo "$name: stopped, $dir removed"
    ;;
  *)
    server_command "$cmd" "$@"
    ;;
  esac
}
