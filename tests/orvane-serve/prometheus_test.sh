#!/usr/bin/env bash
# The metrics as a fleet's monitoring sees them: a real Prometheus, started
# here on loopback with a config written here, scrapes orvane-serve on the
# simulated reader ten times a second and loads the shipped rules. Its
# query API must show the reader enabled, the documents and answers counted
# as they are scanned, and the reader lost and back on an unplug and replug.
# promtool checks a scrape, the rules and their alerts (a unit test of
# them); no scrape holds a byte of the documents.
#   prometheus_test.sh ORVANE_SERVE RULES RULES_TEST
set -uo pipefail
serve=$1 rules=$2 rules_test=$3
work=$(mktemp -d)
serve_pid="" prometheus_pid=""
cleanup() {
  [ -n "$prometheus_pid" ] && kill "$prometheus_pid" 2>/dev/null && wait "$prometheus_pid" 2>/dev/null
  [ -n "$serve_pid" ] && kill "$serve_pid" 2>/dev/null && wait "$serve_pid" 2>/dev/null
  exec 5>&- 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
for tool in prometheus promtool python3; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed (scripts/deps/serve.txt)"; exit 1; }
done

# promtool on the rules as shipped, and on what their alerts do.
promtool check rules "$rules" >"$work/rules.log" 2>&1 || { fail "promtool check rules"; cat "$work/rules.log"; }
mkdir "$work/rules-test"
cp "$rules" "$rules_test" "$work/rules-test/"
(cd "$work/rules-test" && promtool test rules "$(basename "$rules_test")") >"$work/rules-test.log" 2>&1 ||
  { fail "promtool test rules"; cat "$work/rules-test.log"; }

# A document with text found nowhere else: no scrape may hold any of it.
printf 'P<UTOQUOKKAFIELD<<WINIFRED<<<<<<<<<<<<<<<<<<\nZQ7741X896UTO6902141F3001012<<<<<<<<<<<<<<08\n' \
  >"$work/documents.txt"
# Unplugged after the second document, for two seconds: lost, then absent
# once an open has failed, then back.
"$serve" --simulate-documents "$work/documents.txt" --port 0 --metrics-listen 127.0.0.1:0 \
  --simulate-unplug-after 2 --simulate-replug-after 2000 >"$work/serve.log" 2>&1 &
serve_pid=$!
metrics_port="" port=""
for _ in $(seq 100); do
  port=$(sed -n 's|.*listening on http://127.0.0.1:\([0-9]*\)/.*|\1|p' "$work/serve.log")
  metrics_port=$(sed -n 's|.*metrics at http://127.0.0.1:\([0-9]*\)/metrics$|\1|p' "$work/serve.log")
  [ -n "$port" ] && [ -n "$metrics_port" ] && break
  sleep 0.1
done
[ -n "$metrics_port" ] || { echo "FAIL: orvane-serve did not start:"; cat "$work/serve.log"; exit 1; }

prometheus_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$work/prometheus.yml" <<EOF
global:
  scrape_interval: 100ms
  scrape_timeout: 100ms
  evaluation_interval: 1s
rule_files:
  - $rules
scrape_configs:
  - job_name: orvane
    static_configs:
      - targets: ['127.0.0.1:$metrics_port']
EOF
prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/data" \
  --web.listen-address="127.0.0.1:$prometheus_port" >"$work/prometheus.log" 2>&1 &
prometheus_pid=$!

# query EXPR: the value of the query's first result now; empty when none.
query() {
  python3 - "$prometheus_port" "$1" <<'EOF'
import json, sys, urllib.parse, urllib.request
port, expr = sys.argv[1], sys.argv[2]
url = "http://127.0.0.1:%s/api/v1/query?%s" % (port, urllib.parse.urlencode({"query": expr}))
try:
    with urllib.request.urlopen(url, timeout=2) as r:
        answer = json.load(r)
except Exception:
    sys.exit(0)
result = answer.get("data", {}).get("result", [])
if result:
    print(result[0]["value"][1])
EOF
}
# wait_for EXPR WHAT: until the query has a result (a comparison that holds), 30 s at most.
wait_for() {
  local _
  for _ in $(seq 150); do
    [ -n "$(query "$1")" ] && return 0
    sleep 0.1
  done
  fail "Prometheus never showed $2 ($1); the reader's state over the last minute:"
  python3 - "$prometheus_port" <<'EOF'
import json, sys, urllib.parse, urllib.request
q = urllib.parse.urlencode({"query": "orvane_reader_state[1m]"})
answer = json.load(urllib.request.urlopen("http://127.0.0.1:%s/api/v1/query?%s" % (sys.argv[1], q)))
for r in answer["data"]["result"]:
    print("  %-8s %s" % (r["metric"]["state"], "".join(v[1] for v in r["values"])))
EOF
  echo "  and in a scrape now:"
  python3 -c "import urllib.request; print(urllib.request.urlopen('http://127.0.0.1:$metrics_port/metrics').read().decode())" |
    grep '^orvane_reader_state' | sed 's/^/  /'
  return 1
}
wait_for 'up{job="orvane"} == 1' "the target up" || exit 1
wait_for 'orvane_reader_state{state="present"} == 1' "the reader present, not enabled without a client"
# A WebSocket client, only now that Prometheus watches: the reader is
# enabled and scans; the service answers each document itself.
exec 5<>"/dev/tcp/127.0.0.1/$port"
printf 'GET /documents HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n' "$port" >&5
cat <&5 >"$work/client.out" &

wait_for 'orvane_reader_state{state="enabled"} == 1' "the reader enabled"
wait_for 'orvane_documents_delivered_total >= 1' "a document delivered"
first=$(query 'orvane_documents_delivered_total')
answers_first=$(query 'sum(orvane_answers_total)')
wait_for 'max_over_time(orvane_reader_state{state="lost"}[1m]) == 1' "the reader lost"
wait_for 'orvane_reader_state{state="enabled"} == 1 and on(job, instance) orvane_documents_delivered_total >= 3' \
  "the reader back and a document after it"
last=$(query 'orvane_documents_delivered_total')
answers_last=$(query 'sum(orvane_answers_total{result="good",by="policy"})')
echo "documents delivered: $first, then $last; answers: $answers_first, then $answers_last (good, by the policy)"
python3 -c "import sys; sys.exit(0 if float('$last') > float('$first') and float('$answers_last') > float('$answers_first') else 1)" ||
  fail "the counters did not grow"
failures_now=$(query 'orvane_reader_open_failures_total{reason="nothing"}')
[ "${failures_now:-0}" != 0 ] || fail "no failed open counted while the reader was unplugged"
echo "Prometheus: $(python3 - "$prometheus_port" <<'EOF'
import sys, urllib.parse, urllib.request
q = urllib.parse.urlencode({"query": 'orvane_reader_state{state="enabled"}'})
print(urllib.request.urlopen("http://127.0.0.1:%s/api/v1/query?%s" % (sys.argv[1], q)).read().decode())
EOF
)"

# A scrape as promtool sees it; then no byte of the document in any scrape.
python3 -c "import urllib.request,sys; sys.stdout.write(urllib.request.urlopen('http://127.0.0.1:$metrics_port/metrics').read().decode())" \
  >"$work/scrape.txt"
promtool check metrics <"$work/scrape.txt" >"$work/check.log" 2>&1 ||
  { fail "promtool check metrics"; cat "$work/check.log"; }
grep -q 'QUOKKAFIELD' "$work/client.out" || fail "the client did not get the document"
for part in QUOKKA WINIFRED ZQ7741X89 690214 'P<UTO'; do
  ! grep -qF "$part" "$work/scrape.txt" || fail "the scrape holds '$part'"
done
# What Prometheus stored holds none of it either: no label value has it.
labels=$(python3 -c "import urllib.request; print(urllib.request.urlopen('http://127.0.0.1:$prometheus_port/api/v1/series?match[]=%7Bjob%3D%22orvane%22%7D').read().decode())")
! grep -qE 'QUOKKA|WINIFRED|ZQ7741' <<<"$labels" || fail "a series' labels hold the document"

# Stopped by PID: Prometheus and the service both end cleanly.
kill -TERM "$prometheus_pid"
wait "$prometheus_pid" || fail "Prometheus did not end cleanly (log: $(tail -n 3 "$work/prometheus.log"))"
prometheus_pid=""
kill -TERM "$serve_pid"
wait "$serve_pid" || fail "orvane-serve did not end cleanly"
serve_pid=""
[ "$failures" -eq 0 ] || { echo "orvane-serve's log:"; cat "$work/serve.log"; }
[ "$failures" -eq 0 ] && echo "prometheus: all passed"
[ "$failures" -eq 0 ]
