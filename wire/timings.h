// How long the host and the reader take and wait for each other, in
// milliseconds. The reader object polls by these, the transport waits by
// them, the simulated device sends by them; every wait runs on the platform
// clock, which the tests advance. tests/reader and tests/transport hold the
// behaviour that follows from them.
#pragma once

#include <cstdint>

namespace OrvaneHID::wire {

// The reader's interrupt IN endpoint is polled every 10 ms (a full-speed
// endpoint with an interval of 10 frames): a document goes out one report per
// 10 ms, however long it is.
constexpr std::uint32_t kInterruptIntervalMs = 10;

// The reader object's waits.
constexpr std::int32_t kPollIntervalMs = 40;    // between polls while enabled
constexpr std::int32_t kPollReadMs = 100;       // one poll's read: the silence that ends a document
constexpr std::int32_t kClearInputMs = 200;     // the read that drains input being cleared
constexpr std::int32_t kEnableReplyMs = 500;    // the read for the readiness report after enabling
constexpr std::int32_t kShutDownDrainMs = 500;  // the read that drains a reader being closed

// The transport's waits.
constexpr std::int32_t kCommandReplyMs = 250;    // the read for a command's reply
constexpr std::uint32_t kWriteCompleteMs = 500;  // an output report's write

// A reader that never falls silent would keep one read going for ever. A read
// stops once it has read for kMaxReadMs, counted from the end of its first
// pass that delivered bytes (waiting for the first report is no reading), and
// its last pass delivered bytes; the reader object joins a document cut
// there. The longest document (two framed lines of 44 characters: two
// reports) takes a few milliseconds; a second is far above any real document
// and short enough that a babbling reader cannot freeze a client's thread for
// more than about a second plus one wait.
constexpr std::uint32_t kMaxReadMs = 1000;
// A backstop for a clock that does not move while reads complete at once (a
// virtual clock): no bus delivers more than 8 reports per millisecond, so on a
// real clock the time cap always comes first.
constexpr int kMaxReadPasses = 8 * static_cast<int>(kMaxReadMs);

}  // namespace OrvaneHID::wire
