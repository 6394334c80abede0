#!/usr/bin/env bash
# Builds the Linux core, the simulated reader and the tools, and runs the test suites
# (the native preset, in build-native/).
set -euo pipefail
. "$(dirname "$0")/lib.sh"
cmake --preset native >/dev/null
cmake --build --preset native -j"$jobs"
orvane_ctest --preset native -j"$jobs" || true
orvane_summary native
