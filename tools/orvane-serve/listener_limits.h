// The limits every listener of the service holds its connections to: the
// documents' and the metrics'.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace orvane_serve {

// Connections whose request has come and is being answered (page, status,
// upgrade, scrape); one more is answered 503. Those whose request header has
// not all come yet are the IdleGate's.
constexpr std::uint32_t kMaxRequests = 256;
constexpr std::uint32_t kHeaderLimit = 8192;  // request headers; no body is taken
// For the answer to a request, once it has come.
constexpr auto kRequestTimeout = std::chrono::seconds(10);
// From the connection to its request header's last byte: a browser sends the
// header at once, so a connection that takes longer is not a client yet.
constexpr auto kHeaderTimeout = std::chrono::seconds(3);
// How many connections whose request header is unfinished (silent or
// partial) are kept: more than one browser holds.
constexpr std::size_t kUnfinishedConnections = 384;
// After a failed accept (no descriptor left), before the next.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// What a 503 asks the client to wait, in seconds.
constexpr const char* kRetryAfter = "1";

}  // namespace orvane_serve
