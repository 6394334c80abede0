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
  cmake --build --preset bench -j"$jobs" --target orvane_micro_bench orvane_realtime_bench \
    orvane-read orvane-serve)

# Context switches of every thread of a process so far.
switches() {
  cat /proc/"$1"/task/*/status 2>/dev/null |
    awk '/^(voluntary|nonvoluntary)_ctxt_switches/ { n += $2 } END { print n + 0 }'
}
# wakeups SECONDS COMMAND...: the wake-ups a second of the command's threads
# while it idles, after 2 s to settle.
wakeups() {
  local seconds=$1 pid a b
  shift
  "$@" >/dev/null 2>&1 &
  pid=$!
  sleep 2
  a=$(switches "$pid")
  sleep "$seconds"
  b=$(switches "$pid")
  kill -TERM "$pid" 2>/dev/null  # a background job ignores SIGINT
  wait "$pid" 2>/dev/null || true
  awk -v a="$a" -v b="$b" -v s="$seconds" 'BEGIN { printf "%.1f", (b - a) / s }'
}

echo "== machine"
lscpu | grep -E '^(Model name|CPU\(s\)|Thread\(s\) per core|Core\(s\) per socket):' || true
uname -srm
echo "== micro-benchmarks"
"$build/bench/orvane_micro_bench" --benchmark_min_time=0.2
echo "== real-time harness"
"$build/bench/orvane_realtime_bench" "$@"
echo "== tools idle"
# The component wakes twice per idle poll cycle: its 40 ms timer, then the end
# of its 100 ms read.
echo "wake-ups per second idle: component floor $(awk 'BEGIN { printf "%.1f", 2000 / 140 }')," \
  "orvane-read --simulate $(wakeups 10 "$build/tools/orvane-read/orvane-read" --simulate)," \
  "orvane-serve --simulate, no client $(wakeups 10 "$build/tools/orvane-serve/orvane-serve" --simulate --port 0)"
