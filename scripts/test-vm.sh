#!/usr/bin/env bash
# The reader as a real USB HID device: boots one throwaway QEMU guest in which
# a kernel USB gadget (dummy_hcd) is the reader, driven by the simulated
# reader's device model, and runs orvane-read, the C++ client over the hidraw
# platform, the two-process check and the latency comparison against it.
# Ends with one line: "vm: N passed, M failed".
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-vm"
jobs=$(nproc 2>/dev/null || echo 2)

fail() { echo "vm: $1"; echo "vm: 0 passed, 1 failed"; exit 1; }

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_BUILD_TESTS=OFF \
  >/dev/null || fail "configure failed"
cmake --build "$build" -j"$jobs" --target orvane-gadget-reader orvane-vm-client \
  orvane-latency-bench orvane-read >/dev/null || fail "build failed"

results="$build/run"
rm -rf "$results" && mkdir -p "$results"
vid=$(sed -n 's/^ORVANE_READER_VENDOR_ID:[A-Z]*=//p' "$build/CMakeCache.txt")
cat > "$results/config.sh" <<CONFIG
ORVANE_BUILD=$build
ORVANE_VENDOR_ID=${vid:-0xF0E1}
CONFIG

start=$(date +%s)
"$root/vm/run-vm.sh" "$root/vm/guest-stage.sh" "$results" 300 2>&1 | tr -d '\r' |
  tee "$results/console.log" | grep -E '^(vm-|second process|reports:|transport |hidapi |ratio )'
elapsed=$(( $(date +%s) - start ))

passed=$(grep -c '^vm-check: PASS' "$results/console.log")
failed=$(grep -c '^vm-check: FAIL' "$results/console.log")
if ! grep -q '^vm-guest: finished' "$results/console.log"; then
  echo "vm: the guest did not finish (console log: $results/console.log)"
  failed=$((failed + 1))
fi
[ -f "$results/latency.txt" ] && cp "$results/latency.txt" "$build/latency.txt"
echo "vm: boot to power-off in $elapsed s"
echo "vm: $passed passed, $failed failed"
[ "$failed" -eq 0 ] && [ "$passed" -gt 0 ]
