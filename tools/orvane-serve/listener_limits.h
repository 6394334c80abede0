// The limits every listener of the service holds its connections to: the
// documents' and the metrics'.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace orvane_serve {

// Connections whose request is under way (page, status, upgrade, scrape); one
// more is answered 503. Those that have sent nothing yet are the IdleGate's.
constexpr std::uint32_t kMaxRequests = 256;
constexpr std::uint32_t kHeaderLimit = 8192;  // request headers; no body is taken
// From a request's first byte to its last.
constexpr auto kRequestTimeout = std::chrono::seconds(10);
// How long a connection may stay silent before it is closed.
constexpr auto kFirstByteTimeout = std::chrono::seconds(3);
// How many silent connections are kept: more than one browser holds.
constexpr std::size_t kSilentConnections = 384;
// After a failed accept (no descriptor left), before the next.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// What a 503 asks the client to wait, in seconds.
constexpr const char* kRetryAfter = "1";

}  // namespace orvane_serve
