// Selection of the HID platform a thread's transport talks to.
#include "platform/hid_platform.h"

#include <map>
#include <mutex>

#include "platform/trace.h"
#include "platform/tracing_hid_platform.h"

namespace OrvaneHID::platform {

// The backend built for the target system.
HidPlatform& BuiltInHidPlatform();

namespace {
HidPlatform* g_default = nullptr;
// A plain pointer: nothing to destroy when a thread ends.
thread_local HidPlatform* t_thread = nullptr;

HidPlatform& SelectedHidPlatform() {
  if (t_thread) return *t_thread;
  if (g_default) return *g_default;
  return BuiltInHidPlatform();
}

// The tracing layer over a platform: one per platform, never freed, since a
// layer that another wraps must outlive it. Only used while the trace is on.
HidPlatform& TracingOver(HidPlatform& inner) {
  thread_local HidPlatform* t_inner = nullptr;
  thread_local HidPlatform* t_layer = nullptr;
  if (t_inner == &inner) return *t_layer;
  static std::mutex* const lock = new std::mutex();
  static auto* const layers = new std::map<HidPlatform*, TracingHidPlatform*>();
  std::lock_guard<std::mutex> hold(*lock);
  TracingHidPlatform*& layer = (*layers)[&inner];
  if (!layer) layer = new TracingHidPlatform(inner);
  t_inner = &inner;
  t_layer = layer;
  return *layer;
}

}  // namespace

HidPlatform& CurrentHidPlatform() {
  HidPlatform& selected = SelectedHidPlatform();
  if (!trace::On()) return selected;
  try {
    return TracingOver(selected);
  } catch (...) {
    return selected;
  }
}

void SetDefaultHidPlatform(HidPlatform* p) { g_default = p; }

ScopedThreadHidPlatform::ScopedThreadHidPlatform(HidPlatform& p) : previous_(t_thread) {
  t_thread = &p;
}

ScopedThreadHidPlatform::~ScopedThreadHidPlatform() { t_thread = previous_; }

}  // namespace OrvaneHID::platform
