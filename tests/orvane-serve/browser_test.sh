#!/usr/bin/env bash
# The service in a real browser: Debian's chromium, headless, loads the
# service's page while the simulated reader scans (in real time). Before the
# first document it says what to do; then it shows the document's number,
# surname and dates, and that it waits for an answer; a click on its
# good-read button answers the document, which is gone from the screen after
# --page-keep; after a restart of the service the page starts afresh. A page
# of preconnect links (and one that keeps adding them) does not keep the
# service's page out. A page from another origin that opens the WebSocket
# must be refused, and be let in once that origin is allowed. The pages are
# read through the DevTools protocol (devtools_eval); screenshots of the
# kiosk page go to ARTEFACTS.
#   browser_test.sh ORVANE_SERVE DEVTOOLS_EVAL [ARTEFACTS]
set -euo pipefail
serve=$1 eval_tool=$2 artefacts=${3:-}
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
# Keeps what the page looks like now as ARTEFACTS/NAME.png.
screenshot() {
  [ -n "$artefacts" ] || return 0
  mkdir -p "$artefacts"
  "$eval_tool" "$devtools" "--screenshot=$artefacts/$1.png" 30 || fail "no screenshot $1"
  echo "screenshot: $artefacts/$1.png"
}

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

# A page of preconnect links: the browser opens sockets to the service that
# never send anything (*.localhost is loopback), and its script keeps adding
# more. The service's own page must still get in.
mkdir "$work/preconnect"
{
  echo '<!DOCTYPE html><html><head>'
  for n in $(seq 20); do echo "<link rel=\"preconnect\" href=\"http://n$n.localhost:PORT\">"; done
  echo '</head><body><p id="result">open</p><script>var n = 20; setInterval(function () {'
  echo '  var l = document.createElement("link"); l.rel = "preconnect";'
  echo '  l.href = "http://n" + (++n) + ".localhost:PORT"; document.head.appendChild(l);'
  echo '}, 200);</script></body></html>'
} >"$work/preconnect/template.html"
(cd "$work/preconnect" && exec python3 -u -m http.server --bind 127.0.0.1 0 >"$work/preconnect.log" 2>&1) &
pids+=($!)
preconnect=$(port_of "$work/preconnect.log" "Serving HTTP") || fail "the preconnect page's server did not start"

# The kiosk: the reader takes the first document only once a second client
# is connected, so that the page is seen before it.
start_service --enable-at-clients 2 --page-keep 2
sed "s/PORT/$port/g" "$work/preconnect/template.html" >"$work/preconnect/index.html"
open_page "http://127.0.0.1:$preconnect/"
[ "$(page_value "document.getElementById('result').textContent")" = open ] || fail "preconnect page"
attacker=$browser
open_page "http://127.0.0.1:$port/"
hint=$(page_value "document.getElementById('hint').textContent")
[ "$hint" = "place a document on the reader" ] || fail "before the first document the page said '$hint'"
echo "before the first document the page said: '$hint'"
screenshot kiosk-1-before
# The second client: a WebSocket handshake that then only waits.
exec 6<>"/dev/tcp/127.0.0.1/$port"
printf 'GET /documents HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n' "$port" >&6
shown=$(page_value "(function () {
  var d = document.getElementById('document-1');
  if (!d || !d.querySelector('button')) return '';
  var cells = {};
  d.querySelectorAll('tr').forEach(function (r) { cells[r.cells[0].textContent] = r.cells[1].textContent; });
  return document.getElementById('status').textContent + '|' + cells['document number'] + '|' +
    cells['surname'] + '|' + cells['date of birth'] + '|' + cells['date of expiry'];
})()")
case "$shown" in
  "waiting for your answer ("*" s left)|L898902C3|ERIKSSON|1974-08-12|2012-04-15") ;;
  *) fail "the page showed '$shown'" ;;
esac
echo "the page showed document 1: $shown"
screenshot kiosk-2-awaiting
# The good-read button answers it.
page_value "document.querySelector('#document-1 button').click() || 'clicked'" >/dev/null
read=$(page_value "(document.querySelector('#document-1 .read') || {}).textContent || ''")
case "$read" in "good read (answered here"*) ;; *) fail "after the click the page showed '$read'" ;; esac
echo "its good-read button answered it: '$read'"
# Held still, the service scans no next document: the answered one is gone
# after --page-keep all the same.
kill -STOP "$service"
screenshot kiosk-3-answered
after=$(page_value "document.getElementById('document-1') ? '' :
  document.querySelectorAll('.document').length + '|' + document.getElementById('hint').textContent")
kill -CONT "$service"
# (On a loaded machine the page's connection may have dropped meanwhile,
# which empties the screen too: "0|" with no hint.)
case "$after" in "0|place the next document on the reader" | "0|" | "1|"*) ;; *) fail "after the keep time: '$after'" ;; esac
echo "after --page-keep 2 the answered document was gone: '$after'"
screenshot kiosk-4-kept-no-longer
# The next document awaits; another run of the service on the same port (its
# reader waiting for a second client): the page starts afresh, with nothing
# of the run before on the screen.
page_value "document.querySelector('#document-2 button') ? 'shown' : ''" >/dev/null
exec 6>&-
kill "$service"; wait "$service" 2>/dev/null || true
# The service gone, the waiting document leaves the screen with it.
away=$(page_value "/not reachable/.test(document.getElementById('status').textContent) ?
  document.querySelectorAll('.document').length + '' : ''")
[ "$away" = 0 ] || fail "with the service gone the page still showed $away documents"
echo "with the service gone the page showed no document"
"$serve" --simulate --answer-timeout 600000 --enable-at-clients 2 --port "$port" >"$work/serve.log" 2>&1 &
service=$!
pids+=("$service")
again=$(page_value "(function () {
  var s = document.getElementById('status').textContent;
  if (/not reachable|connecting/.test(s)) return '';
  return document.querySelectorAll('.document').length + '|' + document.getElementById('hint').textContent;
})()")
[ "$again" = "0|place a document on the reader" ] || fail "after the restart: '$again'"
echo "after a restart of the service the page started afresh: '$again'"
# One document at a time; the clear control empties the screen.
exec 6<>"/dev/tcp/127.0.0.1/$port"
printf 'GET /documents HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n' "$port" >&6
cleared=$(page_value "(function () {
  if (!document.querySelector('#document-1 button')) return '';
  var n = document.querySelectorAll('.document').length;
  document.getElementById('clear').click();
  return n + '|' + document.querySelectorAll('.document').length;
})()")
[ "$cleared" = "1|0" ] || fail "the clear control: '$cleared'"
echo "one document at a time, and the clear control emptied the screen"
exec 6>&-
# A service that is stuck (held still) sends no answer at the answer's time:
# the page lets the waiting document go then, by itself.
kill "$service"; wait "$service" 2>/dev/null || true
"$serve" --simulate --answer-timeout 3000 --page-keep 1 --port "$port" >"$work/serve.log" 2>&1 &
service=$!
pids+=("$service")
page_value "document.querySelector('#document-1 button') ? 'shown' : ''" >/dev/null
kill -STOP "$service"
expired=$(page_value "document.querySelector('.document') ? '' :
  'gone|' + document.getElementById('status').textContent")
kill -CONT "$service"
case "$expired" in "gone|"*) ;; *) fail "at its answer's time: '$expired'" ;; esac
echo "at its answer's time the waiting document left the screen: '$expired'"
close_page
browser=$attacker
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
start_service --allow-origin "http://127.0.0.1:$other" --max-clients 100
sed -i "s|127.0.0.1:[0-9]*/documents|127.0.0.1:$port/documents|" "$work/other/index.html"
open_page "http://127.0.0.1:$other/"
result=$(page_value "document.getElementById('result').textContent")
[ "$result" = opened ] || fail "the allowed origin's page: '$result'"
close_page
echo "with --allow-origin http://127.0.0.1:$other the same page was let in"

# 100 WebSockets opened at once by one page (a dashboard reloaded): all get
# in, each with its status.
cat >"$work/other/burst.html" <<HTML
<!DOCTYPE html><html><body><p id="result"></p><script>
var statuses = 0, failed = 0;
for (var i = 0; i < 100; i++) {
  var ws = new WebSocket("ws://127.0.0.1:$port/documents");
  ws.onmessage = function (e) { if (JSON.parse(e.data).type === "status" && ++statuses === 100) done(); };
  ws.onerror = function () { ++failed; done(); };
}
function done() { document.getElementById("result").textContent = statuses + " in, " + failed + " failed"; }
</script></body></html>
HTML
open_page "http://127.0.0.1:$other/burst.html"
result=$(page_value "document.getElementById('result').textContent")
[ "$result" = "100 in, 0 failed" ] || fail "100 WebSockets at once: '$result'"
close_page
echo "100 WebSockets opened at once by one page: $result"
