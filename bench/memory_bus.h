// An in-memory HID bus for the micro-benchmarks.
//
// It lists any number of HID interfaces (the reader's two last, so that a
// search walks the whole list) and plays input reports that complete at once,
// so that a benchmark times the transport's own work and never a wait. It
// models nothing of the reader beyond that; the real-time harness uses the
// simulated reader instead.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/hid_platform.h"
#include "transport/modHidAPIs.h"

namespace bench {

namespace platform = OrvaneHID::platform;
namespace modHidAPIs = OrvaneHID::modHidAPIs;

class MemoryBus final : public platform::HidPlatform {
 public:
  static constexpr platform::Handle kDeviceSet = 0x10;
  static constexpr platform::Handle kEvent = 0x20;
  static constexpr platform::Handle kFirstFile = 0x1000;

  // Lists `others` unrelated interfaces, then the reader's interfaces 0 and 1.
  explicit MemoryBus(int others = 0) {
    for (int i = 0; i < others; ++i)
      Add("\\\\?\\hid#vid_1209&pid_" + std::to_string(1000 + i) + "#7&1&0&" + std::to_string(i) +
              "#" + platform::kHidInterfaceClassText,
          0x1209, static_cast<std::uint16_t>(1000 + i));
    const std::string reader = "\\\\?\\hid#vid_f0e1&pid_0120";
    const std::string guid = std::string("#") + platform::kHidInterfaceClassText;
    Add(reader + "&mi_00#8&2a&0&0000" + guid, OrvaneHID::kReaderVendorId,
        OrvaneHID::kReaderProductId);
    Add(reader + "&mi_01#8&2b&0&0000" + guid, OrvaneHID::kReaderVendorId,
        OrvaneHID::kReaderProductId);
  }

  // The reports that the next reads deliver, one per read, at once; after the
  // last one a read delivers nothing (and the call ends). Rewound by Replay.
  std::vector<std::vector<std::uint8_t>> reports;
  void Replay() { next_ = 0; }
  std::uint64_t writes = 0;

  std::uint32_t GetLastError() override { return error_; }
  void SetLastError(std::uint32_t code) override { error_ = code; }

  void HidD_GetHidGuid(platform::Guid* guid) override { *guid = platform::kHidInterfaceClass; }
  platform::Handle SetupDiGetClassDevsA(const platform::Guid*, std::uint32_t) override {
    return kDeviceSet;
  }
  bool SetupDiEnumDeviceInterfaces(platform::Handle, const platform::Guid*, std::uint32_t index,
                                   platform::DeviceInterfaceData* data) override {
    if (index >= devices_.size()) return Fail(platform::kErrorNoMoreItems);
    data->Reserved = index;
    return true;
  }
  bool SetupDiGetDeviceInterfaceDetailA(platform::Handle, platform::DeviceInterfaceData* data,
                                        std::uint8_t* detail, std::uint32_t detailSize,
                                        std::uint32_t* requiredSize) override {
    const std::string& path = devices_[data->Reserved].path;
    const auto needed = static_cast<std::uint32_t>(platform::kDetailPathOffset + path.size() + 1);
    if (requiredSize) *requiredSize = needed;
    if (!detail || detailSize < needed) return Fail(platform::kErrorInsufficientBuffer);
    std::memcpy(detail + platform::kDetailPathOffset, path.c_str(), path.size() + 1);
    return true;
  }
  bool SetupDiDestroyDeviceInfoList(platform::Handle) override { return true; }
  // The reader's two interfaces are one device; every other is one of its own.
  bool GetInterfaceDeviceId(platform::Handle, platform::DeviceInterfaceData* data,
                            std::string* id) override {
    const Device& d = devices_[data->Reserved];
    *id = d.vendor == OrvaneHID::kReaderVendorId ? "reader" : d.path;
    return true;
  }
  bool HidD_GetAttributes(platform::Handle device, platform::HidAttributes* a) override {
    const std::size_t i = static_cast<std::size_t>(device - kFirstFile);
    if (device < kFirstFile || i >= devices_.size()) return Fail(platform::kErrorInvalidHandle);
    a->VendorID = devices_[i].vendor;
    a->ProductID = devices_[i].product;
    return true;
  }

  platform::Handle CreateFileA(const char* path, std::uint32_t, std::uint32_t,
                               platform::SecurityAttributes*, std::uint32_t,
                               std::uint32_t) override {
    const auto it = byPath_.find(path);
    if (it == byPath_.end()) {
      error_ = platform::kErrorFileNotFound;
      return platform::kInvalidHandle;
    }
    return kFirstFile + static_cast<platform::Handle>(it->second);
  }
  bool CloseHandle(platform::Handle) override { return true; }
  platform::Handle CreateEventA(platform::SecurityAttributes*, bool, bool, const char*) override {
    return kEvent;
  }
  bool ResetEvent(platform::Handle) override { return true; }
  bool ReadFile(platform::Handle, void* buffer, std::uint32_t size, std::uint32_t* read,
                platform::Overlapped*) override {
    *read = 0;
    if (next_ >= reports.size()) return true;  // completed at once with nothing
    const std::vector<std::uint8_t>& r = reports[next_++];
    *read = static_cast<std::uint32_t>(r.size() < size ? r.size() : size);
    std::memcpy(buffer, r.data(), *read);
    return true;
  }
  bool WriteFile(platform::Handle, const void*, std::uint32_t, std::uint32_t* written,
                 platform::Overlapped*) override {
    ++writes;
    *written = 8;
    return true;
  }
  std::uint32_t WaitForSingleObject(platform::Handle, std::uint32_t) override {
    return platform::kWaitObject0;
  }
  bool GetOverlappedResult(platform::Handle, platform::Overlapped*, std::uint32_t* n,
                           bool) override {
    *n = 8;
    return true;
  }
  bool CancelIo(platform::Handle) override { return true; }
  std::uint32_t FormatMessageA(std::uint32_t, std::uint32_t, char*, std::uint32_t) override {
    return 0;
  }

 private:
  struct Device {
    std::string path;
    std::uint16_t vendor;
    std::uint16_t product;
  };
  void Add(const std::string& path, std::uint16_t vendor, std::uint16_t product) {
    byPath_.emplace(path, devices_.size());
    devices_.push_back(Device{path, vendor, product});
  }
  bool Fail(std::uint32_t error) {
    error_ = error;
    return false;
  }

  std::vector<Device> devices_;
  std::unordered_map<std::string, std::size_t> byPath_;
  std::size_t next_ = 0;
  std::uint32_t error_ = 0;
};

// Splits a document's bytes into input reports as the reader sends them: up
// to seven blocks of up to seven text bytes per 64-byte report, the first
// block's count byte carrying the ready bit.
inline std::vector<std::vector<std::uint8_t>> ToReports(const std::string& bytes) {
  std::vector<std::vector<std::uint8_t>> out;
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::vector<std::uint8_t> report(modHidAPIs::kInputReportSize, 0);
    for (std::size_t block = 0; block < 7 && at < bytes.size(); ++block) {
      const std::size_t n = bytes.size() - at < 7 ? bytes.size() - at : 7;
      report[block * 9 + 1] = static_cast<std::uint8_t>(n | (block == 0 ? 0x80 : 0));
      std::memcpy(&report[block * 9 + 2], bytes.data() + at, n);
      at += n;
    }
    out.push_back(std::move(report));
  }
  return out;
}

// A framed document of `lines` lines of 44 characters, each ended by CR (so
// the decoder inserts LF after each).
inline std::string FramedDocument(int lines) {
  std::string s = "\x1c\x02";
  for (int l = 0; l < lines; ++l) {
    for (int c = 0; c < 44; ++c) s.push_back(static_cast<char>('A' + (l * 44 + c) % 26));
    s.push_back('\r');
  }
  s += "\x03\x1d";
  return s;
}

}  // namespace bench
