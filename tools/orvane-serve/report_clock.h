// When the reader's last input report was read: the HID platform of the
// reader's thread, watched. A read that returns bytes at once and one whose
// overlapped result brings them both count. Real time, also when the
// reader's own waits run on a virtual clock.
#pragma once

#include <chrono>
#include <optional>

#include "platform/forwarding_hid_platform.h"

namespace orvane_serve {

namespace platform = OrvaneHID::platform;

class ReportClock final : public platform::ForwardingHidPlatform {
 public:
  using ForwardingHidPlatform::ForwardingHidPlatform;

  std::optional<std::chrono::steady_clock::time_point> LastReport() const { return last_; }

  bool ReadFile(platform::Handle file, void* buffer, std::uint32_t size, std::uint32_t* read,
                platform::Overlapped* overlapped) override {
    const bool ok = ForwardingHidPlatform::ReadFile(file, buffer, size, read, overlapped);
    if (ok && read && *read > 0) last_ = std::chrono::steady_clock::now();
    return ok;
  }
  bool GetOverlappedResult(platform::Handle file, platform::Overlapped* overlapped,
                           std::uint32_t* transferred, bool wait) override {
    const bool ok = ForwardingHidPlatform::GetOverlappedResult(file, overlapped, transferred, wait);
    if (ok && transferred && *transferred > 0) last_ = std::chrono::steady_clock::now();
    return ok;
  }

 private:
  std::optional<std::chrono::steady_clock::time_point> last_;
};

}  // namespace orvane_serve
