// The limits every listener of the service holds its connections to: the
// documents' and the metrics'.
#pragma once

#include <algorithm>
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
// partial) are kept at most: more than one browser holds; fewer where the
// descriptors are fewer (UnfinishedPlaces).
constexpr std::size_t kUnfinishedConnections = 4096;
// The metrics' listener's: a scraper sends its request at once.
constexpr std::size_t kUnfinishedScrapes = 64;
// Descriptors kept for all else: the reader, the log, the listeners, the
// threads' wake-ups.
constexpr std::uint64_t kOtherDescriptors = 64;

// The documents' listener's room for unfinished connections with
// `descriptors` in all: what is left once every request place, every client
// and the metrics' listener have theirs, so that an accept never fails for
// want of one while the oldest unfinished connection can still give way.
inline std::size_t UnfinishedPlaces(std::uint64_t descriptors, std::uint32_t maxClients,
                                    bool metrics) {
  std::uint64_t taken = kOtherDescriptors + kMaxRequests + maxClients;
  if (metrics) taken += kMaxRequests + kUnfinishedScrapes;
  const std::uint64_t left = descriptors > taken ? descriptors - taken : 0;
  constexpr std::size_t kFewest = 16;  // some room, even where there is none to spare
  return static_cast<std::size_t>(
      std::max<std::uint64_t>(kFewest, std::min<std::uint64_t>(left, kUnfinishedConnections)));
}
// After a failed accept (no descriptor left), before the next.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// What a 503 asks the client to wait, in seconds.
constexpr const char* kRetryAfter = "1";

}  // namespace orvane_serve
