#!/bin/busybox sh
# First process of the test guest. Loads the 9p modules, mounts the host's
# root read-only, the repository read-only at its own path (orvane.repo=PATH)
# and the host's result folder writable, then hands over to the guest stage
# script inside that root (orvane.stage=PATH).
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev

for m in /modules/*.ko; do insmod "$m" 2>/dev/null; done
# The guest's only network is loopback, which starts down. Busybox brings it
# up here: the host root the stage runs in may have no iproute2.
ip link set lo up

stage="" repo=""
for arg in $(cat /proc/cmdline); do
  case "$arg" in
    orvane.stage=*) stage=${arg#orvane.stage=} ;;
    orvane.repo=*) repo=${arg#orvane.repo=} ;;
  esac
done

mkdir -p /newroot
if ! mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000,cache=loose hostroot /newroot; then
  echo "vm-guest: cannot mount the host root"; echo o > /proc/sysrq-trigger; sleep 10
fi
mount -t proc proc /newroot/proc
mount -t sysfs sysfs /newroot/sys
mount -t devtmpfs devtmpfs /newroot/dev
mkdir -p /newroot/dev/pts 2>/dev/null
mount -t devpts devpts /newroot/dev/pts 2>/dev/null
mount -t configfs configfs /newroot/sys/kernel/config 2>/dev/null  # also mounted by the stage once the module is in
for d in tmp run root; do mount -t tmpfs tmpfs /newroot/$d; done
mkdir -p /newroot/tmp/results
mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000 results /newroot/tmp/results
if [ -n "$repo" ]; then
  mkdir -p "/newroot$repo" 2>/dev/null
  mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000,cache=loose repo "/newroot$repo"
fi

chroot /newroot /bin/sh "$stage"
echo "vm-guest: stage exited with $?"
sync
echo o > /proc/sysrq-trigger
sleep 10
