// The seam between the HID transport and the operating system.
//
// The transport speaks to the platform only through HidPlatform. Every
// operation keeps its Windows meaning (handles, the thread's last-error value,
// wait results, overlapped reads, manual-reset events) so that the Windows
// backend forwards each call to the system function of the same name and stays
// thin, while the Linux backends (the simulated reader, hidraw) reproduce that
// meaning. The records below have the layout of the Windows structures they
// stand for; the Windows backend checks that with static_asserts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace OrvaneHID::platform {

// A platform handle. 0 means "not open"; kInvalidHandle is what a failed open
// returns.
using Handle = std::intptr_t;
constexpr Handle kInvalidHandle = -1;

// System error codes and wait results the transport relies on.
enum : std::uint32_t {
  kErrorSuccess = 0,
  kErrorInvalidFunction = 1,
  kErrorFileNotFound = 2,
  kErrorTooManyOpenFiles = 4,
  kErrorAccessDenied = 5,
  kErrorInvalidHandle = 6,
  kErrorNotEnoughMemory = 8,
  kErrorGenFailure = 31,
  kErrorSharingViolation = 32,
  kErrorInvalidParameter = 87,
  kErrorInsufficientBuffer = 122,
  kErrorAlreadyExists = 183,
  kErrorNoMoreItems = 259,
  kErrorOperationAborted = 995,
  kErrorIoIncomplete = 996,
  kErrorIoPending = 997,
  kErrorInvalidUserBuffer = 1784,
  kErrorDeviceNotConnected = 1167,
  kErrorNoSystemResources = 1450,
};

enum : std::uint32_t {
  kWaitObject0 = 0,
  kWaitTimeout = 258,
  kWaitFailed = 0xFFFFFFFFu,
  kInfinite = 0xFFFFFFFFu,
};

// CreateFile arguments.
enum : std::uint32_t {
  kGenericRead = 0x80000000u,
  kGenericWrite = 0x40000000u,
  kFileShareRead = 1,
  kFileShareWrite = 2,
  kOpenExisting = 3,
  kFileAttributeSystem = 4,
  kFileFlagOverlapped = 0x40000000u,
};

// SetupDiGetClassDevs flags: only present devices, listed by interface.
enum : std::uint32_t {
  kDigcfPresent = 0x02,
  kDigcfDeviceInterface = 0x10,
};

// FormatMessage source flag.
constexpr std::uint32_t kFormatMessageFromSystem = 0x1000;

struct Guid {
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];
};

inline bool operator==(const Guid& a, const Guid& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i)
    if (a.Data4[i] != b.Data4[i]) return false;
  return true;
}

// The HID device interface class (what HidD_GetHidGuid gives), and its text
// as it ends a device interface path.
constexpr Guid kHidInterfaceClass{
    0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};
constexpr char kHidInterfaceClassText[] = "{4d1e55b2-f16f-11cf-88cb-001111000030}";

// Completion states kept in Overlapped::Internal, as the system keeps them.
enum : std::uintptr_t {
  kStatusSuccess = 0,
  kStatusPending = 0x103,
  kStatusUnsuccessful = 0xC0000001,
  kStatusDeviceNotConnected = 0xC000009D,
  kStatusCancelled = 0xC0000120,
};

// The completion state of an operation that ended with `error`.
constexpr std::uintptr_t StatusFromError(std::uint32_t error) {
  switch (error) {
    case kErrorSuccess:
      return kStatusSuccess;
    case kErrorDeviceNotConnected:
      return kStatusDeviceNotConnected;
    case kErrorOperationAborted:
      return kStatusCancelled;
    default:
      return kStatusUnsuccessful;
  }
}

// The error GetOverlappedResult reports for a completion state.
constexpr std::uint32_t ErrorFromStatus(std::uintptr_t status) {
  switch (status) {
    case kStatusSuccess:
      return kErrorSuccess;
    case kStatusDeviceNotConnected:
      return kErrorDeviceNotConnected;
    case kStatusCancelled:
      return kErrorOperationAborted;
    case kStatusPending:
      return kErrorIoIncomplete;
    default:
      return kErrorGenFailure;
  }
}

// SECURITY_ATTRIBUTES.
struct SecurityAttributes {
  std::uint32_t nLength;
  void* lpSecurityDescriptor;
  std::int32_t bInheritHandle;
};

// OVERLAPPED.
struct Overlapped {
  std::uintptr_t Internal;
  std::uintptr_t InternalHigh;
  std::uint32_t Offset;
  std::uint32_t OffsetHigh;
  Handle hEvent;
};

// SP_DEVICE_INTERFACE_DATA.
struct DeviceInterfaceData {
  std::uint32_t cbSize;
  Guid InterfaceClassGuid;
  std::uint32_t Flags;
  std::uintptr_t Reserved;
};

// HIDD_ATTRIBUTES.
struct HidAttributes {
  std::uint32_t Size;
  std::uint16_t VendorID;
  std::uint16_t ProductID;
  std::uint16_t VersionNumber;
};

// The size field of SP_DEVICE_INTERFACE_DETAIL_DATA_A: the fixed part of the
// record (a 32-bit size and the first path character), padded as the platform
// pads it: 5 on 32-bit Windows, 8 on 64-bit.
constexpr std::uint32_t kDetailRecordSize = sizeof(void*) == 8 ? 8 : 5;
// Offset of the path inside the detail record.
constexpr std::size_t kDetailPathOffset = 4;

// The HID platform services. Each member has the meaning of the Windows
// function of the same name; "last error" is the calling thread's own value,
// as GetLastError reports it right after the call.
class HidPlatform {
 public:
  virtual ~HidPlatform() = default;

  virtual std::uint32_t GetLastError() = 0;
  virtual void SetLastError(std::uint32_t code) = 0;

  // Device installation (SetupAPI) and HID class services.
  virtual void HidD_GetHidGuid(Guid* guid) = 0;
  virtual Handle SetupDiGetClassDevsA(const Guid* guid, std::uint32_t flags) = 0;
  virtual bool SetupDiEnumDeviceInterfaces(Handle set, const Guid* guid, std::uint32_t index,
                                           DeviceInterfaceData* data) = 0;
  virtual bool SetupDiGetDeviceInterfaceDetailA(Handle set, DeviceInterfaceData* data,
                                                std::uint8_t* detail, std::uint32_t detailSize,
                                                std::uint32_t* requiredSize) = 0;
  virtual bool SetupDiDestroyDeviceInfoList(Handle set) = 0;
  virtual bool HidD_GetAttributes(Handle device, HidAttributes* attributes) = 0;
  // The one member with no system function of its name: the identity of the
  // device a listed interface belongs to, the same text for every interface of
  // one USB device (both interfaces of a composite device) and another for
  // each other device. On Windows it is the device instance ID of the
  // interface's nearest ancestor that is not one function of a composite
  // device (SetupDiGetDeviceInterfaceDetailA's device record, CM_Get_Parent,
  // CM_Get_Device_ID). False, with the last error, when it cannot be told.
  virtual bool GetInterfaceDeviceId(Handle set, DeviceInterfaceData* data, std::string* id) = 0;

  // Files and events. Paths and names are narrow text in the system code page.
  virtual Handle CreateFileA(const char* path, std::uint32_t access, std::uint32_t share,
                             SecurityAttributes* security, std::uint32_t disposition,
                             std::uint32_t flags) = 0;
  virtual bool CloseHandle(Handle h) = 0;
  virtual Handle CreateEventA(SecurityAttributes* security, bool manualReset, bool initialState,
                              const char* name) = 0;
  virtual bool ResetEvent(Handle event) = 0;
  virtual bool ReadFile(Handle file, void* buffer, std::uint32_t size, std::uint32_t* read,
                        Overlapped* overlapped) = 0;
  virtual bool WriteFile(Handle file, const void* buffer, std::uint32_t size,
                         std::uint32_t* written, Overlapped* overlapped) = 0;
  virtual std::uint32_t WaitForSingleObject(Handle object, std::uint32_t milliseconds) = 0;
  virtual bool GetOverlappedResult(Handle file, Overlapped* overlapped, std::uint32_t* transferred,
                                   bool wait) = 0;
  virtual bool CancelIo(Handle file) = 0;

  // FormatMessageA from the system table with language 0; inserts in a
  // message ("%1") are left as they are, since no arguments are passed.
  // Returns the number of characters stored (0 on failure).
  virtual std::uint32_t FormatMessageA(std::uint32_t flags, std::uint32_t code, char* buffer,
                                       std::uint32_t size) = 0;
};

// The platform the calling thread's transport uses: the thread's own when one
// was installed with ScopedThreadHidPlatform, otherwise the process default.
HidPlatform& CurrentHidPlatform();
// Replaces the process default; nullptr restores the built-in one.
void SetDefaultHidPlatform(HidPlatform* p);

// Installs a platform for the calling thread for the lifetime of the object.
class ScopedThreadHidPlatform {
 public:
  explicit ScopedThreadHidPlatform(HidPlatform& p);
  ~ScopedThreadHidPlatform();
  ScopedThreadHidPlatform(const ScopedThreadHidPlatform&) = delete;
  ScopedThreadHidPlatform& operator=(const ScopedThreadHidPlatform&) = delete;

 private:
  HidPlatform* previous_;
};

// The system's narrow (ANSI) code page. A byte becomes one wide character; a
// wide character becomes one byte when the code page has it as a single byte.
wchar_t AnsiByteToWide(std::uint8_t byte);
bool WideToAnsiByte(wchar_t ch, std::uint8_t* byte);
std::string WideToAnsi(const std::wstring& text);
std::wstring AnsiToWide(const std::string& text);

}  // namespace OrvaneHID::platform
