#!/usr/bin/env bash
# Builds the test guest's initramfs: static busybox, the modules that reach
# the host's root over virtio-9p, and the first process (initramfs-init.sh).
#   vm/build-initramfs.sh KERNEL_VERSION OUTPUT
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
kver=$1 out=$2
mods=/lib/modules/$kver
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work"/{bin,proc,sys,dev,modules,newroot}
cp /bin/busybox "$work/bin/busybox"
cp "$here/initramfs-init.sh" "$work/init"
chmod +x "$work/init"
# In load order: each needs the ones before it.
i=0
for m in virtio_ring virtio virtio_pci_modern_dev virtio_pci_legacy_dev virtio_pci \
         netfs fscache 9pnet 9pnet_virtio 9p; do
  src=$(find "$mods/kernel" -name "$m.ko*" | head -n1)
  [ -n "$src" ] || continue  # built into this kernel
  i=$((i + 1))
  case "$src" in
    *.ko.xz) xz -dc "$src" > "$work/modules/$(printf %02d $i)-$m.ko" ;;
    *.ko.zst) zstd -qdc "$src" > "$work/modules/$(printf %02d $i)-$m.ko" ;;
    *) cp "$src" "$work/modules/$(printf %02d $i)-$m.ko" ;;
  esac
done
(cd "$work" && find . | cpio -o -H newc --quiet) | gzip -1 > "$out"
