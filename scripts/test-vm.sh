#!/usr/bin/env bash
# The reader as a real USB HID device: boots one throwaway QEMU guest in which
# a kernel USB gadget (dummy_hcd) is the reader, driven by the simulated
# reader's device model, and runs orvane-read, the C++ client over the hidraw
# platform, the two-process check, the latency comparison and the platform
# contract suite against it (the client and the contract suite with unnumbered
# and with numbered input reports) and orvane-serve with a WebSocket client,
# then the 32-bit (and 64-bit) COM server under Wine with the Windows client,
# and the 32-bit orvane-serve.exe.
# Ends with one line: "vm: N passed, M failed". The builds are the presets vm,
# vm-win32 and vm-win64.
set -uo pipefail
. "$(dirname "$0")/lib.sh"
build="$root/build-vm"

fail() { echo "vm: $1"; orvane_failed=$((orvane_failed + 1)); orvane_summary vm; exit 1; }

cd "$root"
cmake --preset vm >/dev/null || fail "configure failed"
cmake --build --preset vm -j"$jobs" >/dev/null || fail "build failed"

# The Windows side: the shipped 32- and 64-bit servers, the end-to-end client
# and the device control DLL, and a Wine prefix prepared once (kept while the
# Wine version stays the same; the guest runs on an overlay of it).
win_build() {  # win_build win32|win64
  cmake --preset "vm-$1" >/dev/null && cmake --build --preset "vm-$1" -j"$jobs" >/dev/null
}
prepare_prefix() {  # prepare_prefix DIR
  local stamp="$1.version" version
  version=$(wine --version 2>/dev/null) || return 1
  [ -d "$1" ] && [ "$(cat "$stamp" 2>/dev/null)" = "$version" ] && return 0
  rm -rf "$1" "$stamp"
  local key='HKLM\System\CurrentControlSet\Services\winebus'
  # Devices from hidraw only, and unplugs noticed without udevd in the guest.
  WINEPREFIX="$1" WINEDEBUG=-all wineboot -i >/dev/null 2>&1 &&
    WINEPREFIX="$1" WINEDEBUG=-all wine reg add "$key" /v "Enable SDL" /t REG_DWORD /d 0 /f \
      >/dev/null 2>&1 &&
    WINEPREFIX="$1" WINEDEBUG=-all wine reg add "$key" /v DisableUdevd /t REG_DWORD /d 1 /f \
      >/dev/null 2>&1 &&
    WINEPREFIX="$1" wineserver -w && echo "$version" > "$stamp"
}
win32="$build-win32" win64="$build-win64" prefix="$build/wine-prefix"
wine_config=""
if ! command -v wine >/dev/null; then
  wine_config="ORVANE_WINE_MISSING='Wine is not installed'"
elif ! win_build win32; then
  wine_config="ORVANE_WINE_MISSING='the 32-bit Windows build failed'"
elif ! prepare_prefix "$prefix"; then
  wine_config="ORVANE_WINE_MISSING='the Wine prefix could not be prepared'"
else
  wine_config="ORVANE_WINE_PREFIX=$prefix ORVANE_WIN32=$win32"
  if win_build win64 && wine64=$(orvane_wine64 "$win64"); then
    wine_config="$wine_config ORVANE_WIN64=$win64 ORVANE_WINE64=$wine64"
  fi
fi

results="$build/run"
rm -rf "$results" && mkdir -p "$results"
# The vendor ID the build was configured with; CMake holds its default.
vid=$(sed -n 's/^ORVANE_READER_VENDOR_ID:[A-Z]*=//p' "$build/CMakeCache.txt")
[ -n "$vid" ] || fail "no vendor ID in $build/CMakeCache.txt"
cat > "$results/config.sh" <<CONFIG
ORVANE_BUILD=$build
ORVANE_VENDOR_ID=$vid
$wine_config
CONFIG

# KVM when /dev/kvm can boot the guest's kernel, else software emulation. A
# usable /dev/kvm is no proof (on some hosts KVM starts but the guest never
# gets past the firmware), so a tiny guest that only reports reaching
# userspace decides, once per kernel, QEMU and host kernel.
accel_probe() {
  local kernel dir verdict="$build/accel"
  kernel=$(ls -1 /boot/vmlinuz-* 2>/dev/null | sort -V | tail -n1)
  [ -n "$kernel" ] && [ -r /dev/kvm ] && [ -w /dev/kvm ] || { echo tcg; return; }
  local key
  key="$kernel $(qemu-system-x86_64 --version | head -n1) $(uname -r)"
  if [ -f "$verdict" ] && [ "$(sed -n 2p "$verdict")" = "$key" ]; then
    head -n1 "$verdict"; return
  fi
  dir=$(mktemp -d)
  mkdir -p "$dir/root/bin"
  cp "$(command -v busybox)" "$dir/root/bin/busybox"
  printf '#!/bin/busybox sh\n/bin/busybox echo orvane-accel-probe: userspace\n/bin/busybox poweroff -f\n' \
    > "$dir/root/init"
  chmod +x "$dir/root/init"
  (cd "$dir/root" && find . | cpio -o -H newc 2>/dev/null | gzip -1) > "$dir/probe.gz"
  local accel=tcg
  timeout -k 2 20 qemu-system-x86_64 -accel kvm -cpu max -m 256M -nographic -no-reboot -nic none \
    -monitor none -serial stdio -kernel "$kernel" -initrd "$dir/probe.gz" \
    -append "console=ttyS0 quiet panic=-1" </dev/null 2>/dev/null |
    grep -q 'orvane-accel-probe: userspace' && accel=kvm
  rm -rf "$dir"
  printf '%s\n%s\n' "$accel" "$key" > "$verdict"
  echo "$accel"
}
ORVANE_VM_ACCEL=$(accel_probe)
export ORVANE_VM_ACCEL
if [ "$ORVANE_VM_ACCEL" = kvm ]; then
  echo "vm: accelerator: KVM"
else
  echo "vm: accelerator: software emulation (tcg; /dev/kvm is missing or cannot boot the guest)"
fi

start=$(date +%s)
# About five minutes here; the limit leaves room for a slow two-core machine.
# Line by line as the guest prints it: sed -u and grep --line-buffered hold
# nothing back, where tr would buffer the whole run.
"$root/vm/run-vm.sh" "$root/vm/guest-stage.sh" "$results" 900 2>&1 | sed -u 's/\r//g' |
  tee "$results/console.log" |
  grep --line-buffered -E '^(vm-|second process|reports:|transport |hidapi |(median )?ratio |open[: ]|syscalls |scan-to-event )'
elapsed=$(( $(date +%s) - start ))

orvane_passed=$(grep -c '^vm-check: PASS' "$results/console.log")
orvane_failed=$(grep -c '^vm-check: FAIL' "$results/console.log")
if ! grep -q '^vm-guest: finished' "$results/console.log"; then
  echo "vm: the guest did not finish (console log: $results/console.log)"
  orvane_failed=$((orvane_failed + 1))
fi
[ -f "$results/latency.txt" ] && cp "$results/latency.txt" "$build/latency.txt"
[ -f "$results/open.txt" ] && cp "$results/open.txt" "$build/open.txt"
[ -f "$results/scan-event.txt" ] && cp "$results/scan-event.txt" "$build/scan-event.txt"
echo "vm: boot to power-off in $elapsed s"
orvane_summary vm
