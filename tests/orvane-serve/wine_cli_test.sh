#!/usr/bin/env bash
# orvane-serve.exe under Wine, as a console program: its command line, a port
# another program holds, the log while it runs without a reader, simulated
# documents over a WebSocket (the samples' and those of a file), and Ctrl-C.
#   wine_cli_test.sh WINE ORVANE_SERVE_EXE FIRST_DOCUMENT_EXE
set -uo pipefail
wine=$1 serve=$2 client=$3
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$work"' EXIT
failures=0
expect() {  # expect STATUS PATTERN -- ARGS...
  local status=$1 pattern=$2; shift 3
  local got=0
  timeout 60 "$wine" "$serve" "$@" >"$work/out" 2>&1 || got=$?
  if [ "$got" -ne "$status" ] || ! grep -q -- "$pattern" "$work/out"; then
    echo "FAIL: orvane-serve $*: status $got (wanted $status), output:"; cat "$work/out"
    failures=$((failures + 1))
  fi
}
expect 0 "^orvane-serve " -- --version
expect 0 "--simulate-documents" -- --help
expect 2 "unknown option '--bogus'" -- --bogus
expect 1 "not an IP address" -- --simulate --listen localhost
expect 8 "cannot read Z:$work/none" -- --simulate-documents "Z:$work/none"
expect 1 "not started by the service control manager" -- --service

start_service() {  # start_service LOG ARGS...: sets $port
  local log=$1; shift
  "$wine" "$serve" "$@" --port 0 >"$log" 2>&1 &
  port=""
  for _ in $(seq 300); do
    port=$(sed -n 's|.*listening on http://127.0.0.1:\([0-9]*\)/.*|\1|p' "$log")
    [ -n "$port" ] && return 0
    sleep 0.1
  done
  echo "FAIL: the service did not start:"; cat "$log"; exit 1
}
# No reader here: the service says where it listens and that the reader is
# absent while it runs (its stderr a file), and Ctrl-C (SIGINT under Wine)
# stops it with exit 0.
start_service "$work/absent.log"
absent=$!
for _ in $(seq 100); do grep -q "the reader is absent" "$work/absent.log" && break; sleep 0.1; done
kill -INT "$absent"
status=0
timeout 60 tail --pid="$absent" -f /dev/null || status=124
[ "$status" -eq 0 ] && { wait "$absent" || status=$?; }
if [ "$status" -ne 0 ] || ! grep -q "the reader is absent" "$work/absent.log" ||
  ! grep -q "orvane-serve: stopped" "$work/absent.log"; then
  echo "FAIL: without a reader, then Ctrl-C: status $status, log:"; cat "$work/absent.log"
  failures=$((failures + 1))
fi

# A document of a file, read by the Windows build's own file reading.
printf 'FILE<<DOCUMENT<<LINE\r\nSECOND<<LINE\r\n' >"$work/docs.txt"
start_service "$work/file.log" --simulate --simulate-documents "Z:$work/docs.txt"
timeout 60 "$wine" "$client" "$port" >"$work/file.out" 2>&1
if ! grep -q '^{"type":"document".*FILE<<DOCUMENT<<LINE' "$work/file.out"; then
  echo "FAIL: no document of the file over the WebSocket:"; cat "$work/file.out" "$work/file.log"
  failures=$((failures + 1))
fi
kill %% 2>/dev/null

start_service "$work/service.log" --simulate
service=$!
# Held exclusively: a second service cannot share the port.
expect 1 "cannot listen on 127.0.0.1 port $port" -- --simulate --port "$port"

status=0
timeout 60 "$wine" "$client" "$port" >"$work/client.out" 2>&1 || status=$?
if [ "$status" -ne 0 ] || ! grep -q '^{"type":"status"' "$work/client.out" ||
  ! grep -q '^{"type":"document".*ERIKSSON<<ANNA' "$work/client.out"; then
  echo "FAIL: no simulated document over the WebSocket: status $status, client:"
  cat "$work/client.out"; echo "service:"; cat "$work/service.log"
  failures=$((failures + 1))
fi
# Ctrl-C (SIGINT under Wine) stops it: the reader is closed, exit 0.
kill -INT "$service"
status=0
timeout 60 tail --pid="$service" -f /dev/null || status=124
[ "$status" -eq 0 ] && { wait "$service" || status=$?; }
if [ "$status" -ne 0 ] || ! grep -q "orvane-serve: stopped" "$work/service.log" ||
  ! grep -q "closed by the host" "$work/service.log"; then
  echo "FAIL: after Ctrl-C: status $status, log:"; cat "$work/service.log"
  failures=$((failures + 1))
fi

[ "$failures" -eq 0 ] && echo "wine cli: all passed"
[ "$failures" -eq 0 ]
