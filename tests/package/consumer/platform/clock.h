// The application's own platform layer. Its folder and namespace have the
// names of the library's own, which a client never sees: the library's
// headers are all under OrvaneHID/ and in namespace OrvaneHID.
#pragma once

#include <chrono>

namespace platform {

// How long the application has run, for its own messages.
class Clock {
 public:
  long ElapsedMs() const {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - start_)
                                 .count());
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace platform
