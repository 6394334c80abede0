#!/usr/bin/env bash
# The unit's exposure, as systemd-analyze security rates it (0 best, 10
# worst), may not rise: Type=notify and the watchdog came without loosening
# any of its confinement.
#   unit_security_test.sh UNIT
set -uo pipefail
unit=$1
limit=3.7  # the rating before the watchdog came
command -v systemd-analyze >/dev/null || { echo "FAIL: systemd-analyze is not installed"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$unit" "$work/"
out=$(systemd-analyze security --offline=yes --no-pager "$work/$(basename "$unit")" 2>&1)
level=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' <<<"$out")
[ -n "$level" ] || { echo "FAIL: no rating:"; echo "$out"; exit 1; }
echo "exposure level: $level (at most $limit)"
awk -v l="$level" -v m="$limit" 'BEGIN { exit !(l <= m) }' || { echo "FAIL: the rating rose"; echo "$out"; exit 1; }
