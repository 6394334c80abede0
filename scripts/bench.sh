#!/usr/bin/env bash
# Builds the benchmarks (Release) and runs them all: the micro-benchmarks, then
# the real-time harness on the simulated reader, which takes a few minutes.
#   scripts/bench.sh            full run (idle CPU: 5 runs of 12 s, by turns with the sleep floor)
#   scripts/bench.sh --quick    shorter real-time run (200 documents, idle CPU: 5 runs of 4 s)
#   scripts/bench.sh --runs N   as many idle CPU runs (also --idle-seconds S, --documents N)
# Installs what it needs first (scripts/deps/bench.txt), as scripts/test-all.sh does.
# Not part of the test run: figures are reported, never asserted.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
build="$root/build-bench"
"$root/scripts/install-deps.sh" core bench
(cd "$root" && cmake --preset bench >/dev/null &&
  cmake --build --preset bench -j"$jobs" --target orvane_micro_bench orvane_realtime_bench)

echo "== machine"
lscpu | grep -E '^(Model name|CPU\(s\)|Thread\(s\) per core|Core\(s\) per socket):' || true
uname -srm
echo "== micro-benchmarks"
"$build/bench/orvane_micro_bench" --benchmark_min_time=0.2
echo "== real-time harness"
"$build/bench/orvane_realtime_bench" "$@"
