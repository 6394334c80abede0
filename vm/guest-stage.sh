#!/bin/sh
# The scenario inside the test guest. Run by the guest's first process from
# the host's root (read-only); /tmp/results is the host's result folder, and
# /tmp/results/config.sh names the build to test. Every check prints a
# "vm-check: PASS|FAIL" line on the console, which the host counts.
. /tmp/results/config.sh
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
export ORVANE_GADGET_CONTROL=/tmp/gadget.ctl ORVANE_GADGET_LOG=/tmp/gadget.log
bin=$ORVANE_BUILD/vm
check() {  # check NAME COMMAND...: one check line from a command's exit status
  name=$1; shift
  if "$@"; then echo "vm-check: PASS $name"; else echo "vm-check: FAIL $name: exit $?"; fi
}
phase() { echo "vm-phase: $* ($(cut -d' ' -f1 /proc/uptime) s)"; }

phase "setting up the gadget"
for m in dummy_hcd libcomposite usb_f_hid usbhid hid_generic; do modprobe "$m"; done
mountpoint -q /sys/kernel/config || mount -t configfs configfs /sys/kernel/config
"$bin/orvane-gadget-reader" --control "$ORVANE_GADGET_CONTROL" --log "$ORVANE_GADGET_LOG" &
gadget=$!
n=0
while [ "$(ls /sys/class/hidraw 2>/dev/null | wc -l)" -lt 2 ] && [ $n -lt 100 ]; do
  sleep 0.1; n=$((n + 1))
done
check "gadget plugged in" grep -q plugged "$ORVANE_GADGET_LOG"

phase "enumeration"
"$bin/orvane-vm-client" list > /tmp/list.txt
cat /tmp/list.txt
vid=$(printf '%04x' "$ORVANE_VENDOR_ID")
check "interface 0 listed" grep -q "vid_$vid&pid_0120&mi_00#hidraw" /tmp/list.txt
check "interface 1 listed" grep -q "vid_$vid&pid_0120&mi_01#hidraw" /tmp/list.txt

phase "orvane-read"
"$ORVANE_BUILD/tools/orvane-read/orvane-read" --count 1 > /tmp/orvane-read.out 2>/tmp/orvane-read.err &
reader=$!
n=0
while ! grep -q "state enabled=1" "$ORVANE_GADGET_LOG" && [ $n -lt 100 ]; do sleep 0.1; n=$((n + 1)); done
printf 'scan %s\n' "$(printf 'P<UTOERIKSSON<<ANNA<MARIA' | od -An -tx1 | tr -d ' \n')" > "$ORVANE_GADGET_CONTROL"
n=0
while kill -0 $reader 2>/dev/null && [ $n -lt 100 ]; do sleep 0.1; n=$((n + 1)); done
kill $reader 2>/dev/null
wait $reader; status=$?
cat /tmp/orvane-read.out /tmp/orvane-read.err
check "orvane-read: exit 0" [ $status -eq 0 ]
check "orvane-read: document printed" grep -q 'P<UTOERIKSSON<<ANNA<MARIA' /tmp/orvane-read.out

phase "C++ client"
"$bin/orvane-vm-client" end-to-end
phase "second process"
"$bin/orvane-vm-client" second-process

phase "latency"
if [ -x "$bin/orvane-latency-bench" ]; then
  "$bin/orvane-latency-bench" 50 20 /tmp/results/latency.txt
fi

phase "done"
echo quit > "$ORVANE_GADGET_CONTROL"
wait $gadget
cp "$ORVANE_GADGET_LOG" /tmp/results/gadget.log
echo "vm-guest: finished"
