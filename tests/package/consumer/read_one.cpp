// Reads one document from the simulated reader through the reader object,
// the way an application's test would, and prints it with the surname and
// check digits of its machine-readable zone.
#include <OrvaneHID/mrz/mrz.h>
#include <OrvaneHID/platform/message_loop.h>
#include <OrvaneHID/reader/clsLKM260.h>
#include <OrvaneHID/sim/simulated_reader.h>

#include <cstdio>
#include <memory>
#include <string>

#include "platform/clock.h"  // the application's own

int main() {
  const platform::Clock started;
  OrvaneHID::platform::VirtualClock clock;
  OrvaneHID::sim::SimulatedReader simulated(clock);
  auto use = simulated.Install();

  auto reader = OrvaneHID::clsLKM260::Create();
  std::string received;
  reader->Advise(std::make_shared<OrvaneHID::ReaderEventHandlers>([&](const OrvaneHID::Text& text) {
    received.assign(text.begin(), text.end());  // the document's characters are ASCII
    reader->LastReadSuccess(OrvaneHID::kTrue);
  }));
  if (reader->OpenDevice() != OrvaneHID::OPOS_SUCCESS) {
    std::fprintf(stderr, "read_one: OpenDevice failed\n");
    return 1;
  }
  reader->SetDeviceEnabled(OrvaneHID::kTrue);
  const std::string zone =
      "P<UTOERIKSSON<<ANNA<MARIA<<<<<<<<<<<<<<<<<<<\r"
      "L898902C36UTO7408122F1204159ZE184226B<<<<<10\r";
  if (!simulated.Scan(zone)) {
    std::fprintf(stderr, "read_one: the simulated reader took no document\n");
    return 1;
  }
  const bool got =
      OrvaneHID::platform::RunMessageLoopUntil([&] { return !received.empty(); }, 5000);
  reader->CloseDevice();
  if (!got) {
    std::fprintf(stderr, "read_one: no document arrived\n");
    return 1;
  }
  const OrvaneHID::mrz::ParseResult parsed = OrvaneHID::mrz::Parse(received);
  std::printf("read_one: document of %zu characters, green light %s\n", received.size(),
              simulated.Lights().greenLight ? "on" : "off");
  if (!parsed.zone) {
    std::fprintf(stderr, "read_one: no machine-readable zone\n");
    return 1;
  }
  std::printf("read_one: %s %s, check digits %s\n", parsed.zone->primaryIdentifier.c_str(),
              parsed.zone->documentNumber.c_str(), parsed.Valid() ? "hold" : "fail");
  std::printf("read_one: done in %ld ms\n", started.ElapsedMs());
  return parsed.Valid() ? 0 : 1;
}
