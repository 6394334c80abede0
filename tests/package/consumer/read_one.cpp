// Reads one document from the simulated reader through the reader object,
// the way an application's test would, and prints it.
#include <cstdio>
#include <memory>
#include <string>

#include "platform/message_loop.h"
#include "reader/clsLKM260.h"
#include "sim/simulated_reader.h"

int main() {
  platform::VirtualClock clock;
  sim::SimulatedReader simulated(clock);
  auto use = simulated.Install();

  auto reader = orvane::clsLKM260::Create();
  std::string received;
  reader->Advise(std::make_shared<orvane::ReaderEventHandlers>([&](const orvane::Text& text) {
    received.assign(text.begin(), text.end());  // the document's characters are ASCII
    reader->LastReadSuccess(orvane::kTrue);
  }));
  if (reader->OpenDevice() != orvane::OPOS_SUCCESS) {
    std::fprintf(stderr, "read_one: OpenDevice failed\n");
    return 1;
  }
  reader->SetDeviceEnabled(orvane::kTrue);
  if (!simulated.Scan("P<UTOERIKSSON<<ANNA<MARIA")) {
    std::fprintf(stderr, "read_one: the simulated reader took no document\n");
    return 1;
  }
  const bool got = platform::RunMessageLoopUntil([&] { return !received.empty(); }, 5000);
  reader->CloseDevice();
  if (!got) {
    std::fprintf(stderr, "read_one: no document arrived\n");
    return 1;
  }
  std::printf("read_one: document \"%s\", green light %s\n", received.c_str(),
              simulated.Lights().greenLight ? "on" : "off");
  return 0;
}
