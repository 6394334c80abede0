#!/usr/bin/env bash
# The whole test suite under AddressSanitizer and UndefinedBehaviorSanitizer
# with leak detection, then the thread isolation test, orvane-serve's suites
# (a reader thread beside the network's) and the hidraw platform's (a handle
# closed while another thread reads) under ThreadSanitizer.
# Any report fails the stage. The builds are the presets sanitizers and
# sanitizers-thread.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
cd "$root"

cmake --preset sanitizers >/dev/null
cmake --build --preset sanitizers -j"$jobs"
orvane_ctest --preset sanitizers -j"$jobs" || true

cmake --preset sanitizers-thread >/dev/null
cmake --build --preset sanitizers-thread -j"$jobs"
orvane_ctest --preset sanitizers-thread || true
orvane_summary sanitizers
