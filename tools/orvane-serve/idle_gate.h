// The rule for connections that are not clients yet: their request header
// has not all come. A browser opens sockets ahead of need (preconnect, a
// page's many hosts), up to its pool's 256, and a page without any script
// can make it hold them; anyone can open sockets that send a byte now and
// then. They must not keep anyone else out. Each listener puts a new
// connection here until its request header has come; when `capacity` are
// already waiting, the oldest gives way to the new one (its connection is
// closed): a browser sends its header at once, so the oldest is the one
// least likely to be a client. Each also has a deadline for its whole
// header (kHeaderTimeout), so that none waits here long. Only a request
// that has come takes one of the kMaxRequests places.
//
// Any thread may call it; the connection's `giveWay` is called on the thread
// that entered the newcomer, outside the lock, and must only post the close
// to the connection's own executor. `gaveWay` (for the metrics) is called
// likewise for each connection that gave way, to a newcomer or for want of
// a descriptor; not for those CloseAll closes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include "tools/orvane-serve/listener_limits.h"

namespace orvane_serve {

class IdleGate {
 public:
  using Ticket = std::uint64_t;

  explicit IdleGate(std::function<void()> gaveWay = nullptr,
                    std::size_t capacity = kUnfinishedConnections)
      : capacity_(capacity), onGaveWay_(std::move(gaveWay)) {}

  // A new connection; the oldest unfinished one gives way when there is no
  // room.
  Ticket Enter(std::function<void()> giveWay);
  // Its request header came, or it ended; false when it had already given way.
  bool Leave(Ticket ticket);
  // The oldest unfinished connection gives way (no descriptor is left).
  void CloseOldest();
  // Every unfinished connection gives way (the service stops).
  void CloseAll();
  std::size_t Waiting() const;
  // How many gave way to a newcomer so far (for the log and the metrics).
  std::uint64_t GaveWay() const;

 private:
  void GiveWay(std::function<void()>& giveWay);

  const std::size_t capacity_;
  const std::function<void()> onGaveWay_;
  mutable std::mutex mutex_;
  Ticket next_ = 0;
  std::map<Ticket, std::function<void()>> waiting_;  // oldest first
  std::uint64_t gaveWay_ = 0;
};

}  // namespace orvane_serve
