#!/bin/sh
# The scenario inside the test guest. Run by the guest's first process from
# the host's root (read-only); /tmp/results is the host's result folder, and
# /tmp/results/config.sh names the build to test. Every check prints a
# "vm-check: PASS|FAIL" line on the console, which the host counts.
set -u
. /tmp/results/config.sh
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
export ORVANE_GADGET_CONTROL=/tmp/gadget.ctl ORVANE_GADGET_LOG=/tmp/gadget.log
bin=$ORVANE_BUILD/vm
# Every program runs under a time limit, so a hang shows as a failed check.
check() {  # check NAME COMMAND...: one check line from a command's exit status
  name=$1; shift
  if "$@"; then echo "vm-check: PASS $name"; else echo "vm-check: FAIL $name: exit $?"; fi
}
phase() { echo "vm-phase: $* ($(cut -d' ' -f1 /proc/uptime) s)"; }
# Polls a condition every 0.1 s for up to 10 s; the checks after it tell
# whether it came true.
wait_until() {  # wait_until COMMAND...
  n=0
  until "$@" || [ $n -ge 100 ]; do sleep 0.1; n=$((n + 1)); done
}
both_interfaces_listed() { [ "$(ls /sys/class/hidraw 2>/dev/null | wc -l)" -ge 2 ]; }
ended() { ! kill -0 "$1" 2>/dev/null; }

phase "setting up the gadget"
# Two device controllers: the second takes a second reader for one phase.
modprobe dummy_hcd num=2
for m in libcomposite usb_f_hid usbhid hid_generic; do modprobe "$m"; done
mountpoint -q /sys/kernel/config || mount -t configfs configfs /sys/kernel/config
"$bin/orvane-gadget-reader" --control "$ORVANE_GADGET_CONTROL" --log "$ORVANE_GADGET_LOG" &
gadget=$!
wait_until both_interfaces_listed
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
# Scan once it says it is ready: a document that arrives while it enables is
# taken as the reply to its light-mode command.
wait_until grep -q "ready" /tmp/orvane-read.err
printf 'scan %s\n' "$(printf 'P<UTOERIKSSON<<ANNA<MARIA' | od -An -tx1 | tr -d ' \n')" > "$ORVANE_GADGET_CONTROL"
wait_until ended $reader
stopped=yes
if kill -0 $reader 2>/dev/null; then stopped=no; kill $reader; fi
wait $reader; status=$?
cat /tmp/orvane-read.out /tmp/orvane-read.err
check "orvane-read: stops after one document, exit 0" [ "$stopped" = yes -a "$status" -eq 0 ]
check "orvane-read: document printed" grep -q 'P<UTOERIKSSON<<ANNA<MARIA' /tmp/orvane-read.out

phase "orvane-read stopped while a document arrives"
# Stopped (as by Ctrl-Z, a debugger or a suspend) for 1.5 s while a document's
# two reports come: it still prints the whole document, once.
stopdoc=$(printf 'ABCDEFGHIJ%.0s' 1 2 3 4 5 6 7)
"$ORVANE_BUILD/tools/orvane-read/orvane-read" --count 1 --json > /tmp/orvane-stop.out 2>/tmp/orvane-stop.err &
reader=$!
wait_until grep -q "ready" /tmp/orvane-stop.err
sleep 0.2
kill -STOP $reader
printf 'scan %s\n' "$(printf '%s' "$stopdoc" | od -An -tx1 | tr -d ' \n')" > "$ORVANE_GADGET_CONTROL"
sleep 1.5
kill -CONT $reader
wait_until ended $reader
if kill -0 $reader 2>/dev/null; then kill $reader; fi
wait $reader; status=$?
cat /tmp/orvane-stop.out /tmp/orvane-stop.err
check "orvane-read stopped 1.5 s: the whole document, once, exit 0" \
  [ "$status" -eq 0 -a "$(grep -c '"text":"'"$stopdoc"'"' /tmp/orvane-stop.out)" -eq 1 ]

phase "orvane-read as a user without access"
# No udev here, so the nodes stay root's (0600), as without the udev rule. A
# copy in /tmp: the build may lie where that user cannot reach it.
cp "$ORVANE_BUILD/tools/orvane-read/orvane-read" /tmp/orvane-read-user
chmod 755 /tmp/orvane-read-user
as_user() { setpriv --reuid=65534 --regid=65534 --clear-groups -- timeout 30 /tmp/orvane-read-user "$@"; }
as_user --count 1 > /tmp/user-read.txt 2>&1; status=$?
as_user --list > /tmp/user-list.txt 2>&1; list_status=$?
cat /tmp/user-read.txt /tmp/user-list.txt
nodes=$(for n in /sys/class/hidraw/*; do printf '/dev/%s ' "${n##*/}"; done)
named() { for n in $nodes; do grep -q "$n" "$1" || return 1; done; grep -q 70-orvane-reader.rules "$1"; }
check "orvane-read without access: exit 6" [ "$status" -eq 6 -a "$list_status" -eq 6 ]
check "orvane-read without access: names the nodes ($nodes) and the udev rule" named /tmp/user-read.txt
check "orvane-read --list without access: both interfaces, neither opens" \
  [ "$(grep -c 'interface [01] .*no access for this user' /tmp/user-list.txt)" -eq 2 ]

phase "orvane-read with its standard descriptors closed"
# Its first opens take the closed numbers; if a node got one, the program's
# output would go to the reader as output reports. Its "ready" goes to the
# closed stderr, so the document is scanned until the reader is answered.
signals() { sed -n 's/.* good=\([0-9]*\) bad=\([0-9]*\) .*/\1 \2/p' "$ORVANE_GADGET_LOG" | tail -n1 | awk '{print $1 + $2}'; }
bads() { sed -n 's/.* good=[0-9]* bad=\([0-9]*\) .*/\1/p' "$ORVANE_GADGET_LOG" | tail -n1; }
before=$(signals) bads_before=$(bads) start=$(wc -l < "$ORVANE_GADGET_LOG")
timeout 60 "$ORVANE_BUILD/tools/orvane-read/orvane-read" --count 1 <&- >&- 2>&- &
reader=$!
n=0
while ! ended $reader && [ "$(signals)" = "$before" ] && [ $n -lt 60 ]; do
  printf 'scan %s\n' "$(printf 'I<UTOD231458907<<<<<<<<<<<<<<<' | od -An -tx1 | tr -d ' \n')" > "$ORVANE_GADGET_CONTROL"
  sleep 0.5; n=$((n + 1))
done
wait_until ended $reader
wait $reader; status=$?
tail -n +$((start + 1)) "$ORVANE_GADGET_LOG" | sed -n 's/^[0-9]* out //p' > /tmp/closed-out.txt
cat /tmp/closed-out.txt
check "orvane-read <&- >&- 2>&-: the document was answered" [ "$(signals)" != "$before" ]
# A closed stdout is an output that cannot be written: the bad-read signal, exit 7.
check "orvane-read <&- >&- 2>&-: answered with the bad-read signal" [ "$(bads)" != "$bads_before" ]
check "orvane-read <&- >&- 2>&-: ends, exit 7 ($status)" [ "$status" -eq 7 ]
check "orvane-read <&- >&- 2>&-: only output reports reached the command interface" \
  sh -c '[ -s /tmp/closed-out.txt ] && ! grep -qv "^02[0-9a-f]\{14\}$" /tmp/closed-out.txt'

phase "two identical readers, another program holding the first's interface 0"
# A second reader with the same IDs (serial REV0002) on the second controller.
"$bin/orvane-gadget-reader" --control /tmp/gadget2.ctl --log /tmp/gadget2.log \
  --gadget /sys/kernel/config/usb_gadget/orvane2 --serial REV0002 --udc dummy_udc.1 &
gadget2=$!
four_interfaces_listed() { [ "$(ls /sys/class/hidraw 2>/dev/null | wc -l)" -ge 4 ]; }
wait_until four_interfaces_listed
# The first reader's interface 0: its USB device has the first gadget's serial.
first_if0=$(for n in /sys/class/hidraw/*; do
  d=$(readlink -f "$n/device")
  case "$d" in *:1.0/*) [ "$(cat "${d%/*}/../serial" 2>/dev/null)" = 0001 ] && echo "/dev/${n##*/}" ;; esac
done)
held() { ! flock -n "$1" true; }
sh -c 'exec 9<"$1"; flock -x 9; exec sleep 300' sh "$first_if0" &
holder=$!
wait_until held "$first_if0"
"$ORVANE_BUILD/tools/orvane-read/orvane-read" --count 1 > /tmp/two-read.out 2>/tmp/two-read.err &
reader=$!
wait_until grep -q "ready" /tmp/two-read.err
# Only a reader the program enabled takes the scan.
printf 'scan %s\n' "$(printf 'P<UTOSECOND<<READER' | od -An -tx1 | tr -d ' \n')" > /tmp/gadget2.ctl
wait_until ended $reader
stopped=yes
if kill -0 $reader 2>/dev/null; then stopped=no; kill $reader; fi
wait $reader; status=$?
timeout 30 "$ORVANE_BUILD/tools/orvane-read/orvane-read" --list > /tmp/two-list.txt 2>&1; list_status=$?
kill $holder; wait $holder
cat /tmp/two-read.out /tmp/two-read.err /tmp/two-list.txt
check "two readers, $first_if0 held: the free reader's document, exit 0" \
  [ "$stopped" = yes -a "$status" -eq 0 ]
check "two readers, $first_if0 held: document printed" grep -q 'P<UTOSECOND<<READER' /tmp/two-read.out
check "two readers, $first_if0 held: --list says the reader can be used" [ "$list_status" -eq 0 ]
two_listed() { [ "$(ls /sys/class/hidraw 2>/dev/null | wc -l)" -eq 2 ]; }
echo unplug > /tmp/gadget2.ctl
wait_until two_listed
echo quit > /tmp/gadget2.ctl
wait $gadget2
check "second reader unplugged" two_listed

phase "another HID device beside the reader"
# A keyboard's IDs through uhid: reading a document opens only the reader's
# nodes. The keyboard comes first (the reader is plugged in again after it,
# so its node is listed before the reader's), as a keyboard at /dev/hidraw0.
listed() { [ "$(ls /sys/class/hidraw 2>/dev/null | wc -l)" -eq "$1" ]; }
echo unplug > "$ORVANE_GADGET_CONTROL"
wait_until listed 0
mkfifo /tmp/uhid.out
modprobe uhid
"$bin/orvane-uhid-device" > /tmp/uhid.out &
uhid=$!
read -r uhid_ready < /tmp/uhid.out
wait_until listed 1
echo replug > "$ORVANE_GADGET_CONTROL"
wait_until listed 3
other_node=$(for n in /sys/class/hidraw/*; do
  grep -q 'HID_ID=0003:0000046D:0000C52B' "$n/device/uevent" 2>/dev/null && echo "/dev/${n##*/}"
done)
timeout 60 strace -f -e trace=openat -o /tmp/uhid.strace \
  "$ORVANE_BUILD/tools/orvane-read/orvane-read" --count 1 > /tmp/uhid-read.out 2>/tmp/uhid-read.err &
reader=$!
wait_until grep -q "ready" /tmp/uhid-read.err
printf 'scan %s\n' "$(printf 'P<UTOBESIDE<<KEYBOARD' | od -An -tx1 | tr -d ' \n')" > "$ORVANE_GADGET_CONTROL"
wait_until ended $reader
if kill -0 $reader 2>/dev/null; then kill $reader; fi
wait $reader; status=$?
kill $uhid; wait $uhid
cat /tmp/uhid-read.out /tmp/uhid-read.err
grep hidraw /tmp/uhid.strace
check "beside $other_node ($uhid_ready): orvane-read reads the document, exit 0" [ "$status" -eq 0 ]
check "beside $other_node: it never opens $other_node" \
  sh -c '[ -n "$1" ] && ! grep -q "\"$1\"" /tmp/uhid.strace' sh "$other_node"
wait_until two_listed
check "the other device is gone" two_listed
# The reader back on its usual nodes for the phases after this one.
echo unplug > "$ORVANE_GADGET_CONTROL"
wait_until listed 0
echo replug > "$ORVANE_GADGET_CONTROL"
wait_until both_interfaces_listed

phase "orvane-read beside another program's lock"
if0=$(for n in /sys/class/hidraw/*; do
  case "$(readlink -f "$n/device")" in *:1.0/*) echo "/dev/${n##*/}" ;; esac
done)
held() { ! flock -n "$1" true; }
sh -c 'exec 9<"$1"; flock 9; exec sleep 300' sh "$if0" &
holder=$!
wait_until held "$if0"
timeout 30 "$ORVANE_BUILD/tools/orvane-read/orvane-read" --count 1 > /tmp/locked-read.txt 2>&1; status=$?
timeout 30 "$ORVANE_BUILD/tools/orvane-read/orvane-read" --list > /tmp/locked-list.txt 2>&1; list_status=$?
kill $holder; wait $holder
cat /tmp/locked-read.txt /tmp/locked-list.txt
check "orvane-read beside a flock of $if0: exit 4 at once ($status)" [ "$status" -eq 4 ]
check "orvane-read --list beside a flock of $if0: exit 4 ($list_status)" [ "$list_status" -eq 4 ]

phase "orvane-read started with SIGHUP ignored, as under nohup"
# A hang-up must not stop it; the document after it still reads.
timeout 60 sh -c 'trap "" HUP; exec "$1" --count 1' sh "$ORVANE_BUILD/tools/orvane-read/orvane-read" \
  > /tmp/nohup-read.out 2>/tmp/nohup-read.err &
reader=$!
wait_until grep -q "ready" /tmp/nohup-read.err
kill -HUP $reader
sleep 0.5
hung_up_alive=no
kill -0 $reader 2>/dev/null && hung_up_alive=yes
printf 'scan %s\n' "$(printf 'P<UTOERIKSSON<<ANNA<MARIA' | od -An -tx1 | tr -d ' \n')" > "$ORVANE_GADGET_CONTROL"
wait_until ended $reader
wait $reader; status=$?
cat /tmp/nohup-read.out /tmp/nohup-read.err
check "orvane-read with SIGHUP ignored: a hang-up does not stop it" [ "$hung_up_alive" = yes ]
check "orvane-read with SIGHUP ignored: reads the document after it, exit 0 ($status)" \
  sh -c '[ "$1" -eq 0 ] && grep -q "P<UTOERIKSSON<<ANNA<MARIA" /tmp/nohup-read.out' sh "$status"

phase "C++ client"
# A client that fails a check exits 1 and has said why; any other status
# (a crash, the time limit) is a failure of its own.
ran() {  # ran NAME STATUS
  [ "$2" -le 1 ] || echo "vm-check: FAIL $1: ended with status $2"
}
timeout 120 "$bin/orvane-vm-client" end-to-end; ran "C++ client" $?
phase "second process"
timeout 60 "$bin/orvane-vm-client" second-process; ran "second process" $?

# The platform contract suite (tests/contract) on the gadget, for the layout
# the gadget has now.
contract_results() {  # contract_results LABEL STATUS: one line per test of /tmp/contract.log
  tr -d '\r' < /tmp/contract.log > /tmp/contract.txt
  cat /tmp/contract.txt >> /tmp/results/contract.log
  sed -n "s/^\[       OK \] \([^ ]*\).*/vm-check: PASS $1: \1/p;
          s/^\[  FAILED  \] \([^ ,]*\)[ ,].* ms)\$/vm-check: FAIL $1: \1/p;
          s/^\[  SKIPPED \] \([^ ]*\) (.*/vm-note: $1: \1 skipped/p" /tmp/contract.txt
  [ "$2" -eq 0 ] || grep -B2 -A8 'Failure' /tmp/contract.txt | head -40
  check "$1: exit status" [ "$2" -eq 0 ]
}
contract() {  # contract LAYOUT
  phase "platform contract, $1 input reports"
  timeout 300 "$ORVANE_BUILD/tests/contract/contract_gadget_tests" --gtest_filter="*/$1" \
    > /tmp/contract.log 2>&1
  contract_results "contract ($1)" $?
}
plugged_more_than() { [ "$(grep -c ' plugged$' "$ORVANE_GADGET_LOG")" -gt "$1" ]; }
relayout() {  # relayout LAYOUT: the gadget sends its input reports the other way
  before=$(grep -c ' plugged$' "$ORVANE_GADGET_LOG")
  echo "layout $1" > "$ORVANE_GADGET_CONTROL"
  wait_until plugged_more_than "$before"
  wait_until both_interfaces_listed
  check "gadget: $1 input reports" grep -q " layout $1\$" "$ORVANE_GADGET_LOG"
}
replug_gadget() {
  if [ "$(grep -E ' (plugged|unplugged)$' "$ORVANE_GADGET_LOG" | tail -n1 | cut -d' ' -f2)" = unplugged ]; then
    echo replug > "$ORVANE_GADGET_CONTROL"
    wait_until both_interfaces_listed
  fi
}

contract unnumbered
# The client and the contract again with numbered input reports, then back
# to the usual reader for the rest.
replug_gadget; relayout numbered
phase "C++ client, numbered input reports"
timeout 120 "$bin/orvane-vm-client" end-to-end; ran "C++ client (numbered)" $?
replug_gadget
contract numbered
replug_gadget; relayout unnumbered

phase "latency"
if [ -x "$bin/orvane-latency-bench" ]; then
  # Five runs in one boot, a ratio each, then their median.
  timeout 150 "$bin/orvane-latency-bench" 5 4 50 10 /tmp/results/latency.txt; ran latency $?
else
  echo "vm-check: FAIL latency: orvane-latency-bench not built (libhidapi-dev missing?)"
fi

# From a scan's last report to DataEvent, with the read ended at the
# document's lead-out and with the 100 ms of silence.
phase "scan to event"
timeout 120 "$bin/orvane-scan-event-bench" 40 /tmp/results/scan-event.txt; ran "scan-to-event" $?

# Opening the reader, ours against hidapi's, and the system calls of each
# step (between the bench's marker writes in an strace of it).
phase "open"
if [ -x "$bin/orvane-open-bench" ]; then
  timeout 60 "$bin/orvane-open-bench" 7 /tmp/results/open.txt; ran "open bench" $?
  if timeout 30 strace -f -o /tmp/open.strace "$bin/orvane-open-bench" marks >/dev/null 2>&1; then
    awk '/write\(-1, "mark / { split($0, m, "\""); step = substr(m[2], 6);
                              if (step == "end") step = ""; else order[++n] = step; next }
         step != "" && !/resumed>/ && $2 !~ /^(\+\+\+|---)/ { name = $2; sub(/\(.*/, "", name);
                                     total[step]++; calls[step, name]++ }
         END { for (i = 1; i <= n; i++) { s = order[i]; line = "";
                 for (k in calls) { split(k, part, SUBSEP);
                   if (part[1] == s) line = line " " part[2] "=" calls[k] }
                 printf "syscalls %s: %d (%s )\n", s, total[s], line } }' /tmp/open.strace |
      tee -a /tmp/results/open.txt
  else
    echo "vm-check: FAIL open bench: the traced run failed (strace missing?)"
  fi
else
  echo "vm-check: FAIL open: orvane-open-bench not built (libhidapi-dev missing?)"
fi

# orvane-serve on the gadget: a WebSocket client connects, the gadget scans a
# document once the service has enabled the reader for it, and a stop signal
# ends the service (under Wine SIGINT, its Ctrl-C: Wine ends a process on
# SIGTERM without the program seeing it).
wait_long() {  # wait_long COMMAND...: wait_until for up to 60 s (Wine starts slowly)
  for _ in 1 2 3 4 5 6; do wait_until "$@"; done
}
td3='P<UTOERIKSSON<<ANNA<MARIA<<<<<<<<<<<<<<<<<<<\r\nL898902C36UTO7408122F1204159ZE184226B<<<<<10\r\n'
serve_on_gadget() {  # serve_on_gadget LABEL SIGNAL SERVE CLIENT [LOADER]
  label=$1 signal=$2 serve=$3 client=$4 loader=${5:-}
  phase "$label"
  rm -f /tmp/serve.log /tmp/serve-client.out
  # shellcheck disable=SC2086
  timeout -k 10 180 $loader "$serve" --port 0 > /tmp/serve.log 2>&1 &
  service=$!
  wait_long grep -q "listening on" /tmp/serve.log
  port=$(sed -n 's|.*listening on http://127.0.0.1:\([0-9]*\)/.*|\1|p' /tmp/serve.log)
  # shellcheck disable=SC2086
  timeout -k 10 120 $loader "$client" "${port:-0}" > /tmp/serve-client.out 2>&1 &
  client_pid=$!
  wait_long grep -q "the reader is enabled" /tmp/serve.log
  printf 'scan %s\n' "$(printf "$td3" | od -An -tx1 | tr -d ' \n')" > "$ORVANE_GADGET_CONTROL"
  wait_long ended $client_pid
  wait $client_pid; client_status=$?
  kill -"$signal" $service
  wait_long ended $service
  wait $service; status=$?
  cat /tmp/serve-client.out /tmp/serve.log
  check "$label: the client gets the reader's status" grep -q '^{"type":"status"' /tmp/serve-client.out
  check "$label: the client gets the scanned document (surname ERIKSSON), exit 0 ($client_status)" \
    sh -c '[ "$1" -eq 0 ] && grep -q "^{\"type\":\"document\".*\"primary_identifier\":\"ERIKSSON\"" \
      /tmp/serve-client.out' sh "$client_status"
  check "$label: SIG$signal stops it, exit 0 ($status)" \
    sh -c '[ "$1" -eq 0 ] && grep -q "orvane-serve: stopped" /tmp/serve.log' sh "$status"
}
# The Windows client under Wine, through Wine's HID stack to the same device.
# Wine without udevd notices an unplugged device but not its return, so each
# test that unplugs runs in a Wine session of its own, started once the
# reader is plugged in again.
wine_restart() { wineserver -k; wineserver -p; }
wine_contract() {  # wine_contract LABEL LOADER BUILD_DIR LAYOUT
  phase "$1: platform contract, $4 input reports"
  ORVANE_GADGET_CONTROL_DLL="Z:$3/vm/orvane_gadget_control.dll" timeout 150 $2 \
    "$3/tests/contract/contract_wine_gadget_tests.exe" --gtest_filter="*/$4" > /tmp/contract.log 2>&1
  contract_results "$1 contract ($4)" $?
}
wine_tests() {  # wine_tests LABEL LOADER BUILD_DIR TEST...
  label=$1 loader=$2 dir=$3; shift 3
  filter=$(echo "$@" | sed 's/^/*./; s/ /:*./g')
  phase "$label: $*"
  timeout 150 $loader "$dir/tests/wine/wine_simulated_reader_test.exe" "Z:$dir/server/OrvaneHID.dll" \
    "Z:$dir/vm/orvane_gadget_control.dll" --gtest_filter="$filter" > /tmp/wine.log 2>&1
  status=$?
  cat /tmp/wine.log >> "/tmp/results/wine-$label.log"
  for t in "$@"; do
    if grep -q "^\[       OK \] [A-Za-z]*\.$t " /tmp/wine.log; then
      echo "vm-check: PASS $label: $t"
    elif grep -q "^\[  FAILED  \] [A-Za-z]*\.$t " /tmp/wine.log; then
      echo "vm-check: FAIL $label: $t"
    else
      echo "vm-check: FAIL $label: $t did not run"
    fi
  done
  [ $status -eq 0 ] || grep -A8 'Failure' /tmp/wine.log | head -40
  check "$label: client exit status" [ $status -eq 0 ]
}
# The client's tests that a real reader can take part in (the others inject
# platform faults into the simulated one); those that unplug come last.
plugged_tests='DocumentArrivesAndGoodReadShowsGreenAndBeeps BadReadShowsRedAndBeepsThreeTimes
  AutoDisableDisablesAfterEachDelivery VisibleLightModeReachesTheDevice
  CloseDisablesAndReleasesTheDevice LateBoundClientReceivesTheSameDocument
  ApartmentThreadWithAnOpenedReaderExits'
unplugging_tests='UnplugWhileEnabledRaisesClosedEvent109 ReleasedOpenReaderLivesUntilTheReaderIsLost'
wine_client() {  # wine_client LABEL LOADER BUILD_DIR [unplug]
  label=$1 loader=$2 dir=$3 unplug=${4:-}
  dll="Z:$dir/server/OrvaneHID.dll"
  phase "$label"
  replug_gadget; wine_restart
  check "$label: regsvr32 registers OrvaneHID.dll" timeout 90 $loader regsvr32 /s "$dll"
  # shellcheck disable=SC2086
  wine_tests "$label" "$loader" "$dir" $plugged_tests
  wine_contract "$label" "$loader" "$dir" unnumbered
  if [ -n "$unplug" ]; then
    for t in $unplugging_tests; do
      replug_gadget; wine_restart
      wine_tests "$label" "$loader" "$dir" "$t"
    done
  fi
  check "$label: regsvr32 /u unregisters" timeout 90 $loader regsvr32 /s /u "$dll"
}
if [ -n "${ORVANE_WINE_MISSING:-}" ]; then
  echo "vm-check: FAIL wine: $ORVANE_WINE_MISSING"
elif [ -n "${ORVANE_WINE_PREFIX:-}" ]; then
  modprobe overlay
  mkdir -p /tmp/wine/upper /tmp/wine/work /tmp/wine/prefix
  # The prepared prefix stays as it is; the run's changes land in tmpfs.
  mount -t overlay overlay \
    -o "lowerdir=$ORVANE_WINE_PREFIX,upperdir=/tmp/wine/upper,workdir=/tmp/wine/work" /tmp/wine/prefix
  export WINEPREFIX=/tmp/wine/prefix WINEDEBUG=-all HOME=/root
  # The 64-bit server runs the tests that keep the reader plugged in: every
  # Wine session after an unplug costs a Wine start under emulation.
  if [ -n "${ORVANE_WIN32:-}" ]; then
    wine_client wine32 wine "$ORVANE_WIN32" unplug
    # Numbered input reports in a Wine session that starts with them.
    replug_gadget; relayout numbered; wine_restart
    wine_contract wine32 wine "$ORVANE_WIN32" numbered
    relayout unnumbered
  fi
  [ -n "${ORVANE_WIN64:-}" ] && wine_client wine64 "$ORVANE_WINE64" "$ORVANE_WIN64"
  if [ -n "${ORVANE_WIN32:-}" ]; then
    replug_gadget; wine_restart
    serve_on_gadget "orvane-serve.exe (wine32)" INT "$ORVANE_WIN32/tools/orvane-serve/orvane-serve.exe" \
      "$ORVANE_WIN32/tests/orvane-serve/first_document.exe" wine
  fi
  wineserver -k
fi

# After the COM clients: run before them, their first test saw the red light
# stay on after enabling.
replug_gadget
serve_on_gadget orvane-serve TERM "$ORVANE_BUILD/tools/orvane-serve/orvane-serve" \
  "$ORVANE_BUILD/tests/orvane-serve/first_document"

phase "a short input report"
replug_gadget
timeout 60 "$bin/orvane-vm-client" short-report; ran "short report" $?

phase "done"
echo quit > "$ORVANE_GADGET_CONTROL"
wait $gadget
cp "$ORVANE_GADGET_LOG" /tmp/results/gadget.log
echo "vm-guest: finished"
