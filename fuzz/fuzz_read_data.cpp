// Input reports through ReadData: any bytes, any lengths up to the read size,
// any number of reads in one call, each completing at once or after a wait.
// The text and the device-ready flag are checked against a decoder written
// here from the report layout, independent of the transport's own.
//
// Input: byte 0 chooses the attached state, the flag before the call and how
// the last read ends; then records of a header byte (bit 7: the read pends,
// bits 0-6: length, taken modulo 65) followed by that many report bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/script_platform.h"
#include "transport/modHidAPIs.h"

using namespace OrvaneHID;

namespace {

using fuzzing::ScriptedRead;

struct Expected {
  OrvaneHID::Text text;
  OrvaneHID::Boolean ready;
};

// The receive buffer persists across the reads of one call, and decoding
// writes each block's count back into it.
struct ReferenceDecoder {
  std::uint8_t buffer[66] = {};
  bool cr = false;

  bool Decode(const std::vector<std::uint8_t>& bytes, OrvaneHID::Text* text) {
    std::memcpy(buffer, bytes.data(), bytes.size());
    const bool ready = (buffer[1] & 0x80) != 0;
    for (std::size_t p = 0; p < bytes.size(); p += 9) {
      const int count = buffer[p + 1] & 7;
      buffer[p + 1] = static_cast<std::uint8_t>(count);
      for (int k = 2; k <= count + 1; ++k) {
        const std::uint8_t b = buffer[p + k];
        if (b == 0) continue;
        if (cr && b != 10) text->push_back(L'\n');
        cr = b == 13;
        text->push_back(platform::AnsiByteToWide(b));
      }
    }
    return ready;
  }
};

Expected Reference(const std::deque<ScriptedRead>& script, bool attached,
                   OrvaneHID::Boolean readyBefore) {
  ReferenceDecoder decoder;
  Expected e{OrvaneHID::Text(), readyBefore};
  const OrvaneHID::Boolean connected = attached ? OrvaneHID::kTrue : OrvaneHID::kFalse;
  int passes = 0;
  for (const ScriptedRead& r : script) {
    if (passes == modHidAPIs::kMaxReadPasses) break;
    bool data = false;
    switch (r.kind) {
      case ScriptedRead::kImmediate:
        data = !r.bytes.empty();
        if (!data) e.ready = connected;
        break;
      case ScriptedRead::kPending:
        data = !r.bytes.empty();  // a completion without bytes changes nothing
        break;
      case ScriptedRead::kNotConnected:
        e.ready = OrvaneHID::kFalse;
        break;
      case ScriptedRead::kTimeout:
      case ScriptedRead::kOtherError:
        e.ready = connected;
        break;
    }
    if (!data) break;
    e.ready = decoder.Decode(r.bytes, &e.text) ? OrvaneHID::kTrue : OrvaneHID::kFalse;
    ++passes;
  }
  return e;
}

std::deque<ScriptedRead> ParseScript(const std::uint8_t* data, std::size_t size,
                                     ScriptedRead::Kind last) {
  std::deque<ScriptedRead> script;
  std::size_t i = 0;
  while (i < size) {
    const std::uint8_t header = data[i++];
    ScriptedRead r;
    r.kind = (header & 0x80) ? ScriptedRead::kPending : ScriptedRead::kImmediate;
    const std::size_t length = (header & 0x7F) % 65;
    for (std::size_t k = 0; k < length; ++k) r.bytes.push_back(i < size ? data[i++] : 0);
    script.push_back(r);
  }
  script.push_back(ScriptedRead{last, {}});
  return script;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static const ScriptedRead::Kind kLast[] = {ScriptedRead::kTimeout, ScriptedRead::kImmediate,
                                             ScriptedRead::kNotConnected,
                                             ScriptedRead::kOtherError};
  const bool attached = data[0] & 1;
  const OrvaneHID::Boolean readyBefore = (data[0] & 2) ? OrvaneHID::kTrue : OrvaneHID::kFalse;
  fuzzing::ScriptPlatform p;
  p.attached = attached;
  p.reads = ParseScript(data + 1, size - 1, kLast[(data[0] >> 2) & 3]);
  const Expected expected = Reference(p.reads, attached, readyBefore);

  fuzzing::OpenTransport transport(p);
  transport.State().mblnDeviceReady = readyBefore;
  const OrvaneHID::Text text = modHidAPIs::ReadData(100);
  if (text != expected.text) std::abort();
  if (modHidAPIs::GetDeviceReady() != expected.ready) std::abort();
  return 0;
}
