#!/usr/bin/env bash
# Boots the test guest once under QEMU (software emulation unless
# ORVANE_VM_ACCEL=kvm) and runs a stage script in it. The guest sees the
# host's root read-only (so it runs the host's binaries), this repository
# read-only at its own path (also when that lies under /tmp or /root, which
# are the guest's own) and RESULTS_DIR writable at /tmp/results; the serial
# console is this script's output.
#   vm/run-vm.sh STAGE_SCRIPT RESULTS_DIR [TIMEOUT_SECONDS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
stage=$(realpath "$1") results=$(realpath "$2") limit=${3:-240}
repo=$(cd "$here/.." && pwd)

kernel=$(ls -1 /boot/vmlinuz-* 2>/dev/null | sort -V | tail -n1)
[ -n "$kernel" ] || { echo "vm: no kernel in /boot (install linux-image-amd64)"; exit 2; }
kver=${kernel#/boot/vmlinuz-}
[ -d "/lib/modules/$kver" ] || { echo "vm: no modules for $kver"; exit 2; }
initrd="$results/initramfs.gz"
"$here/build-initramfs.sh" "$kver" "$initrd"

# -smap off: 32-bit processes fault in the guest with it on under emulation.
# ORVANE_VM_ACCEL: kvm or tcg (scripts/test-vm.sh decides by a probe boot).
timeout --foreground -k 5 "$limit" qemu-system-x86_64 \
  -accel "${ORVANE_VM_ACCEL:-tcg}" -cpu max,-smap -smp 2 -m 2G -M q35 \
  -nographic -no-reboot -nic none -monitor none -serial stdio \
  -kernel "$kernel" -initrd "$initrd" \
  -append "console=ttyS0 quiet loglevel=3 panic=-1 orvane.stage=$stage orvane.repo=$repo" \
  -fsdev local,id=r,path=/,security_model=none,readonly=on,multidevs=remap \
  -device virtio-9p-pci,fsdev=r,mount_tag=hostroot \
  -fsdev local,id=w,path="$results",security_model=none,multidevs=remap \
  -device virtio-9p-pci,fsdev=w,mount_tag=results \
  -fsdev local,id=s,path="$repo",security_model=none,readonly=on,multidevs=remap \
  -device virtio-9p-pci,fsdev=s,mount_tag=repo </dev/null
