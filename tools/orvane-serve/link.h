// What passes between the reader's thread and the network's: the network
// side only ever posts to the inbox, the reader side only ever calls the
// outbox, and neither calls the other's objects.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tools/orvane-serve/protocol.h"

namespace orvane_serve {

// From the network to the reader: how many clients are connected, their
// answers, and the request to stop. Any thread posts; the reader's thread takes.
class ReaderInbox {
 public:
  struct Work {
    std::uint32_t clients = 0;
    std::vector<std::pair<std::uint64_t, bool>> answers;  // document, good
    // document, how many clients it was handed to
    std::vector<std::pair<std::uint64_t, std::uint32_t>> deliveries;
    bool stop = false;
  };

  // Watchers of the clients' count and of the deliveries, called on the
  // posting thread as they are posted; set before any thread posts.
  void Watch(std::function<void(std::uint32_t)> clients,
             std::function<void(std::uint64_t, std::uint32_t)> delivered) {
    watchClients_ = std::move(clients);
    watchDelivered_ = std::move(delivered);
  }

  void SetClients(std::uint32_t clients) {
    if (watchClients_) watchClients_(clients);
    Post([&] { work_.clients = clients; });
  }
  void PostAnswer(std::uint64_t document, bool good) {
    Post([&] { work_.answers.emplace_back(document, good); });
  }
  void PostDelivered(std::uint64_t document, std::uint32_t clients) {
    if (watchDelivered_) watchDelivered_(document, clients);
    Post([&] { work_.deliveries.emplace_back(document, clients); });
  }
  void RequestStop() {
    Post([&] { work_.stop = true; });
  }

  bool HasWork() const { return pending_.load(std::memory_order_acquire); }

  // The state so far; the answers and deliveries are handed over once.
  Work Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    Work taken = work_;
    work_.answers.clear();
    work_.deliveries.clear();
    pending_.store(false, std::memory_order_release);
    return taken;
  }

  // Waits, in real time, until something is posted or `ms` have passed.
  void WaitFor(std::uint32_t ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait_for(lock, std::chrono::milliseconds(ms),
                    [this] { return pending_.load(std::memory_order_acquire); });
  }

 private:
  template <typename Change>
  void Post(const Change& change) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      change();
      pending_.store(true, std::memory_order_release);
    }
    ready_.notify_one();
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  Work work_;
  std::atomic<bool> pending_{false};
  std::function<void(std::uint32_t)> watchClients_;
  std::function<void(std::uint64_t, std::uint32_t)> watchDelivered_;
};

// From the reader to the network: ready-made messages. Called on the
// reader's thread; an implementation hands them over to its own thread.
class ReaderOutbox {
 public:
  virtual ~ReaderOutbox() = default;
  virtual void Status(ReaderStatus status) = 0;
  // Why the reader cannot be opened; before the Status it explains.
  virtual void WhyAbsent(std::string reason) = 0;
  // `awaitingAnswer`: clients may answer it until Answered(number). The
  // network side reports to the inbox how many clients it went to.
  virtual void Document(std::uint64_t number, std::string message, bool awaitingAnswer) = 0;
  virtual void Answered(std::uint64_t number, std::string message) = 0;
};

}  // namespace orvane_serve
