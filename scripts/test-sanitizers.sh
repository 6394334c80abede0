#!/usr/bin/env bash
# The whole test suite under AddressSanitizer and UndefinedBehaviorSanitizer
# with leak detection, then the thread isolation test and orvane-serve's suites
# (a reader thread beside the network's) under ThreadSanitizer.
# Any report fails the stage.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/jobs.sh"
. "$root/scripts/lib.sh"

asan="$root/build-sanitizers-asan"
cmake -S "$root" -B "$asan" -DCMAKE_BUILD_TYPE=Debug -DORVANE_SANITIZE=address,undefined >/dev/null
cmake --build "$asan" -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  orvane_ctest --test-dir "$asan" --output-on-failure -j"$jobs" || true

tsan="$root/build-sanitizers-tsan"
cmake -S "$root" -B "$tsan" -DCMAKE_BUILD_TYPE=Debug -DORVANE_SANITIZE=thread >/dev/null
cmake --build "$tsan" -j"$jobs" --target robust_threads_test orvane_serve_tests
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  orvane_ctest --test-dir "$tsan" --output-on-failure -R '^(RobustThreads|Serve)' || true
orvane_summary sanitizers
