// Selection of the HID platform a thread's transport talks to.
#include "platform/hid_platform.h"

namespace platform {

// The backend built for the target system.
HidPlatform& BuiltInHidPlatform();

namespace {
HidPlatform* g_default = nullptr;
// A plain pointer: nothing to destroy when a thread ends.
thread_local HidPlatform* t_thread = nullptr;
}  // namespace

HidPlatform& CurrentHidPlatform() {
  if (t_thread) return *t_thread;
  if (g_default) return *g_default;
  return BuiltInHidPlatform();
}

void SetDefaultHidPlatform(HidPlatform* p) { g_default = p; }

ScopedThreadHidPlatform::ScopedThreadHidPlatform(HidPlatform& p) : previous_(t_thread) {
  t_thread = &p;
}

ScopedThreadHidPlatform::~ScopedThreadHidPlatform() { t_thread = previous_; }

}  // namespace platform
