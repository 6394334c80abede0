// The connection that a thread's reader objects share: the thread's
// transport (modHidAPIs) and its poll timer (modTimer).
//
// Both modules keep their state per thread, since their procedures take no
// arguments; the connection is what holds that state. Its lifetime:
// - it is created with the thread's first reader object, taking over any
//   transport or timer state the thread already had;
// - every reader object holds a reference to it from its construction to its
//   destruction, and the poll timer keeps an open object (and so the
//   connection) alive while polling is armed;
// - it ends when the last reference of the thread goes: the timer is killed
//   first, so no tick comes after, and its target dropped; then the
//   interfaces are closed and the read event with them. A read outstanding at
//   that moment is cancelled and waited for briefly; one not seen to complete
//   keeps its record and buffer for the life of the process, since the system
//   may still write into them.
// The next reader object of the thread starts a new connection from zero.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace OrvaneHID {

class ThreadConnection {
 public:
  // One reference to the calling thread's connection; move-only. It must be
  // released on the thread that took it: released on another, the last one
  // leaves the connection to its thread rather than free what that thread
  // still points at.
  class Ref {
   public:
    Ref();
    ~Ref();
    Ref(Ref&& o) noexcept : c_(o.c_) { o.c_ = nullptr; }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref& operator=(Ref&&) = delete;

   private:
    ThreadConnection* c_;
  };

  // References the calling thread's connection holds now (0: none exists).
  static std::uint32_t CurrentReferences();

 private:
  // The thread's transport and poll timer, defined where they are made, so
  // that a client's include of the reader does not take in the modules.
  struct Held;

  ThreadConnection();
  ~ThreadConnection();

  std::unique_ptr<Held> held_;
  std::atomic<std::uint32_t> refs_{0};
};

}  // namespace OrvaneHID
