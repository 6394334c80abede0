#include "tools/orvane-read/simulation.h"

#include "platform/message_loop.h"

namespace orvane_read {
namespace {

// The thread's simulation, for the timer callbacks (which carry no context).
thread_local Simulation* t_simulation = nullptr;

// Lines of the machine-readable zone of the public specimen documents.
std::string Lines(std::initializer_list<const char*> lines) {
  std::string text;
  for (const char* line : lines) text += std::string(line) + "\r";
  return text;
}

std::string Beeps(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += i ? " beep" : "beep";
  return out;
}

}  // namespace

const std::vector<SampleDocument>& SampleDocuments() {
  static const std::vector<SampleDocument> samples = {
      {"a passport", Lines({"P<UTOERIKSSON<<ANNA<MARIA<<<<<<<<<<<<<<<<<<<",
                            "L898902C36UTO7408122F1204159ZE184226B<<<<<10"})},
      {"an identity card",
       Lines({"I<UTOD231458907<<<<<<<<<<<<<<<", "7408122F1204159UTO<<<<<<<<<<<6",
              "ERIKSSON<<ANNA<MARIA<<<<<<<<<<"})},
      {"a visa", Lines({"V<UTOERIKSSON<<ANNA<MARIA<<<<<<<<<<<<<<<<<<<",
                        "L8988901C4XXX4009078F96121096ZE184226B<<<<<<"})},
  };
  return samples;
}

Simulation::Simulation(const Options& options, std::FILE* display)
    : options_(options), display_(display), bus_(platform::CurrentClock()) {
  reader_ = bus_.AddReader();
  shown_ = bus_.State(reader_);
  t_simulation = this;
}

Simulation::~Simulation() {
  platform::KillThreadTimer(scanTimer_);
  platform::KillThreadTimer(displayTimer_);
  t_simulation = nullptr;
}

void Simulation::Start() {
  std::fprintf(display_,
               "[simulated reader] plugged in; a sample document is scanned every %.1f s while "
               "it is enabled\n",
               kScanIntervalMs / 1000.0);
  scanTimer_ = platform::SetThreadTimer(kScanIntervalMs, &OnScanTimer);
  displayTimer_ = platform::SetThreadTimer(kDisplayIntervalMs, &OnDisplayTimer);
}

void Simulation::OnScanTimer(std::uintptr_t) {
  if (t_simulation) t_simulation->ScanNext();
}

void Simulation::OnDisplayTimer(std::uintptr_t) {
  if (t_simulation) t_simulation->ShowChanges();
}

void Simulation::ScanNext() {
  ShowChanges();
  if (!bus_.Plugged(reader_)) return;
  if (options_.unplugAfter != 0 && scanned_ >= options_.unplugAfter) {
    std::fprintf(display_, "[simulated reader] unplugged\n");
    bus_.Unplug(reader_);
    return;
  }
  const SampleDocument& doc = SampleDocuments()[next_];
  // A reader that is disabled takes no document; the person tries again.
  if (!bus_.Scan(reader_, doc.text)) return;
  std::fprintf(display_, "[simulated reader] %s is scanned\n", doc.kind);
  next_ = (next_ + 1) % SampleDocuments().size();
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
  if (!seen.empty()) std::fprintf(display_, "[simulated reader] %s\n", seen.c_str());
  shown_ = now;
}

}  // namespace orvane_read
