// The limits every listener of the service holds a connection to. The
// documents' listener has the same figures (network_side.cpp).
#pragma once

#include <chrono>
#include <cstdint>

namespace orvane_serve {

// Connections at once that are not WebSocket clients.
constexpr std::uint32_t kListenerMaxConnections = 16;
constexpr std::uint32_t kListenerHeaderLimit = 8192;  // request headers; no body is taken
constexpr auto kListenerRequestTimeout = std::chrono::seconds(10);
// A connection that has sent nothing by then is closed: a scraper writes its
// request as soon as it connects.
constexpr auto kListenerFirstByteTimeout = std::chrono::seconds(2);

}  // namespace orvane_serve
