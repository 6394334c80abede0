// The connection that a thread's reader objects share: the thread's
// transport state (modHidAPIs) and its poll timer (modTimer).
//
// Both modules keep their state per thread, since their procedures take no
// arguments. Who owns that state is said here: every reader object holds a
// reference to its thread's connection from its construction to its
// destruction, and when the last reference of the thread goes, the timer is
// killed, its target dropped, the interfaces closed and the transport state
// discarded. The next reader object of the thread starts from zero again.
#pragma once

#include <cstdint>

namespace orvane {

class ThreadConnection {
 public:
  // One reference to the calling thread's connection; move-only. It must be
  // released on the thread that took it.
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
  ThreadConnection() = default;
  ~ThreadConnection() = default;

  std::uint32_t refs_ = 0;
};

}  // namespace orvane
