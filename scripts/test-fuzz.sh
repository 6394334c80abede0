#!/usr/bin/env bash
# A bounded libFuzzer run of the input report decoder, the framing strip,
# the command text encoder with its report builder, the zone parser, the
# report descriptor walker and orvane-serve's message and request rules, built
# with clang and
# AddressSanitizer/UndefinedBehaviorSanitizer.
#
#   ORVANE_FUZZ_SECONDS  seconds per target (default 20, so about 100 s in all)
#   ORVANE_FUZZ_TARGETS  which targets (default: all that fuzz/CMakeLists.txt
#                        lists)
#
# A long run: ORVANE_FUZZ_SECONDS=3600 scripts/test-fuzz.sh. Each target
# starts from its seed corpus in fuzz/corpus/ and grows a working corpus in
# build-fuzz/corpus/ (kept between runs); a finding is written to
# build-fuzz/findings/ and fails the stage. Figures go to build-fuzz/summary.txt.
# The build is the fuzz preset's.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
build="$root/build-fuzz"
seconds=${ORVANE_FUZZ_SECONDS:-20}

cd "$root"
cmake --preset fuzz >/dev/null
# The targets as the configure listed them.
targets=(${ORVANE_FUZZ_TARGETS:-$(cat "$build/fuzz/targets.txt")})
cmake --build --preset fuzz -j"$jobs" --target "${targets[@]}"

mkdir -p "$build/findings"
: >"$build/summary.txt"
total=0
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
    orvane_passed=$((orvane_passed + 1)); result=ok
  else
    orvane_failed=$((orvane_failed + 1)); result=FINDING
    grep -E 'ERROR|runtime error|Test unit written|SUMMARY' "$log" | head -20 || true
  fi
  echo "$t: $runs executions in ${seconds} s, $result" | tee -a "$build/summary.txt"
done
echo "all targets: $total executions, $orvane_failed findings" | tee -a "$build/summary.txt"
orvane_summary fuzz
