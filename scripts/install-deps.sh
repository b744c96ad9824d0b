#!/usr/bin/env bash
# Installs the Debian packages of the sections of scripts/packages.txt named (build,
# db, test, bench), or of every section when none is named. Does nothing when all of
# them are present; otherwise needs root.
#
#   scripts/install-deps.sh [SECTION...]
#   scripts/install-deps.sh --list [SECTION...]   print the packages, one a line
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
list="$here/packages.txt"

list_only=0
if [[ ${1:-} == --list ]]; then
  list_only=1
  shift
fi

# The packages of the sections asked for ("" for every one), in the file's order.
packages() {
  awk -v want=" $* " '
    { sub(/#.*/, ""); gsub(/^[ \t]+|[ \t]+$/, "") }
    $0 == "" { next }
    /^\[[a-z0-9_-]+\]$/ { section = substr($0, 2, length($0) - 2); next }
    section == "" { printf "install-deps: %s:%d: a package before any [section]\n", FILENAME, NR > "/dev/stderr"; exit 1 }
    want == "  " || index(want, " " section " ") { print }
  ' "$list"
}

known=$(sed -n 's/^[[:space:]]*\[\([a-z0-9_-]*\)\][[:space:]]*$/\1/p' "$list")
for section in "$@"; do
  if ! grep -qx -- "$section" <<<"$known"; then
    echo "install-deps: no section '$section' in $list (there are: $(paste -sd ' ' <<<"$known"))" >&2
    exit 2
  fi
done

out=$(packages "$@")
wanted=()
[[ -z $out ]] || mapfile -t wanted <<<"$out"
if [[ $list_only -eq 1 ]]; then
  printf '%s\n' "${wanted[@]}"
  exit 0
fi

missing=()
for pkg in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)
  if [[ "$status" != "installed" ]]; then
    missing+=("$pkg")
  fi
done

what="${*:-every section}"
if [[ ${#missing[@]} -eq 0 ]]; then
  echo "install-deps: all ${#wanted[@]} packages ($what) are installed"
  exit 0
fi

if [[ $(id -u) -ne 0 ]]; then
  echo "install-deps: missing packages ($what): ${missing[*]}" >&2
  echo "install-deps: run as root (or: sudo apt-get install ${missing[*]})" >&2
  exit 1
fi

echo "install-deps: installing ($what): ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends "${missing[@]}"
