// The hidraw platform's handle table: handing out, resolving and closing
// handles, and the per-thread last error. What a handle names is in
// hidraw_objects.h; no file, event or device-set logic lives here beyond
// ending a closed file's pending read.
#include <array>
#include <atomic>
#include <utility>

#include "platform/linux/hidraw_objects.h"
#include "platform/system_messages.h"

namespace OrvaneHID::platform {

namespace {

thread_local std::uint32_t t_lastError = 0;

// Handles this thread has resolved, valid while no handle of any platform
// has been closed since (handle values are not reused while a platform
// lives). The calls of one read resolve the same few handles again and
// again; a look here takes no lock. The objects are held weakly, so a handle
// closed on another thread still ends its object.
struct ResolvedHandle {
  const void* owner = nullptr;
  Handle handle = 0;
  int kind = -1;
  std::weak_ptr<void> object;
};
struct HandleCache {
  std::uint64_t epoch = 0;
  std::array<ResolvedHandle, 4> slots;
  std::size_t next = 0;
};
thread_local HandleCache t_resolved;
std::atomic<std::uint64_t> g_closeEpoch{1};

}  // namespace

HidrawPlatform::HidrawPlatform(std::string sysfsRoot, std::string devRoot)
    : sysfsRoot_(std::move(sysfsRoot)), devRoot_(std::move(devRoot)) {}

// Another platform may be built where this one was, handing out the same
// handle values.
HidrawPlatform::~HidrawPlatform() { g_closeEpoch.fetch_add(1); }

std::uint32_t HidrawPlatform::GetLastError() { return t_lastError; }

void HidrawPlatform::SetLastError(std::uint32_t code) { t_lastError = code; }

bool HidrawPlatform::Fail(std::uint32_t error) {
  t_lastError = error;
  return false;
}

std::uint32_t HidrawPlatform::FormatMessageA(std::uint32_t flags, std::uint32_t code, char* buffer,
                                             std::uint32_t size) {
  std::uint32_t error = 0;
  const std::uint32_t n = FormatSystemMessage(flags, code, buffer, size, &error);
  if (!n) Fail(error);
  return n;
}

Handle HidrawPlatform::Insert(std::shared_ptr<Object> object) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Handle h = nextHandle_;
  nextHandle_ += 4;
  handles_.emplace(h, std::move(object));
  return h;
}

// The calls on a report's road are marked hot, which keeps them together on
// few code pages (bench/RESULTS.md says why that counts).
[[gnu::hot]] std::shared_ptr<HidrawPlatform::Object> HidrawPlatform::Resolve(Handle h) {
  HandleCache& cache = t_resolved;
  if (cache.epoch == g_closeEpoch.load(std::memory_order_acquire)) {
    for (const ResolvedHandle& slot : cache.slots)
      if (slot.owner == this && slot.handle == h)
        if (auto object = slot.object.lock()) return std::static_pointer_cast<Object>(object);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = handles_.find(h);
  if (it == handles_.end()) return nullptr;
  // Closes move the epoch under the same lock, so what is stored now holds.
  const std::uint64_t epoch = g_closeEpoch.load(std::memory_order_relaxed);
  if (cache.epoch != epoch) {
    cache = HandleCache{};
    cache.epoch = epoch;
  }
  ResolvedHandle& slot = cache.slots[cache.next++ % cache.slots.size()];
  slot.owner = this;
  slot.handle = h;
  slot.kind = static_cast<int>(it->second->kind);
  slot.object = it->second;
  return it->second;
}

[[gnu::hot]] bool HidrawPlatform::CachedKind(Handle h, int* kind) {
  const HandleCache& cache = t_resolved;
  if (cache.epoch != g_closeEpoch.load(std::memory_order_acquire)) return false;
  for (const ResolvedHandle& slot : cache.slots)
    if (slot.owner == this && slot.handle == h) {
      *kind = slot.kind;
      return true;
    }
  return false;
}

std::shared_ptr<HidrawPlatform::Event> HidrawPlatform::FindEventOf(const Overlapped* overlapped) {
  if (!overlapped || overlapped->hEvent == 0) return nullptr;
  return Find<Event>(overlapped->hEvent);
}

std::size_t HidrawPlatform::OpenHandleCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return handles_.size();
}

bool HidrawPlatform::CloseHandle(Handle h) {
  std::shared_ptr<Object> object;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = handles_.find(h);
    if (it == handles_.end()) return Fail(kErrorInvalidHandle);
    object = std::move(it->second);
    handles_.erase(it);
    g_closeEpoch.fetch_add(1, std::memory_order_release);
    if (object->kind == Object::Kind::kEvent) {
      const std::string& name = static_cast<Event&>(*object).name;
      auto named = name.empty() ? namedEvents_.end() : namedEvents_.find(name);
      if (named != namedEvents_.end() && named->second.use_count() <= 1) namedEvents_.erase(named);
    }
  }
  if (object->kind == Object::Kind::kFile) {
    auto& file = static_cast<File&>(*object);
    std::lock_guard<std::mutex> lock(file.m);
    if (file.pending.active) file.FinishLocked(kStatusCancelled, 0, false);
  }
  return true;
}

// A device set's close: the same table, only for handles of that kind.
bool HidrawPlatform::SetupDiDestroyDeviceInfoList(Handle set) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = handles_.find(set);
  if (it == handles_.end() || it->second->kind != Object::Kind::kDeviceSet)
    return Fail(kErrorInvalidHandle);
  handles_.erase(it);
  g_closeEpoch.fetch_add(1, std::memory_order_release);
  return true;
}

}  // namespace OrvaneHID::platform
