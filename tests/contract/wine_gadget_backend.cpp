// The contract on the Windows backend (the system's own calls, here Wine's)
// against the gadget reader of the VM stage, through Wine's HID stack. The
// device side is orvane_gadget_control.dll (vm/wine/gadget_control.cpp),
// named by ORVANE_GADGET_CONTROL_DLL. Wine in the guest notices an unplugged
// reader but not its return (no udevd), so the steps that unplug are left to
// the other backends; the guest runs this program once per layout, each in a
// Wine session of its own.
#include <windows.h>
// clang-format off
#include <setupapi.h>
// clang-format on

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "tests/contract/contract.h"
#include "wire/reader_identity.h"

using namespace OrvaneHID;

namespace contract {
namespace {

using ControlFn = int (*)(const char*, const char*);

// The device path of the reader's interface ("&mi_00#"), or "".
std::string InterfacePath(int number) {
  char marker[40];
  std::snprintf(marker, sizeof(marker), "vid_%04x&pid_0120&mi_%02d#", OrvaneHID::kReaderVendorId,
                number);
  const GUID hid = {0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};
  HDEVINFO set =
      SetupDiGetClassDevsA(&hid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) return std::string();
  std::string found;
  SP_DEVICE_INTERFACE_DATA iface = {};
  iface.cbSize = sizeof(iface);
  for (DWORD i = 0; found.empty() && SetupDiEnumDeviceInterfaces(set, nullptr, &hid, i, &iface);
       ++i) {
    DWORD needed = 0;
    SetupDiGetDeviceInterfaceDetailA(set, &iface, nullptr, 0, &needed, nullptr);
    std::string buffer(needed + 1, '\0');
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(&buffer[0]);
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    if (!SetupDiGetDeviceInterfaceDetailA(set, &iface, detail, needed, nullptr, nullptr)) continue;
    std::string lower = detail->DevicePath;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find(marker) != std::string::npos) found = detail->DevicePath;
  }
  SetupDiDestroyDeviceInfoList(set);
  return found;
}

class WineGadgetBackend final : public Backend {
 public:
  WineGadgetBackend() {
    const char* dll = std::getenv("ORVANE_GADGET_CONTROL_DLL");
    module_ = dll && *dll ? LoadLibraryA(dll) : nullptr;
    if (module_)
      control_ = reinterpret_cast<ControlFn>(
          reinterpret_cast<void*>(GetProcAddress(module_, "OrvaneSimControl")));
  }
  ~WineGadgetBackend() override {
    if (module_) FreeLibrary(module_);
  }

  const char* Name() const override { return "the Windows backend under Wine on the gadget"; }
  // Seen on Wine 8.0 in the guest.
  const char* Departs(Departure d) const override {
    switch (d) {
      case Departure::kShareModes:
        return "Wine does not enforce share modes on HID devices";
      case Departure::kWrittenCount:
        return "Wine reports 7 bytes written for an 8-byte output report";
      case Departure::kWriteWithoutOutputReport:
        return "Wine refuses a write to an input-only interface with 87, not 1";
    }
    return nullptr;
  }
  platform::HidPlatform& Platform() override { return platform::CurrentHidPlatform(); }
  bool Present(sim::InputReports reports) override {
    if (!control_) return false;
    const bool numbered = control_("numbered", nullptr) == 1;
    if (numbered != (reports == sim::InputReports::kNumbered) || control_("attach", nullptr) != 1)
      return false;
    return true;
  }
  std::string ReadPath() override { return InterfacePath(0); }
  std::string WritePath() override { return InterfacePath(1); }
  void Send(const Bytes& hostReport) override {
    const ULONGLONG since = GetTickCount64() - openedAt_;
    if (since < kOpenSettleMs) Sleep(static_cast<DWORD>(kOpenSettleMs - since));
    control_("send", Hex(hostReport).c_str());
  }
  void Opened() override { openedAt_ = GetTickCount64(); }
  bool Unplug() override { return false; }
  bool Replug() override { return false; }
  bool CanUseProcesses() const override { return false; }
  bool OpensInAnotherProcess(std::uint32_t, std::uint32_t) override { return false; }
  std::uint32_t WaitMs() const override { return 5000; }

 private:
  // Wine's open returns before the driver's create has completed, so a
  // report that arrives at once can come before the new handle's queue
  // exists and reach no one; Windows returns from the open after the create.
  // Seen in the guest: a report sent right after an open, after an earlier
  // client, was lost in 4 of 5 runs; 300 ms after the open, in none of 6.
  static constexpr ULONGLONG kOpenSettleMs = 300;

  HMODULE module_ = nullptr;
  ControlFn control_ = nullptr;
  ULONGLONG openedAt_ = 0;
};

}  // namespace

std::unique_ptr<Backend> MakeBackend() { return std::make_unique<WineGadgetBackend>(); }

}  // namespace contract
