// Who may talk to the service: the checks on every HTTP request, apart from
// the sockets, so that they are tested and fuzzed as plain functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvane_serve {

struct AccessPolicy {
  std::string listenAddress;  // as bound: "127.0.0.1", "::1", "0.0.0.0", "192.0.2.7"
  std::uint16_t port = 0;
  std::vector<std::string> allowOrigins;  // besides the service's own page
  bool requireOrigin = false;
};

// What the request is.
struct RequestFacts {
  std::string method;  // "GET"
  std::string target;  // "/status"
  std::optional<std::string> host;
  std::optional<std::string> origin;
  bool upgrade = false;  // a WebSocket upgrade
  std::string localAddress;  // where the connection arrived: "192.0.2.9"
};

enum class Route { kPage, kStatus, kStatusPreflight, kDocuments, kRefuse };

struct Decision {
  Route route = Route::kRefuse;
  int status = 403;  // for kRefuse
  // Set when the response must carry Access-Control-Allow-Origin: a page of
  // another allowed origin reads /status.
  std::string allowOrigin;
};

// A Host header naming the address the service listens on (a DNS name only
// "localhost", and only on loopback), with the service's port. Listening on
// all addresses, it may name loopback ("localhost" too) or the address the
// connection arrived on (`localAddress`). A name that a page's own DNS can
// point here (rebinding) fails.
bool HostAllowed(const AccessPolicy& policy, const std::string& host,
                 const std::string& localAddress = "");

// The Origin of the service's own page (http:// and the request's Host), or
// one of the allowed origins; compared without regard to case.
bool OriginAllowed(const AccessPolicy& policy, const std::string& origin, const std::string& host);

Decision Decide(const AccessPolicy& policy, const RequestFacts& request);

}  // namespace orvane_serve
