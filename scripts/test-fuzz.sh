#!/usr/bin/env bash
# A bounded libFuzzer run of the input report decoder, the framing strip,
# the command text encoder with its report builder, the zone parser, the
# report descriptor walker and orvane-serve's message and request rules, built
# with clang and
# AddressSanitizer/UndefinedBehaviorSanitizer.
#
#   ORVANE_FUZZ_SECONDS  seconds per target (default 20, so about 100 s in all)
#   ORVANE_FUZZ_TARGETS  which targets (default: all six)
#
# A long run: ORVANE_FUZZ_SECONDS=3600 scripts/test-fuzz.sh. Each target
# starts from its seed corpus in fuzz/corpus/ and grows a working corpus in
# build-fuzz/corpus/ (kept between runs); a finding is written to
# build-fuzz/findings/ and fails the stage. Figures go to build-fuzz/summary.txt.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-fuzz"
. "$root/scripts/jobs.sh"
seconds=${ORVANE_FUZZ_SECONDS:-20}
targets=(${ORVANE_FUZZ_TARGETS:-fuzz_read_data fuzz_strip_framing fuzz_command_text fuzz_mrz fuzz_report_descriptor fuzz_serve_message})

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DORVANE_FUZZ=ON -DORVANE_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target "${targets[@]}"

mkdir -p "$build/findings"
: >"$build/summary.txt"
passed=0 failed=0 total=0
for t in "${targets[@]}"; do
  corpus="$build/corpus/$t"
  mkdir -p "$corpus"
  log="$build/$t.log"
  status=0
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
    "$build/fuzz/$t" "$corpus" "$root/fuzz/corpus/$t" -max_total_time="$seconds" \
    -max_len=4096 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build/findings/$t-" >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  runs=${runs:-0}
  total=$((total + runs))
  if [ "$status" -eq 0 ]; then
    passed=$((passed + 1)); result=ok
  else
    failed=$((failed + 1)); result=FINDING
    grep -E 'ERROR|runtime error|Test unit written|SUMMARY' "$log" | head -20 || true
  fi
  echo "$t: $runs executions in ${seconds} s, $result" | tee -a "$build/summary.txt"
done
echo "fuzz: $total executions, $failed findings" | tee -a "$build/summary.txt"
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
