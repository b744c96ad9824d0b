#!/bin/bash
# The systemd units of examples/systemd as systemd reads them: systemd-analyze
# verify on copies whose ExecStart is the built kavro_flow (it checks that the
# program exists and is executable), with the timer beside the service it starts.
# Every complaint fails the test. Skipped (77) without systemd-analyze.
set -euo pipefail
units=$1
program=$2
command -v systemd-analyze >/dev/null || { echo "no systemd-analyze: skipped"; exit 77; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
sed "s|^ExecStart=/usr/bin/kavro_flow |ExecStart=$program |" "$units/kavro-billing.service" >"$dir/kavro-billing.service"
cp "$units/kavro-billing.timer" "$dir/"
grep -q "^ExecStart=$program " "$dir/kavro-billing.service" || { echo "ExecStart is not /usr/bin/kavro_flow"; exit 1; }
# The man page is the package's, not installed here.
out=$(cd "$dir" && SYSTEMD_LOG_LEVEL=notice systemd-analyze verify --man=no \
  "$dir/kavro-billing.service" "$dir/kavro-billing.timer" 2>&1) || { echo "$out"; exit 1; }
if [[ -n $out ]]; then
  echo "$out"
  exit 1
fi
echo "verified"
