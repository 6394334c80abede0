// The contract on the simulated bus, in virtual time.
#include "platform/clock.h"
#include "sim/simulated_reader.h"
#include "tests/contract/contract.h"

using namespace OrvaneHID;

namespace contract {
namespace {

// Present must run first: reader_ is null until then, and Platform, the paths, Send, Unplug and
// Replug all dereference it.
class SimBackend final : public Backend {
 public:
  const char* Name() const override { return "the simulated bus"; }
  platform::HidPlatform& Platform() override { return reader_->Bus(); }
  bool Present(sim::InputReports reports) override {
    sim::ReaderConfig config;
    config.inputReports = reports;
    // A repeated call builds the new reader before the old one is destroyed, and clock_ carries
    // over, so time does not restart at 1000.
    reader_ = std::make_unique<sim::SimulatedReader>(clock_, config);
    return true;
  }
  std::string ReadPath() override { return reader_->ReadPath(); }
  std::string WritePath() override { return reader_->WritePath(); }
  void Send(const Bytes& hostReport) override {
    reader_->Bus().SendInput(reader_->Id(), hostReport);
  }
  bool Unplug() override {
    reader_->Unplug();
    return true;
  }
  bool Replug() override {
    reader_->Replug();
    return true;
  }
  bool CanUseProcesses() const override { return false; }
  // No open is tried here, so false is not a refusal; it goes with CanUseProcesses() being false.
  bool OpensInAnotherProcess(std::uint32_t, std::uint32_t) override { return false; }
  std::uint32_t WaitMs() const override { return 1000; }

 private:
  // Declared before reader_, so it is destroyed after the reader built with it.
  platform::VirtualClock clock_{1000};
  std::unique_ptr<sim::SimulatedReader> reader_;
};

}  // namespace

std::unique_ptr<Backend> MakeBackend() { return std::make_unique<SimBackend>(); }

}  // namespace contract
