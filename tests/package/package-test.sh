#!/usr/bin/env bash
# package-test.sh BUILD_DIR TEXT2FLOW
# Builds the .deb with cpack, installs it with dpkg, runs /usr/bin/kavro_flow on a small
# stream, checks its manual page, runs the packaged README's "Try it" as a user would,
# and removes the package. Exit 77: skipped; under CI=true, where the test run is root
# and has installed everything, a skip is a failure. (lint-test.sh judges the .deb
# itself: lintian, versions, what its documents name.)
set -euo pipefail

build=$1
text2flow=$2

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
skip() {
  [[ ${CI:-} != true ]] || fail "$* (CI=true: a failure, not a skip)"
  echo "SKIP: $*"
  exit 77
}

[[ $(id -u) -eq 0 ]] || skip "installing the package needs root"
for prog in cpack dpkg dpkg-deb; do
  command -v "$prog" >/dev/null || skip "$prog not found"
done
if [[ $(dpkg-query -W -f='${db:Status-Status}' kavro-flow 2>/dev/null || true) == installed ]]; then
  skip "kavro-flow is installed on this machine; leaving it alone"
fi

work=$(mktemp -d)
installed=no
cleanup() {
  if [[ $installed == yes ]]; then
    dpkg -r kavro-flow >/dev/null || echo "package-test: dpkg -r kavro-flow failed" >&2
  fi
  rm -rf -- "$work"
}
trap cleanup EXIT

echo "== cpack"
cpack --config "$build/CPackConfig.cmake" -B "$work/pkg" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack failed"; }
debs=("$work"/pkg/kavro-flow_*.deb)
[[ -f "${debs[0]}" ]] || fail "cpack made no kavro-flow_*.deb"
deb=${debs[0]}
echo "package: $(basename "$deb")"
dpkg-deb -f "$deb" Package Version Architecture Depends Maintainer

contents=$(dpkg-deb -c "$deb")
for path in ./usr/bin/kavro_flow ./usr/bin/kavro_text2flow ./usr/share/man/man1/kavro_flow.1.gz \
  ./usr/share/doc/kavro-flow/README.md; do
  grep -q " $path\$" <<<"$contents" || fail "the package lacks $path"
done
depends=$(dpkg-deb -f "$deb" Depends)
[[ "$depends" == *libc6* ]] || fail "Depends does not name libc6: '$depends'"

echo "== dpkg -i"
dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -i failed"; }
installed=yes
[[ -x /usr/bin/kavro_flow ]] || fail "/usr/bin/kavro_flow is not there after dpkg -i"

echo "== /usr/bin/kavro_flow on a small stream"
printf '%s\n' 'srcaddr dstaddr octets packets' \
  '10.0.0.5 93.184.216.34 3000 25' '93.184.216.34 10.0.0.5 2000 15' \
  '10.0.0.3 8.8.8.8 1000 8' '8.8.8.8 10.0.0.3 200 2' '10.0.0.8 1.1.1.1 800 6' >"$work/flows.txt"
printf 'count: 3\n167772163-7\n167772165-7\n167772168-9\n' >"$work/subscribers.txt"
"$text2flow" -o "$work/flows.ft" "$work/flows.txt"

status=0
/usr/bin/kavro_flow -l -i "$work/subscribers.txt" <"$work/flows.ft" >"$work/out.sql" 2>"$work/err" || status=$?
[[ $status -eq 0 ]] || { cat "$work/err" >&2; fail "kavro_flow exited with $status"; }
# The rows, whatever the clock: address 10.0.0.5 came first, so it is written last.
rows=$(grep '^(' "$work/out.sql" | sed 's/^([0-9]*,/(/')
expected='(7,167772163,1200,10),
(9,167772168,800,6),
(7,167772165,5000,40);'
[[ "$rows" == "$expected" ]] || fail "unexpected rows from /usr/bin/kavro_flow:
$(cat "$work/out.sql")"
grep -q '^CREATE TABLE IF NOT EXISTS flowstat_[0-9]\{8\} ($' "$work/out.sql" || fail "no CREATE TABLE line"
tail -n 1 "$work/out.sql" | grep -qx 'COMMIT;' || fail "output does not end with COMMIT;"

echo "== manual page"
if command -v man >/dev/null; then
  page=$(man -w kavro_flow) || fail "man -w kavro_flow finds no page"
  echo "man -w kavro_flow: $page"
elif [[ -f /usr/share/man/man1/kavro_flow.1.gz ]]; then
  echo "man-db is not installed; /usr/share/man/man1/kavro_flow.1.gz is there"
else
  fail "/usr/share/man/man1/kavro_flow.1.gz missing after dpkg -i"
fi

echo "== the packaged README's \"Try it\", run as it is written"
readme=/usr/share/doc/kavro-flow/README.md
# The first fenced block after the heading, word for word.
awk '/^## Try it/ { found = 1 } found && /^```/ { if (open) exit; open = 1; next } open' \
  "$readme" >"$work/try-it.sh"
[[ -s "$work/try-it.sh" ]] || fail "$readme has no \"Try it\" block"
try_it=yes
if ! command -v sqlite3 >/dev/null; then
  [[ ${CI:-} != true ]] || fail "sqlite3 not found, which the README's \"Try it\" needs (CI=true: a failure)"
  try_it=no
  echo "sqlite3 not found (scripts/packages.txt, section sqlite): not run"
fi
if [[ $try_it == yes ]]; then
  mkdir "$work/try-it"
  status=0
  (cd "$work/try-it" && bash -euo pipefail "$work/try-it.sh") >"$work/try-it.out" 2>&1 || status=$?
  [[ $status -eq 0 ]] || fail "the README's \"Try it\" failed with status $status:
$(cat "$work/try-it.sh")
---
$(cat "$work/try-it.out")"
  # The sample's traffic per subscriber (0: addresses without one), then the cache rows
  # of those past the threshold.
  expected='0|84500|85
1001|2942268|2838
1002|1466912|1094
1003|104762|127
1004|588850|1247
1005|37882|230
1001|1668344|1500
1002|1466912|1094'
  [[ "$(cat "$work/try-it.out")" == "$expected" ]] || fail "the README's \"Try it\" showed:
$(cat "$work/try-it.out")"
fi

echo "== dpkg -r"
dpkg -r kavro-flow >/dev/null
installed=no
[[ ! -e /usr/bin/kavro_flow ]] || fail "/usr/bin/kavro_flow still there after dpkg -r"
[[ $try_it == yes ]] || skip "the README's \"Try it\" was not run: no sqlite3"
echo "package test passed"
