#!/usr/bin/env bash
# The real orvane-serve binary in what a user's machine can do to it: a bad
# command line, a port another program holds, a missing file of documents,
# and SIGTERM, which stops it cleanly.
#   cli_test.sh ORVANE_SERVE
set -uo pipefail
serve=$1
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$work"' EXIT
failures=0
expect() {  # expect STATUS PATTERN -- ARGS...
  local status=$1 pattern=$2; shift 3
  local got=0
  timeout 20 "$serve" "$@" >"$work/out" 2>&1 || got=$?
  if [ "$got" -ne "$status" ] || ! grep -q -- "$pattern" "$work/out"; then
    echo "FAIL: orvane-serve $*: status $got (wanted $status), output:"; cat "$work/out"
    failures=$((failures + 1))
  fi
}
# The port a service started in the background says it listens on, waited
# for up to 10 s; empty when it never says.
listening_port() {  # listening_port LOG
  local p=""
  for _ in $(seq 100); do
    p=$(sed -n 's|.*listening on http://127.0.0.1:\([0-9]*\)/.*|\1|p' "$1")
    [ -n "$p" ] && break
    sleep 0.1
  done
  echo "$p"
}
expect 2 "unknown option '--bogus'" -- --bogus
expect 2 "needs a port number" -- --port 70000
expect 2 "needs an origin" -- --allow-origin desk.example.com
expect 2 "a page there sends 'https://desk.example.com'" -- --allow-origin https://desk.example.com:443
expect 8 "cannot read $work/none" -- --simulate-documents "$work/none"
expect 1 "not an IP address" -- --simulate --listen localhost
expect 0 "^orvane-serve " -- --version
expect 0 "For testing" -- --help
expect 2 "need --simulate" -- --enable-at-clients 2
expect 2 "is for Windows' service control manager" -- --service
# --help offers only what works here: no --service off Windows.
if "$serve" --help | grep -q -- '--service'; then
  echo "FAIL: --help offers --service"; failures=$((failures + 1))
fi
# --trace: the component's trace on stderr.
timeout 3 "$serve" --simulate --port 0 --trace >"$work/trace.log" 2>&1
grep -q '^orvane-trace ' "$work/trace.log" || { echo "FAIL: --trace wrote no trace"; failures=$((failures + 1)); }

# A port in use: the service says so and ends (no silent second listener).
"$serve" --simulate --port 0 >"$work/first.log" 2>&1 &
first=$!
port=$(listening_port "$work/first.log")
[ -n "$port" ] || { echo "FAIL: the service did not start"; exit 1; }
expect 1 "cannot listen on 127.0.0.1 port $port" -- --simulate --port "$port"
expect 1 "cannot listen for metrics on 127.0.0.1 port $port" -- --simulate --port 0 \
  --metrics-listen "127.0.0.1:$port"
expect 2 "needs an IP address and a port" -- --metrics-listen 9464

# A warning longer than any fixed buffer (a long scope id) keeps its end.
long="::%$(printf '0%.0s' $(seq 600))1"
"$serve" --simulate --port 0 --listen "$long" >"$work/long.log" 2>&1 &
longrun=$!
for _ in $(seq 100); do
  grep -q "listening on http" "$work/long.log" && break
  sleep 0.1
done
if ! grep -q "$long, not loopback: documents can be reached from the network$" "$work/long.log"; then
  echo "FAIL: a long warning was cut:"; cat "$work/long.log"; failures=$((failures + 1))
fi
kill -TERM "$longrun"; wait "$longrun"

# Each refusal is in the log, with its reason and the refused value; the
# localhost and 127.0.0.1 mix-up is explained.
refuse() {  # refuse PATH ORIGIN HOST
  exec 3<>"/dev/tcp/127.0.0.1/$port" || return
  printf 'GET %s HTTP/1.1\r\nHost: %s\r\nOrigin: %s\r\n\r\n' "$1" "$3" "$2" >&3
  timeout 5 head -c 200 <&3 >/dev/null
  exec 3>&-
}
refuse /status "http://127.0.0.1:8000" "127.0.0.1:$port"
refuse /status "http://localhost:$port" "127.0.0.1:$port"
refuse /documents "http://127.0.0.1:$port" "rebind.example:$port"
for pattern in "refused GET \"/status\": Origin \"http://127.0.0.1:8000\" is not allowed" \
  "localhost and 127.0.0.1 make different origins" \
  "refused GET \"/documents\": Host \"rebind.example:$port\" is not"; do
  for _ in $(seq 50); do grep -qF -- "$pattern" "$work/first.log" && break; sleep 0.1; done
  if ! grep -qF -- "$pattern" "$work/first.log"; then
    echo "FAIL: no log line with: $pattern"; cat "$work/first.log"; failures=$((failures + 1))
  fi
done

# SIGTERM: the reader is closed and the exit status is 0.
kill -TERM "$first"
status=0
wait "$first" || status=$?
if [ "$status" -ne 0 ] || ! grep -q "orvane-serve: stopped" "$work/first.log" ||
  ! grep -q "closed by the host" "$work/first.log"; then
  echo "FAIL: after SIGTERM: status $status, log:"; cat "$work/first.log"
  failures=$((failures + 1))
fi
# stderr a pipe nobody reads: once it is full, clients still come and go, a
# new one gets its status, and SIGTERM still stops the service.
mkfifo "$work/err"
exec 4<>"$work/err"  # holds the pipe open, never reads it
"$serve" --simulate --virtual-time --port 0 --max-queue 100000 2>"$work/err" >/dev/null &
blocked=$!
port=""
for _ in $(seq 20); do  # read only until it says where it listens
  timeout 0.5 cat <&4 >>"$work/err.log"
  port=$(sed -n 's|.*listening on http://127.0.0.1:\([0-9]*\)/.*|\1|p' "$work/err.log")
  [ -n "$port" ] && break
done
upgrade() {  # a WebSocket handshake; prints what came back within 10 s
  exec 3<>"/dev/tcp/127.0.0.1/$port" || return
  printf 'GET /documents HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n' "$port" >&3
  timeout 10 head -c 600 <&3 | tr -c '[:print:]' ' '
  exec 3>&-
}
if [ -z "$port" ]; then
  echo "FAIL: the service with a blocked stderr did not start"; failures=$((failures + 1))
else
  # A reading client: the documents (and their log lines) fill the pipe.
  exec 5<>"/dev/tcp/127.0.0.1/$port"
  printf 'GET /documents HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n' "$port" >&5
  timeout 10 head -c 2000000 <&5 >/dev/null
  exec 5>&-
  for _ in $(seq 100); do upgrade >/dev/null; done
  got=$(upgrade)
  case "$got" in
    *"101 Switching Protocols"*'"type":"status"'*) ;;
    *) echo "FAIL: with stderr blocked a new client got: $got"; failures=$((failures + 1)) ;;
  esac
  kill -TERM "$blocked"
  if ! timeout 20 tail --pid="$blocked" -f /dev/null; then
    echo "FAIL: with stderr blocked SIGTERM did not stop the service"; failures=$((failures + 1))
    kill -KILL "$blocked"
  fi
fi
exec 4>&-

# Descriptors: the soft limit is raised to the hard one at start, and the
# room for connections that sent no request is sized from what is left, so
# that 500 of them neither make an accept fail nor keep a client out.
silent_run() {  # silent_run NAME ULIMIT-ARGS...
  local name=$1; shift
  (ulimit "$@" && exec "$serve" --simulate --port 0) >"$work/$name.log" 2>&1 &
  local run=$! p
  p=$(listening_port "$work/$name.log")
  local got
  got=$(python3 - "$p" <<'PY'
import socket, sys
port = int(sys.argv[1])
held = [socket.create_connection(("127.0.0.1", port)) for _ in range(500)]
s = socket.create_connection(("127.0.0.1", port), timeout=5)
s.sendall(b"GET /status HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port)
print(s.recv(100).split(b"\r\n")[0].decode())
PY
)
  kill -TERM "$run"; wait "$run" 2>/dev/null
  if [ "$got" != "HTTP/1.1 200 OK" ] || grep -q "cannot accept" "$work/$name.log"; then
    echo "FAIL: 500 silent connections under ulimit $*: '$got'"; cat "$work/$name.log"
    failures=$((failures + 1))
  fi
}
silent_run hard-limit -n 256
[ "$(ulimit -Hn)" = unlimited ] || [ "$(ulimit -Hn)" -ge 2048 ] && silent_run soft-limit -S -n 256

# With every descriptor taken by clients, the failed accepts are logged as
# the refusals are: a few lines a minute, not ten a second.
(ulimit -n 64 && exec "$serve" --simulate --port 0 --max-clients 200) >"$work/full.log" 2>&1 &
full=$!
port=$(listening_port "$work/full.log")
python3 - "$port" <<'PY'
import socket, sys, time
port = int(sys.argv[1])
upgrade = (b"GET /documents HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
           b"Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
           b"Sec-WebSocket-Version: 13\r\n\r\n" % port)
held = []
for _ in range(100):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(upgrade)
    held.append(s)
time.sleep(4)
PY
kill -TERM "$full"; wait "$full" 2>/dev/null
accepts=$(grep -c "cannot accept" "$work/full.log")
if [ "$accepts" -eq 0 ] || [ "$accepts" -gt 20 ]; then
  echo "FAIL: with the descriptors taken, $accepts lines of failed accepts in 4 s"
  failures=$((failures + 1))
fi

[ "$failures" -eq 0 ] && echo "cli: all passed"
[ "$failures" -eq 0 ]
