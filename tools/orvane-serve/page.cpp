#include "tools/orvane-serve/page.h"

#include <boost/beast/core/detail/base64.hpp>
#include <random>

namespace orvane_serve {
namespace {

// Document text is shown only through textContent: a document is input
// from outside and never becomes markup.
const char kPage[] = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Document reader</title>
<style nonce="@NONCE@">
body { font-family: sans-serif; margin: 1.5em; color: #222; }
#status { font-weight: bold; }
#hint { color: #555; }
.document { border: 1px solid #bbb; border-radius: 4px; padding: 0.8em; margin: 0.8em 0; }
.lines { font-family: monospace; white-space: pre; background: #f4f4f4; padding: 0.5em; }
table { border-collapse: collapse; margin-top: 0.5em; }
td { padding: 0.1em 0.8em 0.1em 0; font-family: monospace; }
td:first-child { font-family: sans-serif; color: #555; }
.good { color: #070; } .bad { color: #a00; }
button { margin: 0.5em 0.5em 0 0; padding: 0.3em 1.2em; }
</style>
</head>
<body data-keep="@KEEP@">
<h1>Document reader</h1>
<p>Reader: <span id="status">connecting&hellip;</span></p>
<p id="hint"></p>
<div id="documents"></div>
<button id="clear" type="button">Clear the screen</button>
<script nonce="@NONCE@">
"use strict";
(function () {
  var statusEl = document.getElementById("status");
  var hint = document.getElementById("hint");
  var list = document.getElementById("documents");
  var keepMs = 1000 * (parseInt(document.body.getAttribute("data-keep"), 10) || 0);
  var status = null, session = null, socket = null;
  var awaiting = null;  // {number, deadline} of the document that waits for an answer here
  var seen = false;     // a document came since the page opened
  var names = {
    format: "format", document_code: "document code", issuing_state: "issuing state",
    primary_identifier: "surname", secondary_identifier: "given names",
    document_number: "document number", nationality: "nationality",
    date_of_birth: "date of birth", sex: "sex", date_of_expiry: "date of expiry",
    optional_data: "optional data", optional_data_2: "optional data 2"
  };
  var readerText = {
    enabled: "ready", present: "connected, not scanning",
    absent: "not found", lost: "lost (unplugged?)"
  };
  function element(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }
  // YYMMDD as a date. A birth date is never in the future; an expiry date
  // is taken within the next 50 years.
  function asDate(yymmdd, birth) {
    if (!/^[0-9]{6}$/.test(yymmdd)) return yymmdd;
    var now = new Date().getFullYear() % 100, yy = parseInt(yymmdd.substr(0, 2), 10);
    var century = birth ? (yy > now ? 1900 : 2000) : (yy >= now + 50 ? 1900 : 2000);
    return (century + yy) + "-" + yymmdd.substr(2, 2) + "-" + yymmdd.substr(4, 2);
  }
  function row(table, name, value) {
    var tr = element("tr");
    tr.appendChild(element("td", "", name));
    tr.appendChild(element("td", "", value));
    table.appendChild(tr);
  }
  function clearAll() {
    while (list.firstChild) list.removeChild(list.firstChild);
    awaiting = null;
    show();
  }
  // What the status line and the hint say now.
  function show() {
    if (!status) return;
    var text = readerText[status.reader] || status.reader;
    if (awaiting) {
      text = "waiting for your answer";
      if (awaiting.deadline) {
        var left = Math.max(0, Math.ceil((awaiting.deadline - Date.now()) / 1000));
        text += " (" + left + " s left)";
      }
    }
    statusEl.textContent = text;
    var h = "";
    if (status.reader === "absent" || status.reader === "lost") {
      h = status.reason || "";
    } else if (!awaiting && !list.firstChild) {
      h = seen ? "place the next document on the reader" : "place a document on the reader";
    }
    hint.textContent = h;
  }
  // Gone from the screen after a short while: a document is personal data.
  function keepFor(box) {
    setTimeout(function () { if (box.parentNode) box.parentNode.removeChild(box); show(); }, keepMs);
  }
  // Its answer's time is up, and no answer came (the service is away or
  // stuck): it can no longer be answered here, and leaves the screen.
  function expire() {
    var box = document.getElementById("document-" + awaiting.number);
    awaiting = null;
    if (box) {
      box.querySelectorAll("button").forEach(function (b) { b.disabled = true; });
      keepFor(box);
    }
    show();
  }
  function showRead(box, read, reason, by) {
    var old = box.querySelector(".read");
    if (old) old.remove();
    var text = read === "good" ? "good read" : "bad read" + (reason ? ": " + reason : "");
    if (by) text += " (" + (by === "client" ? "answered here or by another page" : "by the service") + ")";
    box.appendChild(element("p", "read " + read, text));
    box.querySelectorAll("button").forEach(function (b) { b.disabled = true; });
    if (awaiting && box.id === "document-" + awaiting.number) awaiting = null;
    keepFor(box);  // answered
    show();
  }
  function showDocument(m) {
    // Only the newest document is on screen.
    clearAll();
    seen = true;
    var box = element("div", "document");
    box.id = "document-" + m.document;
    box.appendChild(element("h2", "", "Document " + m.document));
    box.appendChild(element("div", "lines", (m.lines || []).join("\n")));
    if (m.mrz) {
      var table = element("table", "zone");
      Object.keys(names).forEach(function (k) {
        var v = m.mrz[k];
        if (typeof v !== "string" || v === "") return;
        if (k === "date_of_birth" || k === "date_of_expiry") v = asDate(v, k === "date_of_birth");
        row(table, names[k], v);
      });
      row(table, "check digits", m.mrz.valid ? "all hold" : "do not all hold");
      box.appendChild(table);
    } else {
      box.appendChild(element("p", "", "not a machine-readable zone"));
    }
    list.appendChild(box);
    if (m.read) {
      showRead(box, m.read, m.reason);
    } else if (status && status.answering) {
      awaiting = { number: m.document,
                   deadline: status.answer_timeout_ms ? Date.now() + status.answer_timeout_ms : 0 };
      ["good", "bad"].forEach(function (read) {
        var b = element("button", "", read === "good" ? "Good read" : "Bad read");
        b.addEventListener("click", function () {
          socket.send(JSON.stringify({ type: "answer", document: m.document, read: read }));
        });
        box.appendChild(b);
      });
    }
    show();
  }
  function connect() {
    socket = new WebSocket((location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/documents");
    socket.onmessage = function (event) {
      var m;
      try { m = JSON.parse(event.data); } catch (e) { return; }
      if (m.type === "status") {
        // Another run of the service: its documents are others.
        if (session !== null && m.session !== session) { clearAll(); seen = false; }
        session = m.session;
        status = m;
        if (m.reader === "absent" || m.reader === "lost") clearAll();
        show();
      } else if (m.type === "document") {
        showDocument(m);
      } else if (m.type === "answered") {
        var box = document.getElementById("document-" + m.document);
        if (box) showRead(box, m.read, m.reason, m.by);
      }
    };
    socket.onclose = function () {
      // The service is away: nothing it sent stays on the screen.
      clearAll();
      status = null;
      statusEl.textContent = "service not reachable; trying again";
      hint.textContent = "";
      setTimeout(connect, 2000);
    };
  }
  document.getElementById("clear").addEventListener("click", clearAll);
  setInterval(function () {
    if (!awaiting || !awaiting.deadline) return;
    if (Date.now() >= awaiting.deadline) expire(); else show();
  }, 1000);
  connect();
})();
</script>
</body>
</html>
)HTML";

void ReplaceAll(std::string* s, const std::string& from, const std::string& to) {
  for (auto at = s->find(from); at != std::string::npos; at = s->find(from, at + to.size()))
    s->replace(at, from.size(), to);
}

}  // namespace

std::string PageHtml(const std::string& nonce, std::uint32_t keepSeconds) {
  std::string page = kPage;
  ReplaceAll(&page, "@NONCE@", nonce);
  ReplaceAll(&page, "@KEEP@", std::to_string(keepSeconds));
  return page;
}

std::string NewNonce() {
  std::random_device random;
  unsigned char bytes[16];
  for (unsigned char& b : bytes) b = static_cast<unsigned char>(random());
  std::string out(boost::beast::detail::base64::encoded_size(sizeof bytes), '\0');
  out.resize(boost::beast::detail::base64::encode(&out[0], bytes, sizeof bytes));
  return out;
}

}  // namespace orvane_serve
