#!/usr/bin/env bash
# What orvane-serve tells systemd, seen as systemd sees it: NOTIFY_SOCKET is
# a datagram socket of this test's, WATCHDOG_USEC the watchdog's time. It
# must say READY=1 once, once it listens; WATCHDOG=1 within every watchdog
# time while its reader's thread turns; none once that thread stops turning
# (--simulate-stall-after, as a call that never returns would); and
# STOPPING=1 when it stops.
#   watchdog_test.sh ORVANE_SERVE
set -uo pipefail
serve=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
command -v python3 >/dev/null || { echo "FAIL: python3 is not installed"; exit 1; }

python3 - "$serve" "$work" <<'EOF'
import os, signal, socket, subprocess, sys, time

serve, work = sys.argv[1], sys.argv[2]
watchdog_usec = 600000  # the watchdog's time; the service feeds it at half that
stall_ms = 2000
path = os.path.join(work, "notify")
sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
sock.bind(path)
env = dict(os.environ, NOTIFY_SOCKET=path, WATCHDOG_USEC=str(watchdog_usec))
env.pop("WATCHDOG_PID", None)
log = open(os.path.join(work, "serve.log"), "w+")
start = time.monotonic()
proc = subprocess.Popen([serve, "--simulate", "--virtual-time", "--port", "0",
                         "--metrics-listen", "127.0.0.1:0",
                         "--simulate-stall-after", str(stall_ms)],
                        env=env, stdout=log, stderr=log)
messages = []  # (seconds since start, text)
sock.settimeout(0.05)
deadline = start + stall_ms / 1000 + 1.5  # a second and a half of the stall
while time.monotonic() < deadline:
    try:
        data = sock.recv(4096)
    except socket.timeout:
        continue
    messages.append((time.monotonic() - start, data.decode()))
proc.send_signal(signal.SIGTERM)
status = proc.wait(timeout=20)
sock.settimeout(0.5)
try:
    while True:
        messages.append((time.monotonic() - start, sock.recv(4096).decode()))
except socket.timeout:
    pass

failures = []
def check(ok, what):
    if not ok:
        failures.append(what)

ready = [t for t, m in messages if m == "READY=1"]
beats = [t for t, m in messages if m == "WATCHDOG=1"]
stopping = [t for t, m in messages if m == "STOPPING=1"]
log.seek(0)
lines = log.read()
check(len(ready) == 1, "READY=1 %d times, not once" % len(ready))
check("listening on http" in lines and "metrics at http" in lines, "no listening lines")
# Fed from the start (its first turn) to the stall, never a watchdog time apart.
stall = stall_ms / 1000
fed = [t for t in beats if t < stall]
check(len(fed) >= 3, "only %d WATCHDOG=1 before the stall" % len(fed))
gaps = [b - a for a, b in zip([ready[0] if ready else 0] + fed, fed)]
check(all(g < watchdog_usec / 1e6 for g in gaps),
      "WATCHDOG=1 gaps %s reach the watchdog's time" % ["%.3f" % g for g in gaps])
# Nothing once the thread has stopped turning (a turn under way may end).
late = [t for t in beats if t > stall + watchdog_usec / 1e6]
check(not late, "WATCHDOG=1 after the reader's thread stopped, at %s" % late)
check(len(stopping) == 1, "STOPPING=1 %d times, not once" % len(stopping))
check(status == 0, "exit status %d after SIGTERM" % status)
print("notify: READY=1 at %.3f s, %d WATCHDOG=1 until %.3f s (stall at %.3f s), STOPPING=1 at %s"
      % (ready[0] if ready else -1, len(beats), beats[-1] if beats else -1, stall,
         "%.3f s" % stopping[0] if stopping else "never"))
for f in failures:
    print("FAIL: " + f)
if failures:
    print("orvane-serve's log:\n" + lines)
    sys.exit(1)
print("watchdog: all passed")
EOF
