#include "tools/orvane-serve/idle_gate.h"

#include <utility>

namespace orvane_serve {

IdleGate::Ticket IdleGate::Enter(std::function<void()> giveWay) {
  std::function<void()> oldest;
  Ticket ticket = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (waiting_.size() >= capacity_ && !waiting_.empty()) {
      oldest = std::move(waiting_.begin()->second);
      waiting_.erase(waiting_.begin());
      ++gaveWay_;
    }
    ticket = ++next_;
    waiting_.emplace(ticket, std::move(giveWay));
  }
  if (oldest) GiveWay(oldest);
  return ticket;
}

bool IdleGate::Leave(Ticket ticket) {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiting_.erase(ticket) != 0;
}

void IdleGate::CloseOldest() {
  std::function<void()> oldest;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (waiting_.empty()) return;
    oldest = std::move(waiting_.begin()->second);
    waiting_.erase(waiting_.begin());
    ++gaveWay_;
  }
  GiveWay(oldest);
}

void IdleGate::GiveWay(std::function<void()>& giveWay) {
  // Counted first: whoever sees the connection closed sees it counted.
  if (onGaveWay_) onGaveWay_();
  giveWay();
}

void IdleGate::CloseAll() {
  std::map<Ticket, std::function<void()>> all;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    all.swap(waiting_);
  }
  for (auto& [ticket, giveWay] : all) giveWay();
}

std::size_t IdleGate::Waiting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiting_.size();
}

std::uint64_t IdleGate::GaveWay() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return gaveWay_;
}

}  // namespace orvane_serve
