#!/usr/bin/env bash
# Checks that executables carry the hardening Debian expects of its packages:
# position-independent (ELF type DYN), full RELRO (GNU_RELRO segment and immediate
# binding), stack protector (__stack_chk_fail imported) and fortified libc calls
# (some __*_chk function imported).
#
#   check-hardening.sh BINARY...      (default: build/release/src/kavro_flow)
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."

if ! command -v readelf >/dev/null; then
  echo "check-hardening: readelf not found (apt-get install binutils)" >&2
  exit 1
fi

if [[ $# -eq 0 ]]; then
  set -- build/release/src/kavro_flow
fi

bad=0
check() {
  local bin=$1 what=$2 ok=$3
  if [[ "$ok" == yes ]]; then
    echo "  ok    $what"
  else
    echo "  FAIL  $what"
    bad=1
  fi
}

for bin in "$@"; do
  echo "check-hardening: $bin"
  if [[ ! -f "$bin" ]]; then
    echo "  FAIL  file not found"
    bad=1
    continue
  fi
  header=$(readelf -hW "$bin")
  segments=$(readelf -lW "$bin")
  dynamic=$(readelf -dW "$bin")
  symbols=$(readelf --dyn-syms -W "$bin")

  pie=no
  grep -Eq 'Type:[[:space:]]+DYN' <<<"$header" && pie=yes
  check "$bin" "PIE (ELF type DYN)" "$pie"

  relro=no
  grep -q 'GNU_RELRO' <<<"$segments" && relro=yes
  check "$bin" "RELRO segment (GNU_RELRO)" "$relro"

  now=no
  if grep -q '(BIND_NOW)' <<<"$dynamic" || grep -Eq '\(FLAGS(_1)?\).*[[:space:]]NOW' <<<"$dynamic"; then
    now=yes
  fi
  check "$bin" "immediate binding (BIND_NOW / FLAGS_1 NOW)" "$now"

  ssp=no
  grep -Eq 'UND[[:space:]]+__stack_chk_fail(@|$)' <<<"$symbols" && ssp=yes
  check "$bin" "stack protector (__stack_chk_fail imported)" "$ssp"

  fortify=no
  chk=$(grep -Eo 'UND[[:space:]]+__[a-z0-9_]+_chk(@|[[:space:]]|$)' <<<"$symbols" |
    awk '{print $2}' | tr -d '@' | grep -v '^__stack_chk' | sort -u | paste -sd' ' || true)
  [[ -n "$chk" ]] && fortify=yes
  check "$bin" "fortified libc calls (${chk:-no __*_chk import})" "$fortify"
done

if [[ $bad -ne 0 ]]; then
  echo "check-hardening: FAILED" >&2
  exit 1
fi
echo "check-hardening: all checks passed"
