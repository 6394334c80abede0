#include "platform/linux/hidraw_platform.h"

#include <fcntl.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "platform/linux/hid_report_descriptor.h"
#include "platform/linux/hidraw_sysfs.h"
#include "platform/linux/share_mode.h"
#include "platform/system_messages.h"

namespace platform {

namespace {

thread_local std::uint32_t t_lastError = 0;

constexpr std::uint32_t kInterfaceActive = 1;

std::uint32_t ErrorFromOpenErrno(int e) {
  switch (e) {
    case ENOENT:
    case ENXIO:
    case ENODEV:
      return kErrorFileNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
      return kErrorAccessDenied;
    case EBUSY:
      return kErrorSharingViolation;
    case ENOMEM:
      return kErrorNotEnoughMemory;
    default:
      return kErrorGenFailure;
  }
}

// hidraw answers EIO to a read and ENODEV to a write once its device is gone.
std::uint32_t ErrorFromIoErrno(int e) {
  switch (e) {
    case EIO:
    case ENODEV:
    case ENXIO:
    case ESHUTDOWN:
    case EPIPE:
      return kErrorDeviceNotConnected;
    case EBADF:
      return kErrorInvalidHandle;
    case EINVAL:
    case EFAULT:
      return kErrorInvalidParameter;
    case ENOMEM:
      return kErrorNotEnoughMemory;
    default:
      return kErrorGenFailure;
  }
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The device the descriptor was opened on has gone. The kernel answers this
// from the descriptor's own device, where the IDs query and sysfs answer for
// whatever device has the node's number now.
bool PollsAsGone(int fd) {
  pollfd p{fd, 0, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLERR);
}

using SteadyClock = std::chrono::steady_clock;

// A wait of timeoutMs from now (negative: no limit), for poll() calls that a
// signal or a spurious wake-up may cut short.
class Deadline {
 public:
  explicit Deadline(int timeoutMs)
      : limited_(timeoutMs >= 0),
        at_(SteadyClock::now() + std::chrono::milliseconds(limited_ ? timeoutMs : 0)) {}

  // What is left, as poll() takes it: -1 without a limit, 0 once passed.
  int LeftMs() const {
    if (!limited_) return -1;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(at_ - SteadyClock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
  }
  bool Passed() const { return limited_ && SteadyClock::now() >= at_; }

 private:
  bool limited_;
  SteadyClock::time_point at_;
};

// Waits until fd has a report (or an error) to give, for at most timeoutMs
// (negative: no limit). True when it has.
bool PollReadable(int fd, int timeoutMs) {
  const Deadline deadline(timeoutMs);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, deadline.LeftMs());
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return true;  // the read that follows reports the trouble
  }
}

}  // namespace

struct HidrawPlatform::Object {
  virtual ~Object() = default;
};

struct HidrawPlatform::Event final : Object {
  explicit Event(bool manual, bool initial) : manualReset(manual), signalled(initial) {}

  void Set() {
    std::lock_guard<std::mutex> lock(m);
    signalled = true;
    cv.notify_all();
  }
  void Reset() {
    std::lock_guard<std::mutex> lock(m);
    signalled = false;
  }
  // Takes the signal if there is one (an auto-reset event gives it up).
  bool TryTake() {
    std::lock_guard<std::mutex> lock(m);
    return TakeLocked();
  }
  bool TakeFor(std::uint32_t ms) {
    std::unique_lock<std::mutex> lock(m);
    auto ready = [this] { return signalled; };
    if (ms == kInfinite)
      cv.wait(lock, ready);
    else
      cv.wait_for(lock, std::chrono::milliseconds(ms), ready);
    return TakeLocked();
  }

  std::mutex m;
  std::condition_variable cv;
  const bool manualReset;
  bool signalled;
  std::string name;
  // The file whose pending read signals this event when it completes.
  std::weak_ptr<File> source;

 private:
  bool TakeLocked() {
    if (!signalled) return false;
    if (!manualReset) signalled = false;
    return true;
  }
};

struct HidrawPlatform::File final : Object {
  ~File() override {
    if (fd >= 0) ::close(fd);
  }

  struct Pending {
    bool active = false;
    void* buffer = nullptr;
    std::uint32_t size = 0;
    Overlapped* overlapped = nullptr;
    std::shared_ptr<Event> event;
  };

  // Ends the pending read; the caller holds m.
  void FinishLocked(std::uintptr_t status, std::uint32_t count) {
    pending.overlapped->InternalHigh = count;
    pending.overlapped->Internal = status;
    pending.active = false;
    if (pending.event) pending.event->Set();
    pending.event.reset();
  }

  // Reads one input report in the system's layout: the report ID first, or
  // 0 in front of an unnumbered report, which hidraw hands over without it.
  // A short report is handed over at the interface's input report length,
  // the rest zeros, as the system hands over every report. Returns the bytes
  // stored, or -1 with errno set. Once the device has gone nothing more is
  // read, not even what it sent before (hidraw would still hand that over):
  // the system fails every read on a removed device.
  ssize_t ReadReport(void* buffer, bool deviceGone) const {
    if (deviceGone) {
      errno = ENODEV;
      return -1;
    }
    auto* out = static_cast<std::uint8_t*>(buffer);
    const std::size_t lead = layout.input.numbered ? 0 : 1;
    const std::size_t length = layout.input.byteLength;
    ssize_t n;
    do {
      n = ::read(fd, out + lead, length - lead);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return n;
    if (lead) out[0] = 0;
    std::memset(out + lead + n, 0, length - lead - static_cast<std::size_t>(n));
    return static_cast<ssize_t>(length);
  }

  int fd = -1;
  bool overlapped = false;
  hidraw::ReportLayout layout;
  std::string node;
  hidraw::NodeFacts facts;  // what sysfs told at the open
  std::mutex m;
  Pending pending;
};

struct HidrawPlatform::DeviceSet final : Object {
  std::vector<std::string> paths;
};

HidrawPlatform::HidrawPlatform(std::string sysfsRoot, std::string devRoot)
    : sysfsRoot_(std::move(sysfsRoot)), devRoot_(std::move(devRoot)) {}

HidrawPlatform::~HidrawPlatform() = default;

std::uint32_t HidrawPlatform::GetLastError() { return t_lastError; }

void HidrawPlatform::SetLastError(std::uint32_t code) { t_lastError = code; }

bool HidrawPlatform::Fail(std::uint32_t error) {
  t_lastError = error;
  return false;
}

Handle HidrawPlatform::Insert(std::shared_ptr<Object> object) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Handle h = nextHandle_;
  nextHandle_ += 4;
  handles_.emplace(h, std::move(object));
  return h;
}

template <typename T>
std::shared_ptr<T> HidrawPlatform::Find(Handle h) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = handles_.find(h);
  return it == handles_.end() ? nullptr : std::dynamic_pointer_cast<T>(it->second);
}

std::shared_ptr<HidrawPlatform::Event> HidrawPlatform::FindEventOf(const Overlapped* overlapped) {
  if (!overlapped || overlapped->hEvent == 0) return nullptr;
  return Find<Event>(overlapped->hEvent);
}

std::size_t HidrawPlatform::OpenHandleCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return handles_.size();
}

void HidrawPlatform::HidD_GetHidGuid(Guid* guid) { *guid = kHidInterfaceClass; }

Handle HidrawPlatform::SetupDiGetClassDevsA(const Guid* guid, std::uint32_t) {
  if (!guid) {
    Fail(kErrorInvalidParameter);
    return kInvalidHandle;
  }
  auto set = std::make_shared<DeviceSet>();
  if (*guid == kHidInterfaceClass)
    for (const auto& info : hidraw::ListInterfaces(sysfsRoot_))
      set->paths.push_back(hidraw::DevicePath(info));
  return Insert(std::move(set));
}

bool HidrawPlatform::SetupDiEnumDeviceInterfaces(Handle set, const Guid* guid, std::uint32_t index,
                                                 DeviceInterfaceData* data) {
  auto s = Find<DeviceSet>(set);
  if (!s) return Fail(kErrorInvalidHandle);
  if (!data || !guid) return Fail(kErrorInvalidParameter);
  if (data->cbSize != sizeof(DeviceInterfaceData)) return Fail(kErrorInvalidUserBuffer);
  if (!(*guid == kHidInterfaceClass) || index >= s->paths.size()) return Fail(kErrorNoMoreItems);
  data->InterfaceClassGuid = kHidInterfaceClass;
  data->Flags = kInterfaceActive;
  data->Reserved = index + 1;
  return true;
}

bool HidrawPlatform::SetupDiGetDeviceInterfaceDetailA(Handle set, DeviceInterfaceData* data,
                                                      std::uint8_t* detail,
                                                      std::uint32_t detailSize,
                                                      std::uint32_t* requiredSize) {
  auto s = Find<DeviceSet>(set);
  if (!s) return Fail(kErrorInvalidHandle);
  if (!data || data->cbSize != sizeof(DeviceInterfaceData)) return Fail(kErrorInvalidUserBuffer);
  if (data->Reserved == 0 || data->Reserved > s->paths.size()) return Fail(kErrorInvalidParameter);
  const std::string& path = s->paths[data->Reserved - 1];
  const auto needed = static_cast<std::uint32_t>(kDetailPathOffset + path.size() + 1);
  if (requiredSize) *requiredSize = needed;
  if (!detail) return Fail(detailSize == 0 ? kErrorInsufficientBuffer : kErrorInvalidUserBuffer);
  std::uint32_t cbSize = 0;
  std::memcpy(&cbSize, detail, sizeof(cbSize));
  if (cbSize != kDetailRecordSize) return Fail(kErrorInvalidUserBuffer);
  if (detailSize < needed) return Fail(kErrorInsufficientBuffer);
  std::memcpy(detail + kDetailPathOffset, path.c_str(), path.size() + 1);
  return true;
}

bool HidrawPlatform::SetupDiDestroyDeviceInfoList(Handle set) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = handles_.find(set);
  if (it == handles_.end() || !std::dynamic_pointer_cast<DeviceSet>(it->second))
    return Fail(kErrorInvalidHandle);
  handles_.erase(it);
  return true;
}

bool HidrawPlatform::QueryDeviceIds(int fd, DeviceIds* ids) {
  hidraw_devinfo info{};
  if (::ioctl(fd, HIDIOCGRAWINFO, &info) != 0) return false;
  ids->vendorId = static_cast<std::uint16_t>(info.vendor);
  ids->productId = static_cast<std::uint16_t>(info.product);
  return true;
}

bool HidrawPlatform::QueryReportDescriptor(int fd, std::vector<std::uint8_t>* descriptor) {
  int size = 0;
  if (::ioctl(fd, HIDIOCGRDESCSIZE, &size) != 0) return false;
  hidraw_report_descriptor d{};
  d.size = static_cast<std::uint32_t>(size);
  if (size < 0 || d.size > sizeof(d.value) || ::ioctl(fd, HIDIOCGRDESC, &d) != 0) return false;
  descriptor->assign(d.value, d.value + d.size);
  return true;
}

bool HidrawPlatform::DeviceGone(int fd) { return PollsAsGone(fd); }

bool HidrawPlatform::StillListedAs(int fd, const hidraw::NodeFacts& facts,
                                   const std::string& path) {
  if (Lower(hidraw::DevicePath(facts.info)) != Lower(path)) return false;
  // The descriptor is on the node sysfs describes under that name.
  struct stat st {};
  if (!facts.deviceNumber.empty() &&
      (::fstat(fd, &st) != 0 || facts.deviceNumber != std::to_string(major(st.st_rdev)) + ":" +
                                                          std::to_string(minor(st.st_rdev))))
    return false;
  // The IDs and sysfs describe the device that has the node's number now;
  // while the descriptor's own device is still there, that is the one.
  DeviceIds ids;
  return QueryDeviceIds(fd, &ids) && ids.vendorId == facts.info.vendorId &&
         ids.productId == facts.info.productId && !DeviceGone(fd);
}

bool HidrawPlatform::HidD_GetAttributes(Handle device, HidAttributes* attributes) {
  auto f = Find<File>(device);
  if (!f) return Fail(kErrorInvalidHandle);
  if (!attributes) return Fail(kErrorInvalidParameter);
  DeviceIds ids;
  errno = 0;
  if (f->fd < 0) {
    // A handle without access: what sysfs told at the open, while it lists
    // the same node.
    if (!hidraw::NodeStillListed(sysfsRoot_, f->facts)) return Fail(kErrorDeviceNotConnected);
    ids.vendorId = f->facts.info.vendorId;
    ids.productId = f->facts.info.productId;
  } else {
    if (DeviceGone(f->fd)) return Fail(kErrorDeviceNotConnected);
    if (!QueryDeviceIds(f->fd, &ids)) return Fail(ErrorFromIoErrno(errno));
  }
  attributes->Size = sizeof(HidAttributes);
  attributes->VendorID = ids.vendorId;
  attributes->ProductID = ids.productId;
  attributes->VersionNumber = f->facts.info.version;
  return true;
}

Handle HidrawPlatform::CreateFileA(const char* path, std::uint32_t access, std::uint32_t share,
                                   SecurityAttributes*, std::uint32_t disposition,
                                   std::uint32_t flags) {
  if (!path || disposition != kOpenExisting) {
    Fail(kErrorInvalidParameter);
    return kInvalidHandle;
  }
  const auto node = hidraw::NodeFromDevicePath(path);
  if (!node) {
    Fail(kErrorFileNotFound);
    return kInvalidHandle;
  }
  const bool reads = access & kGenericRead;
  const bool writes = access & kGenericWrite;
  // Never inherited, whatever the security record asks: a Windows handle
  // reaches a child only when its parent opts in at process creation, while
  // here every program it starts would inherit the node and its lock.
  const int mode = (writes ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_CLOEXEC;

  auto file = std::make_shared<File>();
  file->node = *node;
  if (!reads && !writes) return OpenWithoutAccess(std::move(file), path);
  file->fd = hidraw::OpenDescriptor(devRoot_ + "/" + *node, mode);
  if (file->fd < 0) {
    Fail(ErrorFromOpenErrno(errno));
    return kInvalidHandle;
  }
  // A node number is reused by the next device the kernel sees, so a path
  // listed before an unplug may name another device now: it must still be
  // the same interface of the same device. Read after the open, so that
  // they describe the device the descriptor is on.
  auto facts = hidraw::ReadNodeFacts(sysfsRoot_, *node);
  if (!facts || !StillListedAs(file->fd, *facts, path)) {
    Fail(kErrorFileNotFound);
    return kInvalidHandle;
  }
  file->facts = std::move(*facts);
  // The layout of the device's reports decides what a read hands over; a
  // device whose descriptor cannot be read is one the system cannot use.
  std::vector<std::uint8_t> descriptor;
  std::optional<hidraw::ReportLayout> layout;
  if (QueryReportDescriptor(file->fd, &descriptor))
    layout = hidraw::ParseReportDescriptor(descriptor.data(), descriptor.size());
  if (!layout) {
    Fail(kErrorGenFailure);
    return kInvalidHandle;
  }
  file->layout = *layout;
  if (const std::uint32_t error = hidraw::TakeShare(file->fd, reads, writes, share)) {
    Fail(error);
    return kInvalidHandle;
  }
  file->overlapped = flags & kFileFlagOverlapped;
  return Insert(std::move(file));
}

// A handle that asks for neither reading nor writing only asks the device's
// attributes, which sysfs has: the node is not opened (an open of a hidraw
// node waits for the device), and, as on Windows, such a handle takes no part
// in sharing.
Handle HidrawPlatform::OpenWithoutAccess(std::shared_ptr<File> file, const char* path) {
  auto facts = hidraw::ReadNodeFacts(sysfsRoot_, file->node);
  if (!facts || Lower(hidraw::DevicePath(facts->info)) != Lower(path)) {
    Fail(kErrorFileNotFound);
    return kInvalidHandle;
  }
  if (::access((devRoot_ + "/" + file->node).c_str(), F_OK) != 0) {
    Fail(ErrorFromOpenErrno(errno));
    return kInvalidHandle;
  }
  file->facts = std::move(*facts);
  return Insert(std::move(file));
}

bool HidrawPlatform::CloseHandle(Handle h) {
  std::shared_ptr<Object> object;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = handles_.find(h);
    if (it == handles_.end()) return Fail(kErrorInvalidHandle);
    object = std::move(it->second);
    handles_.erase(it);
    if (auto event = std::dynamic_pointer_cast<Event>(object); event && !event->name.empty()) {
      auto named = namedEvents_.find(event->name);
      if (named != namedEvents_.end() && named->second.use_count() <= 1) namedEvents_.erase(named);
    }
  }
  if (auto file = std::dynamic_pointer_cast<File>(object)) {
    std::lock_guard<std::mutex> lock(file->m);
    if (file->pending.active) file->FinishLocked(kStatusCancelled, 0);
  }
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

bool HidrawPlatform::ResetEvent(Handle h) {
  auto event = Find<Event>(h);
  if (!event) return Fail(kErrorInvalidHandle);
  event->Reset();
  return true;
}

bool HidrawPlatform::CompletePendingRead(File& file, int timeoutMs) {
  const Deadline deadline(timeoutMs);
  for (;;) {
    int fd;
    {
      std::lock_guard<std::mutex> lock(file.m);
      if (!file.pending.active) return true;
      fd = file.fd;
    }
    if (!PollReadable(fd, deadline.LeftMs())) return false;
    std::lock_guard<std::mutex> lock(file.m);
    if (!file.pending.active) return true;
    const ssize_t n = file.ReadReport(file.pending.buffer, DeviceGone(file.fd));
    if (n >= 0) {
      file.FinishLocked(kStatusSuccess, static_cast<std::uint32_t>(n));
      return true;
    }
    if (errno != EAGAIN && errno != EINTR) {
      file.FinishLocked(StatusFromError(ErrorFromIoErrno(errno)), 0);
      return true;
    }
    if (deadline.Passed()) return false;
  }
}

bool HidrawPlatform::ReadFile(Handle h, void* buffer, std::uint32_t size, std::uint32_t* read,
                              Overlapped* overlapped) {
  auto file = Find<File>(h);
  if (!file) return Fail(kErrorInvalidHandle);
  if (!buffer || (file->overlapped && !overlapped)) return Fail(kErrorInvalidParameter);
  if (read) *read = 0;
  if (file->fd < 0) return Fail(kErrorAccessDenied);  // opened without access
  if (file->layout.input.byteLength == 0) return Fail(kErrorInvalidFunction);  // no input reports
  if (size < file->layout.input.byteLength) return Fail(kErrorInvalidUserBuffer);
  auto event = FindEventOf(overlapped);
  std::unique_lock<std::mutex> lock(file->m);
  if (file->pending.active) return Fail(kErrorInvalidParameter);  // one read at a time
  const ssize_t n = file->ReadReport(buffer, DeviceGone(file->fd));

  if (n < 0 && errno == EAGAIN) {
    // Nothing queued yet: the read waits in the kernel's queue.
    if (event) {
      event->Reset();
      std::lock_guard<std::mutex> eventLock(event->m);
      event->source = file;
    }
    file->pending = File::Pending{true, buffer, size, overlapped, event};
    if (overlapped) {
      overlapped->Internal = kStatusPending;
      overlapped->InternalHigh = 0;
    } else {
      // A synchronous handle waits here for the report.
      File::Pending& p = file->pending;
      Overlapped local{};
      p.overlapped = &local;
      lock.unlock();
      CompletePendingRead(*file, -1);
      if (read) *read = static_cast<std::uint32_t>(local.InternalHigh);
      return local.Internal == kStatusSuccess ? true : Fail(ErrorFromStatus(local.Internal));
    }
    return Fail(kErrorIoPending);
  }
  if (n < 0) {
    const std::uint32_t error = ErrorFromIoErrno(errno);
    if (overlapped) overlapped->Internal = StatusFromError(error);
    return Fail(error);
  }
  if (read) *read = static_cast<std::uint32_t>(n);
  if (overlapped) {
    overlapped->Internal = kStatusSuccess;
    overlapped->InternalHigh = static_cast<std::uintptr_t>(n);
  }
  if (event) event->Set();
  return true;
}

bool HidrawPlatform::WriteFile(Handle h, const void* buffer, std::uint32_t size,
                               std::uint32_t* written, Overlapped* overlapped) {
  auto file = Find<File>(h);
  if (!file) return Fail(kErrorInvalidHandle);
  if (!buffer || (file->overlapped && !overlapped)) return Fail(kErrorInvalidParameter);
  if (written) *written = 0;
  if (file->fd < 0) return Fail(kErrorAccessDenied);  // opened without access
  // One whole output report, led by its ID, or by 0 when the device does not
  // number its output reports; hidraw takes it in that same layout.
  const hidraw::ReportKind& out = file->layout.output;
  if (out.byteLength == 0) return Fail(kErrorInvalidFunction);
  const std::uint8_t lead = *static_cast<const std::uint8_t*>(buffer);
  if (size != out.byteLength || (out.numbered ? !out.ids.test(lead) : lead != 0))
    return Fail(kErrorInvalidParameter);
  auto event = FindEventOf(overlapped);
  if (event) event->Reset();
  // hidraw returns from a write once the device has taken the report.
  ssize_t n;
  do {
    n = ::write(file->fd, buffer, size);
  } while (n < 0 && errno == EINTR);
  const std::uint32_t error = n < 0 ? ErrorFromIoErrno(errno) : kErrorSuccess;
  if (overlapped) {
    overlapped->Internal = StatusFromError(error);
    overlapped->InternalHigh = n < 0 ? 0 : static_cast<std::uintptr_t>(n);
  }
  if (event) event->Set();
  if (n < 0) return Fail(error);
  if (written) *written = static_cast<std::uint32_t>(n);
  return true;
}

std::uint32_t HidrawPlatform::WaitForSingleObject(Handle object, std::uint32_t milliseconds) {
  auto event = Find<Event>(object);
  if (!event) {
    Fail(kErrorInvalidHandle);
    return kWaitFailed;
  }
  if (event->TryTake()) return kWaitObject0;
  std::shared_ptr<File> source;
  {
    std::lock_guard<std::mutex> lock(event->m);
    source = event->source.lock();
  }
  bool drives = false;
  if (source) {
    std::lock_guard<std::mutex> lock(source->m);
    drives = source->pending.active && source->pending.event == event;
  }
  if (drives) {
    const int timeout = milliseconds == kInfinite ? -1 : static_cast<int>(milliseconds);
    CompletePendingRead(*source, timeout);
    return event->TryTake() ? kWaitObject0 : kWaitTimeout;
  }
  return event->TakeFor(milliseconds) ? kWaitObject0 : kWaitTimeout;
}

bool HidrawPlatform::GetOverlappedResult(Handle h, Overlapped* overlapped,
                                         std::uint32_t* transferred, bool wait) {
  auto file = Find<File>(h);
  if (!file) return Fail(kErrorInvalidHandle);
  if (!overlapped) return Fail(kErrorInvalidParameter);
  if (overlapped->Internal == kStatusPending) {
    bool mine;
    {
      std::lock_guard<std::mutex> lock(file->m);
      mine = file->pending.active && file->pending.overlapped == overlapped;
    }
    if (!mine || !wait) return Fail(kErrorIoIncomplete);
    CompletePendingRead(*file, -1);
  }
  if (transferred) *transferred = static_cast<std::uint32_t>(overlapped->InternalHigh);
  if (overlapped->Internal == kStatusSuccess) return true;
  return Fail(ErrorFromStatus(overlapped->Internal));
}

bool HidrawPlatform::CancelIo(Handle h) {
  auto file = Find<File>(h);
  if (!file) return Fail(kErrorInvalidHandle);
  std::lock_guard<std::mutex> lock(file->m);
  // The report a cancelled read would have taken stays queued for the next.
  if (file->pending.active) file->FinishLocked(kStatusCancelled, 0);
  return true;
}

std::uint32_t HidrawPlatform::FormatMessageA(std::uint32_t flags, std::uint32_t code, char* buffer,
                                             std::uint32_t size) {
  std::uint32_t error = 0;
  const std::uint32_t n = FormatSystemMessage(flags, code, buffer, size, &error);
  if (!n) Fail(error);
  return n;
}

}  // namespace platform
