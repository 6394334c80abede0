// The hidraw platform's events: their signal, named events shared by name,
// and ResetEvent. A wait on a read's event that drives the read itself is in
// hidraw_overlapped_read.cpp; nothing here touches a file or a descriptor.
#include <chrono>

#include "platform/linux/hidraw_objects.h"

namespace OrvaneHID::platform {

void HidrawPlatform::Event::Set() {
  std::lock_guard<std::mutex> lock(m);
  signalled = true;
  if (waiters) cv.notify_all();
}

void HidrawPlatform::Event::Reset() {
  std::lock_guard<std::mutex> lock(m);
  signalled = false;
}

bool HidrawPlatform::Event::TryTake() {
  std::lock_guard<std::mutex> lock(m);
  return TakeLocked();
}

bool HidrawPlatform::Event::TakeFor(std::uint32_t ms) {
  std::unique_lock<std::mutex> lock(m);
  auto ready = [this] { return signalled; };
  ++waiters;
  if (ms == kInfinite)
    cv.wait(lock, ready);
  else
    cv.wait_for(lock, std::chrono::milliseconds(ms), ready);
  --waiters;
  return TakeLocked();
}

bool HidrawPlatform::Event::TakeLocked() {
  if (!signalled) return false;
  if (!manualReset) signalled = false;
  return true;
}

Handle HidrawPlatform::CreateEventA(SecurityAttributes*, bool manualReset, bool initialState,
                                    const char* name) {
  std::shared_ptr<Event> event;
  bool existed = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (name && *name) {
      auto& slot = namedEvents_[name];
      event = slot.lock();
      existed = event != nullptr;
      if (!event) {
        event = std::make_shared<Event>(manualReset, initialState);
        event->name = name;
        slot = event;
      }
    }
  }
  if (!event) event = std::make_shared<Event>(manualReset, initialState);
  const Handle h = Insert(event);
  SetLastError(existed ? kErrorAlreadyExists : kErrorSuccess);
  return h;
}

[[gnu::hot]] bool HidrawPlatform::ResetEvent(Handle h) {
  auto event = Find<Event>(h);
  if (!event) return Fail(kErrorInvalidHandle);
  event->Reset();
  return true;
}

}  // namespace OrvaneHID::platform
