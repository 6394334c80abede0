#!/usr/bin/env bash
# Every test of the project, from a fresh Debian 12 machine: installs what the
# stages need, then runs them one after another and sums up.
#   native      Linux build, unit and integration suites on the simulated reader
#   sanitizers  the suites under AddressSanitizer/UndefinedBehaviorSanitizer/ThreadSanitizer
#   fuzz        a bounded libFuzzer run of the decoders and the encoder
#   wine        the Windows DLLs (32- and 64-bit) registered and driven under Wine
#   package     the .deb installed in a clean Debian root, a consumer of the
#               installed package, the Windows zips registered under Wine
#   vm          a real USB HID device (kernel gadget) in a QEMU guest
#   serve       orvane-serve: protocol, security and load over loopback, its page
#               in headless chromium, the delivery benchmark
# Pass stage names to run only those, e.g. scripts/test-all.sh native wine.
set -uo pipefail
. "$(dirname "$0")/lib.sh"
all=(native sanitizers fuzz wine package vm serve)
[ $# -gt 0 ] && stages=("$@") || stages=("${all[@]}")

"$root/scripts/install-deps.sh" core "${stages[@]}" || { echo "dependency installation failed"; exit 1; }

passed=0 failed=0 failures=()
for stage in "${stages[@]}"; do
  script="$root/scripts/test-$stage.sh"
  if [ ! -x "$script" ]; then
    echo "== $stage: no such stage"; failed=$((failed + 1)); failures+=("$stage"); continue
  fi
  echo "== $stage"
  start=$(date +%s)
  if "$script"; then
    passed=$((passed + 1)); result=passed
  else
    failed=$((failed + 1)); failures+=("$stage"); result=FAILED
  fi
  echo "== $stage $result in $(( $(date +%s) - start )) s"
done

[ ${#failures[@]} -eq 0 ] || echo "failed stages: ${failures[*]}"
echo "stages: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
