// The contract on the hidraw platform over a fake system (tests/hidraw):
// sysfs in a temporary folder, FIFOs as the device nodes.
#include "tests/contract/child_process.h"
#include "tests/contract/contract.h"
#include "tests/hidraw/fake_system.h"
#include "wire/reader_identity.h"

using namespace OrvaneHID;

namespace contract {
namespace {

class HidrawFakeBackend final : public Backend {
 public:
  HidrawFakeBackend() : platform_(system_) {}

  const char* Name() const override { return "hidraw over the fake system"; }
  platform::HidPlatform& Platform() override { return platform_; }
  bool Present(sim::InputReports reports) override {
    reports_ = reports;
    system_.Add({0, 3, 0x1111, 0x0120, 0, 1, "1-1"});  // another vendor's device first
    system_.Add({1, 3, OrvaneHID::kReaderVendorId, OrvaneHID::kReaderProductId,
                 OrvaneHID::kReadInterface, 2, "1-2"},
                reports);
    system_.Add({2, 3, OrvaneHID::kReaderVendorId, OrvaneHID::kReaderProductId,
                 OrvaneHID::kWriteInterface, 2, "1-2"});
    return true;
  }
  std::string ReadPath() override { return PathOf("hidraw1"); }
  std::string WritePath() override { return PathOf("hidraw2"); }
  void Send(const Bytes& hostReport) override {
    system_.Send(1, sim::WireReport(hostReport, reports_));
  }
  // A FIFO cannot fail its reads as a removed device's node does; the VM
  // runs these steps on a real one.
  bool Unplug() override { return false; }
  bool Replug() override { return false; }
  bool CanUseProcesses() const override { return true; }
  bool OpensInAnotherProcess(std::uint32_t access, std::uint32_t share) override {
    return OpensInChildProcess<hidraw_test::FakeHidraw>(WritePath(), access, share, system_);
  }
  std::uint32_t WaitMs() const override { return 2000; }

 private:
  std::string PathOf(const std::string& node) {
    return platform::hidraw::DevicePath(*platform::hidraw::ReadInterface(system_.Sys(), node));
  }

  hidraw_test::FakeSystem system_;
  hidraw_test::FakeHidraw platform_;
  sim::InputReports reports_ = sim::InputReports::kUnnumbered;
};

}  // namespace

std::unique_ptr<Backend> MakeBackend() { return std::make_unique<HidrawFakeBackend>(); }

}  // namespace contract
