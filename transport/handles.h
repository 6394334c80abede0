// The transport's hold on the platform and its handles: the platform it
// calls, what counts as an open handle, an owner for a handle of one pass or
// one write, and the closing of the handles a search left. Internal to the
// transport; it holds no read and no record (overlapped_read.h,
// thread_records.h).
#pragma once

#include <utility>

#include "platform/hid_platform.h"
#include "transport/modHidAPIs.h"

namespace OrvaneHID::modHidAPIs::detail {

inline platform::HidPlatform& Platform() { return platform::CurrentHidPlatform(); }

inline bool IsOpen(platform::Handle h) { return h != 0 && h != platform::kInvalidHandle; }

inline void CloseIfSet(platform::HidPlatform& p, platform::Handle h) {
  if (IsOpen(h)) p.CloseHandle(h);
}

// Owns a handle for one pass or one write; the release function is the
// platform call that matches how the handle was obtained.
class ScopedHandle {
 public:
  using Handle = platform::Handle;
  using HidPlatform = platform::HidPlatform;
  using Release = bool (HidPlatform::*)(Handle);
  ScopedHandle(HidPlatform& p, Handle h, Release release = &HidPlatform::CloseHandle)
      : p_(p), h_(h), release_(release) {}
  ~ScopedHandle() {
    if (IsOpen(h_)) (p_.*release_)(h_);
  }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  Handle get() const { return h_; }

 private:
  HidPlatform& p_;
  Handle h_;
  Release release_;
};

// Closes the handles a search left that no open adopted.
inline void CloseFound(platform::HidPlatform& p, TransportState& s) {
  CloseIfSet(p, std::exchange(s.mhFoundReadHandle, 0));
  CloseIfSet(p, std::exchange(s.mhFoundWriteHandle, 0));
  s.mstrFoundReadPath.clear();
  s.mstrFoundWritePath.clear();
}

}  // namespace OrvaneHID::modHidAPIs::detail
