#include "tools/shared/simulation.h"

#include <string>
#include <utility>

#include "platform/message_loop.h"

using namespace OrvaneHID;

namespace orvane_tools {
namespace {

// The thread's simulation, for the timer callbacks (which carry no context).
thread_local Simulation* t_simulation = nullptr;

std::string Beeps(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += i ? " beep" : "beep";
  return out;
}

}  // namespace

Simulation::Simulation(const SimulationConfig& config, std::FILE* display,
                       std::vector<SampleDocument> documents)
    : config_(config),
      display_(display),
      documents_(std::move(documents)),
      bus_(platform::CurrentClock()) {
  reader_ = bus_.AddReader();
  shown_ = bus_.State(reader_);
  t_simulation = this;
}

Simulation::~Simulation() {
  platform::KillThreadTimer(scanTimer_);
  t_simulation = nullptr;
}

void Simulation::Start() {
  std::fprintf(display_,
               "[simulated reader] plugged in; a document is scanned every %.1f s while it is "
               "enabled\n",
               kScanIntervalMs / 1000.0);
  scanTimer_ = platform::SetThreadTimer(kScanIntervalMs, &OnScanTimer);
}

void Simulation::OnScanTimer(std::uintptr_t) {
  if (t_simulation) t_simulation->ScanNext();
}

void Simulation::ScanNext() {
  ShowChanges();
  if (!bus_.Plugged(reader_)) return;
  if (config_.unplugAfter != 0 && scanned_ >= config_.unplugAfter) {
    std::fprintf(display_, "[simulated reader] unplugged\n");
    bus_.Unplug(reader_);
    return;
  }
  const SampleDocument& doc = documents_[next_];
  // A reader that is disabled takes no document; the person tries again.
  if (!bus_.Scan(reader_, doc.text)) return;
  std::fprintf(display_, "[simulated reader] %s is scanned\n", doc.kind.c_str());
  ShowChanges();  // a scan puts the green light out
  next_ = (next_ + 1) % documents_.size();
  ++scanned_;
}

void Simulation::ShowChanges() {
  const sim::DeviceState now = bus_.State(reader_);
  std::string seen;
  const auto add = [&seen](const std::string& what) { seen += (seen.empty() ? "" : ", ") + what; };
  if (now.redLight != shown_.redLight) add(now.redLight ? "red light on" : "red light off");
  if (now.greenLight != shown_.greenLight)
    add(now.greenLight ? "green light on" : "green light off");
  if (now.lightMode != shown_.lightMode)
    add(now.lightMode == sim::LightMode::kVisible ? "visible-light lamp on"
                                                  : "visible-light lamp off");
  if (now.beeps > shown_.beeps) add(Beeps(now.beeps - shown_.beeps));
  const bool open = bus_.OpenHandles().files > 0;
  if (open != shownOpen_) add(open ? "opened by the host" : "closed by the host");
  // Said, never silent: reports the host did not read in time are gone.
  const std::uint64_t dropped = bus_.DroppedReports(reader_);
  if (dropped > shownDropped_)
    add(std::to_string(dropped - shownDropped_) +
        (dropped - shownDropped_ == 1 ? " input report" : " input reports") +
        " lost: the host's buffer of " + std::to_string(sim::kInputBufferReports) +
        " reports was full");
  if (!seen.empty()) std::fprintf(display_, "[simulated reader] %s\n", seen.c_str());
  shown_ = now;
  shownOpen_ = open;
  shownDropped_ = dropped;
}

}  // namespace orvane_tools
