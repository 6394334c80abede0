#!/usr/bin/env bash
# Builds orvane-read and runs it against the simulated reader, which scans a
# few sample documents; Ctrl-C stops it. Arguments go to orvane-read, e.g.
#   scripts/run-simulated.sh --count 3 --json
# Installs what the build needs (cmake, g++, make, the Boost headers) with
# apt-get when it is missing.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
build="$root/build-run"

# What the build needs, installed on first use (a fresh machine has none of
# it); the configure takes in orvane-serve too, which needs Boost's headers.
"$root/scripts/install-deps.sh" run

echo "building orvane-read in $build ..." >&2
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DORVANE_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target orvane-read -j"$jobs" >/dev/null
exec "$build/tools/orvane-read/orvane-read" --simulate "$@"
