// The HID platform services of Windows: every member forwards to the system
// function of the same name. Our records are passed to the system as they
// are, so their layout must be the system's; the asserts below check it.
#include "platform/hid_platform.h"

#include <cstddef>
#include <string>
#include <vector>

// clang-format off
#include <windows.h>
#include <setupapi.h>
#include <cfgmgr32.h>
extern "C" {
#include <hidsdi.h>
}
// clang-format on

namespace OrvaneHID::platform {
namespace {

// Equal sizes alone would not notice fields in a different order, so most records below also have
// the offset of a late field compared.
static_assert(sizeof(Guid) == sizeof(GUID), "GUID layout");
// Handles travel as integers and are cast back to pointers; with equal widths no bits are lost,
// including the all-ones invalid handle.
static_assert(sizeof(Handle) == sizeof(HANDLE), "handle size");
static_assert(sizeof(SecurityAttributes) == sizeof(SECURITY_ATTRIBUTES), "SECURITY_ATTRIBUTES");
static_assert(offsetof(SecurityAttributes, bInheritHandle) ==
                  offsetof(SECURITY_ATTRIBUTES, bInheritHandle),
              "SECURITY_ATTRIBUTES layout");
static_assert(sizeof(Overlapped) == sizeof(OVERLAPPED), "OVERLAPPED");
static_assert(offsetof(Overlapped, hEvent) == offsetof(OVERLAPPED, hEvent), "OVERLAPPED layout");
static_assert(sizeof(DeviceInterfaceData) == sizeof(SP_DEVICE_INTERFACE_DATA),
              "SP_DEVICE_INTERFACE_DATA");
static_assert(offsetof(DeviceInterfaceData, Flags) == offsetof(SP_DEVICE_INTERFACE_DATA, Flags),
              "SP_DEVICE_INTERFACE_DATA layout");
static_assert(sizeof(HidAttributes) == sizeof(HIDD_ATTRIBUTES), "HIDD_ATTRIBUTES");
static_assert(offsetof(HidAttributes, ProductID) == offsetof(HIDD_ATTRIBUTES, ProductID),
              "HIDD_ATTRIBUTES layout");
// The size of the fixed record, which the system expects in its cbSize field, not the size of the
// whole buffer with the path.
static_assert(kDetailRecordSize == sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A),
              "SP_DEVICE_INTERFACE_DETAIL_DATA_A");
// The tracing layer uses the same offset to find the path in a filled record.
static_assert(kDetailPathOffset == offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath),
              "SP_DEVICE_INTERFACE_DETAIL_DATA_A layout");
#ifndef _WIN64
// The 32-bit system's record sizes, which the transport's callers rely on.
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == 28, "32-bit SP_DEVICE_INTERFACE_DATA");
// Four bytes of cbSize and one character, packed without padding.
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) == 5, "32-bit detail record");
// A 4-byte size and three 2-byte fields make 10, padded to 12.
static_assert(sizeof(HIDD_ATTRIBUTES) == 12, "HIDD_ATTRIBUTES");
#endif

HANDLE H(Handle h) { return reinterpret_cast<HANDLE>(h); }
Handle FromHandle(HANDLE h) { return reinterpret_cast<Handle>(h); }
HDEVINFO Set(Handle h) { return reinterpret_cast<HDEVINFO>(h); }
// Drops the const for the cast only; the functions that get this pointer just read the GUID.
GUID* G(const Guid* g) { return reinterpret_cast<GUID*>(const_cast<Guid*>(g)); }
LPSECURITY_ATTRIBUTES SA(SecurityAttributes* s) {
  return reinterpret_cast<LPSECURITY_ATTRIBUTES>(s);
}
LPOVERLAPPED OV(Overlapped* o) { return reinterpret_cast<LPOVERLAPPED>(o); }
// Null stays null, so an optional count pointer reaches the system as absent.
DWORD* D(std::uint32_t* p) { return reinterpret_cast<DWORD*>(p); }
static_assert(sizeof(DWORD) == sizeof(std::uint32_t), "DWORD");

// The device instance ID of a device node; empty when the system gives none.
std::string DeviceId(DEVINST node) {
  char id[MAX_DEVICE_ID_LEN + 1] = {};
  // The length counts the terminator.
  if (::CM_Get_Device_IDA(node, id, sizeof(id), 0) != CR_SUCCESS) return std::string();
  return id;
}

// Where a device ID names one function of a composite device ("&MI_01"),
// or npos.
std::size_t FunctionMarker(const std::string& id) {
  for (std::size_t i = 0; i + 4 <= id.size(); ++i)
    if (id[i] == '&' && (id[i + 1] == 'M' || id[i + 1] == 'm') &&
        (id[i + 2] == 'I' || id[i + 2] == 'i') && id[i + 3] == '_')
      return i;
  return std::string::npos;
}

bool IsCompositeFunction(const std::string& id) { return FunctionMarker(id) != std::string::npos; }

// A function's device ID without the function ("&MI_01" up to the next '\'
// or '&'). Where the system gives no parent (Wine), the functions of one
// device differ in that part only.
std::string WithoutFunction(std::string id) {
  const std::size_t at = FunctionMarker(id);
  if (at == std::string::npos) return id;
  const std::size_t end = id.find_first_of("&\\", at + 1);
  id.erase(at, end == std::string::npos ? std::string::npos : end - at);
  return id;
}

class WindowsHidPlatform final : public HidPlatform {
 public:
  // The leading :: matters in each of these members: without it the name would find the member
  // itself, which would call itself without end.
  std::uint32_t GetLastError() override { return ::GetLastError(); }
  void SetLastError(std::uint32_t code) override { ::SetLastError(code); }

  void HidD_GetHidGuid(Guid* guid) override { ::HidD_GetHidGuid(reinterpret_cast<GUID*>(guid)); }

  Handle SetupDiGetClassDevsA(const Guid* guid, std::uint32_t flags) override {
    // The two nulls mean no enumerator filter and no parent window.
    return FromHandle(::SetupDiGetClassDevsA(G(guid), nullptr, nullptr, flags));
  }

  bool SetupDiEnumDeviceInterfaces(Handle set, const Guid* guid, std::uint32_t index,
                                   DeviceInterfaceData* data) override {
    // The null device record asks for the interfaces of all devices in the set, so index counts
    // across them. The system's BOOL turns into bool, any non-zero value being true.
    return ::SetupDiEnumDeviceInterfaces(Set(set), nullptr, G(guid), index,
                                         reinterpret_cast<PSP_DEVICE_INTERFACE_DATA>(data));
  }

  bool SetupDiGetDeviceInterfaceDetailA(Handle set, DeviceInterfaceData* data, std::uint8_t* detail,
                                        std::uint32_t detailSize,
                                        std::uint32_t* requiredSize) override {
    // A null detail with size 0 is the way to ask for the needed size. The last argument is null
    // because the device's own record is not wanted.
    return ::SetupDiGetDeviceInterfaceDetailA(
        Set(set), reinterpret_cast<PSP_DEVICE_INTERFACE_DATA>(data),
        reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(detail), detailSize, D(requiredSize),
        nullptr);
  }

  bool SetupDiDestroyDeviceInfoList(Handle set) override {
    return ::SetupDiDestroyDeviceInfoList(Set(set));
  }

  // A HID collection's parent is the device (or, on a composite device, the
  // function) that carries it; a function's parent is the composite device.
  bool GetInterfaceDeviceId(Handle set, DeviceInterfaceData* data, std::string* id) override {
    auto* iface = reinterpret_cast<PSP_DEVICE_INTERFACE_DATA>(data);
    DWORD needed = 0;
    ::SetupDiGetDeviceInterfaceDetailA(Set(set), iface, nullptr, 0, &needed, nullptr);
    if (needed < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) return false;
    std::vector<DWORD> buffer((needed + sizeof(DWORD) - 1) / sizeof(DWORD));
    auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(buffer.data());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof(device);
    if (!::SetupDiGetDeviceInterfaceDetailA(Set(set), iface, detail, needed, nullptr, &device))
      return false;
    DEVINST node = device.DevInst;
    for (DEVINST parent = 0; ::CM_Get_Parent(&parent, node, 0) == CR_SUCCESS;) {
      node = parent;
      if (!IsCompositeFunction(DeviceId(node))) break;
    }
    *id = WithoutFunction(DeviceId(node));
    if (id->empty()) {
      ::SetLastError(ERROR_NOT_FOUND);
      return false;
    }
    return true;
  }

  bool HidD_GetAttributes(Handle device, HidAttributes* attributes) override {
    return ::HidD_GetAttributes(H(device), reinterpret_cast<PHIDD_ATTRIBUTES>(attributes));
  }

  Handle CreateFileA(const char* path, std::uint32_t access, std::uint32_t share,
                     SecurityAttributes* security, std::uint32_t disposition,
                     std::uint32_t flags) override {
    // The final null is the template file, which does not apply to opening a device. A failure
    // comes back as the all-ones handle, not as 0.
    return FromHandle(
        ::CreateFileA(path, access, share, SA(security), disposition, flags, nullptr));
  }

  bool CloseHandle(Handle h) override { return ::CloseHandle(H(h)); }

  Handle CreateEventA(SecurityAttributes* security, bool manualReset, bool initialState,
                      const char* name) override {
    return FromHandle(::CreateEventA(SA(security), manualReset, initialState, name));
  }

  bool ResetEvent(Handle event) override { return ::ResetEvent(H(event)); }

  bool ReadFile(Handle file, void* buffer, std::uint32_t size, std::uint32_t* read,
                Overlapped* overlapped) override {
    // For an overlapped read, buffer and the overlapped record must stay valid until the operation
    // has finished, because the system writes to them after this call returns.
    return ::ReadFile(H(file), buffer, size, D(read), OV(overlapped));
  }

  bool WriteFile(Handle file, const void* buffer, std::uint32_t size, std::uint32_t* written,
                 Overlapped* overlapped) override {
    // The same lifetime rule holds here: the system may still be reading buffer after an
    // overlapped write returns.
    return ::WriteFile(H(file), buffer, size, D(written), OV(overlapped));
  }

  std::uint32_t WaitForSingleObject(Handle object, std::uint32_t milliseconds) override {
    // 0 tests the object without waiting, and 0xFFFFFFFF waits without limit.
    return ::WaitForSingleObject(H(object), milliseconds);
  }

  bool GetOverlappedResult(Handle file, Overlapped* overlapped, std::uint32_t* transferred,
                           bool wait) override {
    // With wait true this blocks until the operation ends, so a cancel or completion has to be
    // certain.
    return ::GetOverlappedResult(H(file), OV(overlapped), D(transferred), wait);
  }

  // Cancels only what the calling thread started on this handle. It does not wait: a cancelled
  // operation still has to complete, with error 995, before its buffer may be reused.
  bool CancelIo(Handle file) override { return ::CancelIo(H(file)); }

  std::uint32_t FormatMessageA(std::uint32_t flags, std::uint32_t code, char* buffer,
                               std::uint32_t size) override {
    // There is never an argument list to fill a message's inserts from, and
    // without this flag the system would read one (or fail with 87).
    return ::FormatMessageA(flags | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buffer, size,
                            nullptr);
  }
};

}  // namespace

// The last choice of SelectedHidPlatform, used when neither the thread nor the process has a
// platform set.
HidPlatform& BuiltInHidPlatform() {
  // Stateless, so a plain static that needs no destruction order.
  static WindowsHidPlatform system;
  return system;
}

}  // namespace OrvaneHID::platform
