#!/usr/bin/env bash
# Builds the Linux core, the simulated reader and the tools, and runs the test suites.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-native"
. "$root/scripts/jobs.sh"
. "$root/scripts/lib.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$jobs"
orvane_ctest --test-dir "$build" --output-on-failure -j"$jobs" || true
orvane_summary native
