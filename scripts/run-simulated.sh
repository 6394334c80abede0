#!/usr/bin/env bash
# Builds orvane-read and runs it against the simulated reader, which scans a
# few sample documents; Ctrl-C stops it. Arguments go to orvane-read, e.g.
#   scripts/run-simulated.sh --count 3 --json
# Installs cmake, g++ and make with apt-get when they are missing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-run"
. "$root/scripts/jobs.sh"

# What the build needs, installed on first use (a fresh machine has none of it).
if ! command -v cmake >/dev/null 2>&1 || ! command -v c++ >/dev/null 2>&1 ||
  ! command -v make >/dev/null 2>&1; then
  "$root/scripts/install-deps.sh" run
fi

echo "building orvane-read in $build ..." >&2
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DORVANE_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target orvane-read -j"$jobs" >/dev/null
exec "$build/tools/orvane-read/orvane-read" --simulate "$@"
