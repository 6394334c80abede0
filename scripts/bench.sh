#!/usr/bin/env bash
# Builds the benchmarks (Release) and runs them all: the micro-benchmarks, then
# the real-time harness on the simulated reader, which takes a few minutes.
#   scripts/bench.sh            full run (idle CPU measured over 60 s)
#   scripts/bench.sh --quick    shorter real-time run (200 documents, 10 s idle CPU phase)
# Installs what it needs first (scripts/deps/bench.txt), as scripts/test-all.sh does.
# Not part of the test run: figures are reported, never asserted.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-bench"
. "$root/scripts/jobs.sh"
"$root/scripts/install-deps.sh" core bench
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DORVANE_BENCH=ON \
  -DORVANE_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target orvane_micro_bench orvane_realtime_bench

echo "== machine"
lscpu | grep -E '^(Model name|CPU\(s\)|Thread\(s\) per core|Core\(s\) per socket):' || true
uname -srm
echo "== micro-benchmarks"
"$build/bench/orvane_micro_bench" --benchmark_min_time=0.2
echo "== real-time harness"
"$build/bench/orvane_realtime_bench" "$@"
