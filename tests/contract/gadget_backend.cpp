// The contract on the hidraw platform against the gadget reader of the VM
// stage: a real kernel USB HID device, driven through the gadget's control
// channel (vm/rig.h). The guest runs it once per input report layout, with
// the gadget laid out to match; a test of the other layout is skipped.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>

#include "platform/linux/hidraw_platform.h"
#include "platform/linux/hidraw_sysfs.h"
#include "tests/contract/child_process.h"
#include "tests/contract/contract.h"
#include "vm/rig.h"
#include "wire/reader_identity.h"

using namespace OrvaneHID;

namespace contract {
namespace {

constexpr std::uint32_t kWaitMs = 5000;

// The reader's interface, as the system lists it now; nothing when absent.
std::optional<platform::hidraw::InterfaceInfo> Interface(int number) {
  for (const auto& info : platform::hidraw::ListInterfaces("/sys"))
    if (info.vendorId == OrvaneHID::kReaderVendorId &&
        info.productId == OrvaneHID::kReaderProductId && info.interfaceNumber == number)
      return info;
  return std::nullopt;
}

bool Openable(const platform::hidraw::InterfaceInfo& info) {
  const int fd = ::open(("/dev/" + info.node).c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

template <typename Done>
bool WaitFor(Done done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class GadgetBackend final : public Backend {
 public:
  GadgetBackend() : platform_("/sys", "/dev") {}

  const char* Name() const override { return "hidraw on the gadget reader"; }
  platform::HidPlatform& Platform() override { return platform_; }
  bool Present(sim::InputReports reports) override {
    if (Layout() != reports) return false;
    return WaitFor([] {
      const auto in = Interface(0), out = Interface(1);
      return in && out && Openable(*in) && Openable(*out);
    });
  }
  std::string ReadPath() override { return PathOf(0); }
  std::string WritePath() override { return PathOf(1); }
  void Send(const Bytes& hostReport) override { gadget_.Send("send " + Hex(hostReport)); }
  bool Unplug() override {
    gadget_.Mark();
    return gadget_.Send("unplug") && gadget_.Wait("unplugged", kWaitMs) &&
           WaitFor([] { return !Interface(0) && !Interface(1); });
  }
  bool Replug() override {
    gadget_.Mark();
    return gadget_.Send("replug") && gadget_.Wait("plugged", kWaitMs) && Present(Layout());
  }
  bool CanUseProcesses() const override { return true; }
  bool OpensInAnotherProcess(std::uint32_t access, std::uint32_t share) override {
    return OpensInChildProcess<platform::HidrawPlatform>(WritePath(), access, share, "/sys",
                                                         "/dev");
  }
  std::uint32_t WaitMs() const override { return kWaitMs; }

 private:
  static std::string PathOf(int number) {
    const auto info = Interface(number);
    return info ? platform::hidraw::DevicePath(*info) : std::string();
  }
  // The gadget's layout: the last one its log names, unnumbered at first.
  static sim::InputReports Layout() {
    const char* log = std::getenv("ORVANE_GADGET_LOG");
    std::ifstream in(log && *log ? log : "/tmp/gadget.log");
    std::string line;
    sim::InputReports layout = sim::InputReports::kUnnumbered;
    while (std::getline(in, line)) {
      if (line.find(" layout numbered") != std::string::npos)
        layout = sim::InputReports::kNumbered;
      else if (line.find(" layout unnumbered") != std::string::npos)
        layout = sim::InputReports::kUnnumbered;
    }
    return layout;
  }

  platform::HidrawPlatform platform_;
  rig::Gadget gadget_;
};

}  // namespace

std::unique_ptr<Backend> MakeBackend() { return std::make_unique<GadgetBackend>(); }

}  // namespace contract
