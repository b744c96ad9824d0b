#!/usr/bin/env bash
# The database server scripts' own faults, as their callers see them: how they
# refuse a wrong command line, and that a cluster start that fails leaves no node
# running and no folder behind.
#
#   server-scripts-test.sh WORK   (a folder of its own; removed at the end)
#
# Exits 0 when all pass, 1 naming each that failed, 77 when no Galera cluster can
# be started here (the cluster case alone needs one).
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=${1:?usage: server-scripts-test.sh WORK}
rm -rf -- "$work"
mkdir -p "$work"
failed=0

# Runs SCRIPT ARGS..., and checks its exit status and that its stderr has TEXT.
expect() { # STATUS TEXT SCRIPT ARGS...
  local want=$1 text=$2 script=$3 rc=0
  shift 3
  bash "$here/$script" "$@" >"$work/out" 2>"$work/err" || rc=$?
  if [[ $rc -ne $want ]] || ! grep -qF -- "$text" "$work/err"; then
    echo "FAIL: $script $*: exit $rc (want $want), stderr: $(<"$work/err") (want: $text)"
    failed=1
  fi
}

# A table: each script, each wrong command line.
for script in mariadb-server.sh postgresql-server.sh galera-cluster.sh; do
  expect 2 "usage: $script start DIR [--defaults] | stop DIR |" "$script"
  expect 2 "usage: $script" "$script" start "$work/none" --defaults --more
  expect 2 "usage: $script" "$script" frobnicate "$work/none"
  expect 1 "refusing to use '/' as" "$script" stop /
done
expect 1 "mariadb-server: no server in $work/none" mariadb-server.sh client "$work/none"
expect 1 "postgresql-server: no server in $work/none" postgresql-server.sh client "$work/none"
expect 1 "galera-cluster: no node 1 in $work/none" galera-cluster.sh client "$work/none" 1
expect 2 "usage: galera-cluster.sh" galera-cluster.sh client "$work/none" 4
expect 2 "usage: galera-cluster.sh" galera-cluster.sh kill "$work/none"
if [[ -e "$work/none" ]]; then
  echo "FAIL: a refused command line made $work/none"
  failed=1
fi

# A start whose time is up before a node is Synced: that node may not have
# written its pid file yet, and must not be left running in the folder removed.
# Which node it is depends on the machine: on a fast one the first is Synced
# within the second.
cluster=$work/cluster
rc=0
KAVRO_GALERA_START_SECONDS=1 bash "$here/galera-cluster.sh" start "$cluster" >"$work/out" 2>"$work/err" || rc=$?
if [[ $rc -eq 77 ]]; then
  cat "$work/err"
  [[ $failed -eq 0 ]] && rm -rf -- "$work"
  exit $((failed ? 1 : 77))
fi
if [[ $rc -ne 1 ]] || ! grep -qE "galera-cluster: node [1-3] is not Synced within 1 s" "$work/err"; then
  echo "FAIL: a start out of time: exit $rc (want 1), stderr: $(tail -n 3 "$work/err")"
  failed=1
fi
if [[ -e "$cluster" ]]; then
  echo "FAIL: a start out of time left $cluster behind: $(tail -n 1 "$work/err")"
  failed=1
  # The node by then has its pid file: stop finds it.
  sleep 5
  bash "$here/galera-cluster.sh" stop "$cluster" >/dev/null 2>&1
fi

[[ $failed -eq 0 ]] && rm -rf -- "$work"
exit "$failed"
