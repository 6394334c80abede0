#!/usr/bin/env bash
# The service in a real browser: Debian's chromium, headless, loads the
# service's page while the simulated reader scans (in real time), and the
# page must show the document's number and surname; a click on its good-read
# button answers the document. A page from another origin that opens the
# WebSocket must be refused, and be let in once that origin is allowed.
# The pages are read through the DevTools protocol (devtools_eval).
#   browser_test.sh ORVANE_SERVE DEVTOOLS_EVAL
set -euo pipefail
serve=$1 eval_tool=$2
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  for f in "$work"/*.log; do echo "== $f"; grep -v dbus "$f" | tail -n 20; done
  exit 1
}

flags=(--headless --disable-gpu --disable-quic --no-first-run --disable-background-networking
       --disable-component-update --disable-sync --remote-debugging-port=0)
# Chromium's sandbox refuses to run as root; only then is it turned off.
[ "$(id -u)" -ne 0 ] || flags+=(--no-sandbox)

# Opens URL in a fresh profile; sets `devtools` to its DevTools port.
open_page() {
  local profile
  profile=$(mktemp -d "$work/profile.XXXXXX")
  chromium "${flags[@]}" --user-data-dir="$profile" "$1" >>"$work/chromium.log" 2>&1 &
  browser=$!
  pids+=("$browser")
  for _ in $(seq 300); do
    [ -s "$profile/DevToolsActivePort" ] && break
    sleep 0.1
  done
  devtools=$(head -n 1 "$profile/DevToolsActivePort" 2>/dev/null) || fail "chromium did not start"
}
close_page() { kill "$browser" 2>/dev/null || true; wait "$browser" 2>/dev/null || true; }
# Prints the expression's first non-empty value (within 30 s).
page_value() { "$eval_tool" "$devtools" "$1" 30 || fail "the page never gave: $1"; }

# Waits for "... on http://127.0.0.1:PORT/" or "... port PORT" in a log.
port_of() {
  local port=""
  for _ in $(seq 100); do
    port=$(sed -n "s|.*$2 on http://127.0.0.1:\([0-9]*\)/.*|\1|p;s|.*$2 on 127.0.0.1 port \([0-9]*\).*|\1|p" "$1" | head -n 1)
    [ -n "$port" ] && { echo "$port"; return 0; }
    sleep 0.1
  done
  return 1
}

# Sets `port` and `service`.
start_service() {
  "$serve" --simulate --answer-timeout 600000 --port 0 "$@" >"$work/serve.log" 2>&1 &
  service=$!
  pids+=("$service")
  port=$(port_of "$work/serve.log" listening) || fail "the service did not start"
}

start_service
open_page "http://127.0.0.1:$port/"
shown=$(page_value "(function () {
  var d = document.getElementById('document-1');
  if (!d || !d.querySelector('button')) return '';
  var cells = {};
  d.querySelectorAll('tr').forEach(function (r) { cells[r.cells[0].textContent] = r.cells[1].textContent; });
  return document.getElementById('status').textContent + '|' + cells['document number'] + '|' + cells['surname'];
})()")
[ "$shown" = "enabled|L898902C3|ERIKSSON" ] || fail "the page showed '$shown'"
echo "the page showed document 1: document number L898902C3, surname ERIKSSON"
# The good-read button answers it.
page_value "document.querySelector('#document-1 button').click() || 'clicked'" >/dev/null
read=$(page_value "(document.querySelector('#document-1 .read') || {}).textContent || ''")
case "$read" in "good read (answered here"*) ;; *) fail "after the click the page showed '$read'" ;; esac
echo "its good-read button answered it: '$read'"
close_page
# The service's log never holds a document's text.
! grep -E 'ERIKSSON|L898902C3' "$work/serve.log" || fail "the service logged document text"

# A page of another origin (another port is another origin).
mkdir "$work/other"
cat >"$work/other/index.html" <<HTML
<!DOCTYPE html><html><body><p id="result"></p><script>
var ws = new WebSocket("ws://127.0.0.1:$port/documents");
ws.onopen = function () { document.getElementById("result").textContent = "opened"; };
ws.onerror = function () { document.getElementById("result").textContent = "refused"; };
</script></body></html>
HTML
(cd "$work/other" && exec python3 -u -m http.server --bind 127.0.0.1 0 >"$work/other.log" 2>&1) &
pids+=($!)
other=$(port_of "$work/other.log" "Serving HTTP") || fail "the other origin's server did not start"
open_page "http://127.0.0.1:$other/"
result=$(page_value "document.getElementById('result').textContent")
[ "$result" = refused ] || fail "the page of another origin: '$result'"
close_page
echo "the page of http://127.0.0.1:$other was refused"

# The same page once its origin is on the allow-list: the refusal was the
# allow-list's.
kill "$service"; wait "$service" 2>/dev/null || true
start_service --allow-origin "http://127.0.0.1:$other"
sed -i "s|127.0.0.1:[0-9]*/documents|127.0.0.1:$port/documents|" "$work/other/index.html"
open_page "http://127.0.0.1:$other/"
result=$(page_value "document.getElementById('result').textContent")
[ "$result" = opened ] || fail "the allowed origin's page: '$result'"
close_page
echo "with --allow-origin http://127.0.0.1:$other the same page was let in"
