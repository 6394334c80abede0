// The service's judgement of what a client sends: a WebSocket message, or
// the Host and Origin of a request. The input's first byte picks which; the
// rest is the message, or a Host and an Origin separated by a NUL.
// Checked against properties the judgement must have, not only for crashes:
// an answer's fields are in range and a canonical form of it reads the same;
// white space around a message and a byte after it behave as JSON says; every
// refusal has a known code and a sentence; a Host that is allowed names the
// port and an address or localhost; nothing is served for a Host that is not
// allowed, and no WebSocket for an Origin that is not.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tools/orvane-serve/http_rules.h"
#include "tools/orvane-serve/protocol.h"

namespace {

using orvane_serve::ClientMessage;

void Require(bool condition) {
  if (!condition) std::abort();
}

void CheckMessage(const std::string& text) {
  const ClientMessage m = orvane_serve::ParseClientMessage(text);
  if (m.kind == ClientMessage::kAnswer) {
    Require(m.document >= 1 && m.document <= (std::uint64_t{1} << 53));
    Require(m.error.empty());
    const std::string canonical =
        "{\"type\":\"answer\",\"document\":" + std::to_string(m.document) + ",\"read\":\"" +
        (m.good ? "good" : "bad") + "\"}";
    const ClientMessage again = orvane_serve::ParseClientMessage(canonical);
    Require(again.kind == ClientMessage::kAnswer && again.document == m.document &&
            again.good == m.good);
  } else {
    Require(m.error == "malformed" || m.error == "unknown-type" || m.error == "bad-field");
    Require(!m.message.empty());
  }
  // JSON allows white space around a value, and nothing else after it.
  const ClientMessage spaced = orvane_serve::ParseClientMessage(" \t\r\n" + text + "\n ");
  Require(spaced.kind == m.kind && spaced.error == m.error && spaced.document == m.document);
  if (m.kind == ClientMessage::kAnswer)
    Require(orvane_serve::ParseClientMessage(text + "x").error == "malformed");
}

void CheckRequest(const std::string& data) {
  const std::size_t split = data.find('\0');
  const std::string host = data.substr(0, split);
  const std::string origin = split == std::string::npos ? "" : data.substr(split + 1);
  for (const char* listen : {"127.0.0.1", "::1", "0.0.0.0", "192.0.2.7"}) {
    orvane_serve::AccessPolicy policy;
    policy.listenAddress = listen;
    policy.port = 8080;
    policy.allowOrigins = {"https://desk.example.com"};
    const bool hostAllowed = orvane_serve::HostAllowed(policy, host);
    if (hostAllowed) Require(host.find("8080") != std::string::npos);
    for (const bool withOrigin : {false, true}) {
      orvane_serve::RequestFacts facts;
      facts.method = "GET";
      facts.target = "/documents";
      facts.host = host;
      if (withOrigin) facts.origin = origin;
      facts.upgrade = true;
      const orvane_serve::Decision d = orvane_serve::Decide(policy, facts);
      if (!hostAllowed) Require(d.route == orvane_serve::Route::kRefuse && d.status == 403);
      if (d.route == orvane_serve::Route::kDocuments && withOrigin)
        Require(orvane_serve::OriginAllowed(policy, origin, host));
      facts.target = "/";
      if (!hostAllowed) Require(orvane_serve::Decide(policy, facts).status == 403);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 8192) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    CheckRequest(rest);
  } else {
    CheckMessage(rest);
  }
  return 0;
}
