// What the programs of the test guest share: the gadget reader's control
// channel and log, and the check lines the rig counts.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace rig {

// One line per check: "vm-check: PASS name" or "vm-check: FAIL name: why".
// Returns ok.
bool Check(const std::string& name, bool ok, const std::string& why = std::string());

// The gadget reader's control FIFO and log, from ORVANE_GADGET_CONTROL and
// ORVANE_GADGET_LOG.
class Gadget {
 public:
  Gadget();
  // Sends one command line.
  bool Send(const std::string& command);
  // Sends "scan" with the document's bytes.
  bool Scan(const std::string& document);
  // Marks the end of the log as it is now; Wait looks only after the mark.
  void Mark();
  // Waits up to timeoutMs for a log line after the mark containing text.
  bool Wait(const std::string& text, std::uint32_t timeoutMs);
  // The last "state" line after the mark (or in the whole log), or "".
  std::string LastState(bool sinceMark = true);
  // A number from the last state line of the whole log ("beeps"), or -1.
  int StateField(const std::string& name);

 private:
  std::string control_;
  std::string log_;
  long mark_ = 0;
};

std::uint64_t MonotonicUs();

}  // namespace rig
