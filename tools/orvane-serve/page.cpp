/*
 * Holds the whole web page, with its style and script, as one string. In the browser the script
 * opens a WebSocket to /documents on the host that served the page, and the JSON messages coming
 * back drive everything shown. A status message sets the reader's state and whether answers are
 * wanted, a document message adds a box at the top of the list, and an answered message completes
 * the box with the same number. When the socket closes, the script connects again after two
 * seconds and leaves the boxes already shown in place.
 */
#include "tools/orvane-serve/page.h"

namespace orvane_serve {

// The script starts with answering off and reads it once, as a box is built, so a status must
// arrive before a document for that document to get its buttons. A click only sends the answer;
// the buttons are disabled and the result shown when the answered message arrives, so pages that
// were showing the document can all follow the same outcome. For document 7 that message is
// matched to the element "document-7" and ignored if there is none. The message fields and type
// names used here must match what the service sends.
const std::string& PageHtml() {
  // Document text is shown only through textContent: a document is input
  // from outside and never becomes markup.
  static const std::string page = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Document reader</title>
<style>
body { font-family: sans-serif; margin: 1.5em; color: #222; }
#status { font-weight: bold; }
.document { border: 1px solid #bbb; border-radius: 4px; padding: 0.8em; margin: 0.8em 0; }
.lines { font-family: monospace; white-space: pre; background: #f4f4f4; padding: 0.5em; }
table { border-collapse: collapse; margin-top: 0.5em; }
td { padding: 0.1em 0.8em 0.1em 0; font-family: monospace; }
td:first-child { font-family: sans-serif; color: #555; }
.good { color: #070; } .bad { color: #a00; }
button { margin: 0.5em 0.5em 0 0; padding: 0.3em 1.2em; }
</style>
</head>
<body>
<h1>Document reader</h1>
<p>Reader: <span id="status">connecting&hellip;</span></p>
<div id="documents"></div>
<script>
"use strict";
(function () {
  var statusEl = document.getElementById("status");
  var list = document.getElementById("documents");
  var answering = false;
  var socket = null;
  var names = {
    format: "format", document_code: "document code", issuing_state: "issuing state",
    primary_identifier: "surname", secondary_identifier: "given names",
    document_number: "document number", nationality: "nationality",
    date_of_birth: "date of birth", sex: "sex", date_of_expiry: "date of expiry",
    optional_data: "optional data", optional_data_2: "optional data 2"
  };
  function element(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }
  function row(table, name, value) {
    var tr = element("tr");
    tr.appendChild(element("td", "", name));
    tr.appendChild(element("td", "", value));
    table.appendChild(tr);
  }
  function showRead(box, read, reason, by) {
    var old = box.querySelector(".read");
    if (old) old.remove();
    var text = read === "good" ? "good read" : "bad read" + (reason ? ": " + reason : "");
    if (by) text += " (" + (by === "client" ? "answered here or by another page" : "by the service") + ")";
    box.appendChild(element("p", "read " + read, text));
    box.querySelectorAll("button").forEach(function (b) { b.disabled = true; });
  }
  function showDocument(m) {
    var box = element("div", "document");
    box.id = "document-" + m.document;
    box.appendChild(element("h2", "", "Document " + m.document));
    box.appendChild(element("div", "lines", (m.lines || []).join("\n")));
    if (m.mrz) {
      var table = element("table", "zone");
      Object.keys(names).forEach(function (k) {
        if (typeof m.mrz[k] === "string" && m.mrz[k] !== "") row(table, names[k], m.mrz[k]);
      });
      row(table, "check digits", m.mrz.valid ? "all hold" : "do not all hold");
      box.appendChild(table);
    } else {
      box.appendChild(element("p", "", "not a machine-readable zone"));
    }
    if (m.read) {
      showRead(box, m.read, m.reason);
    } else if (answering) {
      ["good", "bad"].forEach(function (read) {
        var b = element("button", "", read === "good" ? "Good read" : "Bad read");
        b.addEventListener("click", function () {
          socket.send(JSON.stringify({ type: "answer", document: m.document, read: read }));
        });
        box.appendChild(b);
      });
    }
    list.insertBefore(box, list.firstChild);
  }
  function connect() {
    socket = new WebSocket((location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/documents");
    socket.onmessage = function (event) {
      var m;
      try { m = JSON.parse(event.data); } catch (e) { return; }
      if (m.type === "status") {
        answering = m.answering;
        statusEl.textContent = m.reader;
      } else if (m.type === "document") {
        showDocument(m);
      } else if (m.type === "answered") {
        var box = document.getElementById("document-" + m.document);
        if (box) showRead(box, m.read, m.reason, m.by);
      }
    };
    socket.onclose = function () {
      statusEl.textContent = "service not reachable; trying again";
      setTimeout(connect, 2000);
    };
  }
  connect();
})();
</script>
</body>
</html>
)HTML";
  // The string is built on the first call and lives until the program ends, so callers may keep
  // the reference. Nothing is filled in per request: the script takes host and port from its own
  // location. The text must not contain the raw string's closing delimiter, which would end the
  // literal early.
  return page;
}

}  // namespace orvane_serve
