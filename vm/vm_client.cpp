// orvane-vm-client: drives the reader object over the hidraw platform against
// the gadget reader in the test guest, and prints one check line per step.
//   orvane-vm-client list            the HID interfaces the platform lists
//   orvane-vm-client end-to-end      open, enable, read, signal, clear, auto
//                                    disable, unplug, replug, read again
//   orvane-vm-client second-process  a second process cannot open the reader
//                                    while this one holds it, and takes
//                                    nothing from it
//   orvane-vm-client try-open        (the second process) expects 109
//   orvane-vm-client short-report    a report shorter than the interface's,
//                                    after a full one, reads as itself
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/hid_platform.h"
#include "platform/linux/hidraw_sysfs.h"
#include "platform/message_loop.h"
#include "reader/clsLKM260.h"
#include "sim/device_model.h"
#include "transport/modHidAPIs.h"
#include "vm/rig.h"

using namespace OrvaneHID;

namespace {

using OrvaneHID::clsLKM260;
using OrvaneHID::Text;

// Documents in the style of a travel document's machine-readable zone,
// lines separated by CR.
const char kFirstDocument[] =
    "I<UTOD231458907<<<<<<<<<<<<<<<\r7408122F1204159UTO<<<<<<<<<<<6\rERIKSSON<<ANNA<MARIA<<<<<<<<<"
    "<";
const char kSecondDocument[] = "P<UTOERIKSSON<<ANNA<MARIA<<<<<<<<<<<<<<<<<<<";
const char kThirdDocument[] = "L898902C36UTO7408122F1204159ZE184226B<<<<<10";

// What the reader object delivers for a document: every bare CR gains an LF.
Text Delivered(const std::string& document) {
  Text t;
  for (std::size_t i = 0; i < document.size(); ++i) {
    t.push_back(static_cast<unsigned char>(document[i]));
    if (document[i] == '\r' && (i + 1 == document.size() || document[i + 1] != '\n'))
      t.push_back(L'\n');
  }
  return t;
}

std::string Narrow(const Text& t) {
  std::string s;
  for (wchar_t c : t) {
    if (c == L'\r')
      s += "\\r";
    else if (c == L'\n')
      s += "\\n";
    else
      s.push_back(static_cast<char>(c));
  }
  return s;
}

class Sink final : public OrvaneHID::ReaderEvents {
 public:
  void DataEvent(const Text& vstrData) override { data.push_back(vstrData); }
  void ClosedEvent(std::int32_t vlngCode) override { closed.push_back(vlngCode); }
  std::vector<Text> data;
  std::vector<std::int32_t> closed;
};

bool PumpUntil(const std::function<bool()>& done, std::uint32_t ms) {
  return platform::RunMessageLoopUntil(done, ms);
}

// Scans a document and checks that it arrives whole, through the event and
// through LastRead.
bool ReadDocument(const std::string& name, clsLKM260& reader, Sink& sink, rig::Gadget& gadget,
                  const std::string& document) {
  const std::size_t before = sink.data.size();
  gadget.Scan(document);
  const bool arrived = PumpUntil([&] { return sink.data.size() > before; }, 10000);
  if (!rig::Check(name + ": DataEvent", arrived, "no DataEvent within 10 s")) return false;
  const Text expected = Delivered(document);
  bool ok = rig::Check(name + ": DataEvent text", sink.data.back() == expected,
                       "got \"" + Narrow(sink.data.back()) + "\"");
  const Text last = reader.GetLastRead();
  ok &= rig::Check(name + ": LastRead", last == expected, "got \"" + Narrow(last) + "\"");
  ok &= rig::Check(name + ": one event", sink.data.size() == before + 1,
                   std::to_string(sink.data.size() - before) + " events");
  return ok;
}

bool Enable(const std::string& name, clsLKM260& reader, rig::Gadget& gadget) {
  gadget.Mark();
  reader.SetDeviceEnabled(OrvaneHID::kTrue);
  const bool ok = reader.GetResultCode() == 0 && reader.GetDeviceEnabled();
  rig::Check(name, ok, "ResultCode " + std::to_string(reader.GetResultCode()));
  return rig::Check(name + ": device enabled", gadget.Wait("state enabled=1", 3000),
                    "the device saw no enabling report") &&
         ok;
}

int List() {
  platform::HidPlatform& p = platform::CurrentHidPlatform();
  platform::Guid guid{};
  p.HidD_GetHidGuid(&guid);
  const platform::Handle set =
      p.SetupDiGetClassDevsA(&guid, platform::kDigcfPresent | platform::kDigcfDeviceInterface);
  for (std::uint32_t i = 0;; ++i) {
    platform::DeviceInterfaceData iface{};
    iface.cbSize = sizeof(iface);
    if (!p.SetupDiEnumDeviceInterfaces(set, &guid, i, &iface)) break;
    std::uint32_t needed = 0;
    p.SetupDiGetDeviceInterfaceDetailA(set, &iface, nullptr, 0, &needed);
    std::vector<std::uint8_t> detail(needed + 1, 0);
    detail[0] = platform::kDetailRecordSize;
    if (!p.SetupDiGetDeviceInterfaceDetailA(set, &iface, detail.data(), needed, nullptr)) continue;
    const char* path = reinterpret_cast<const char*>(detail.data() + platform::kDetailPathOffset);
    std::printf("%s\n", path);
  }
  p.SetupDiDestroyDeviceInfoList(set);
  return 0;
}

int EndToEnd() {
  rig::Gadget gadget;
  auto sink = std::make_shared<Sink>();
  clsLKM260::Ref reader = clsLKM260::Create();
  reader->Advise(sink);
  bool ok = true;

  ok &= rig::Check("open", reader->OpenDevice() == 0 && reader->GetState() == 0,
                   "OpenDevice gave " + std::to_string(reader->GetResultCode()));
  ok &= Enable("enable", *reader, gadget);
  ok &= ReadDocument("first document", *reader, *sink, gadget, kFirstDocument);
  ok &= rig::Check("LastRead once", reader->GetLastRead().empty(), "a second LastRead gave text");

  // Green light, one more beep, one more good read.
  const std::string expected = "green=1 beeps=" + std::to_string(gadget.StateField("beeps") + 1) +
                               " good=" + std::to_string(gadget.StateField("good") + 1);
  gadget.Mark();
  ok &= rig::Check("good read", reader->LastReadSuccess(OrvaneHID::kTrue) == 0, "refused");
  ok &= rig::Check("good read: device shows it", gadget.Wait(expected, 3000),
                   "device state: " + gadget.LastState());

  // A document that lands while nobody polls is thrown away by ClearInput.
  gadget.Mark();
  gadget.Scan(kSecondDocument);
  gadget.Wait(" in ", 3000);
  usleep(300 * 1000);
  const std::size_t before = sink->data.size();
  ok &= rig::Check("clear input", reader->ClearInput() == 0, "refused");
  PumpUntil([&] { return sink->data.size() > before; }, 1500);
  ok &= rig::Check("clear input: document discarded", sink->data.size() == before,
                   "the cleared document was delivered");

  reader->SetAutoDisable(OrvaneHID::kTrue);
  gadget.Mark();
  ok &= ReadDocument("auto disable", *reader, *sink, gadget, kSecondDocument);
  ok &= rig::Check("auto disable: disabled", !reader->GetDeviceEnabled(), "still enabled");
  ok &= rig::Check("auto disable: device disabled", gadget.Wait("state enabled=0", 3000),
                   "device state: " + gadget.LastState());

  ok &= Enable("enable again", *reader, gadget);
  gadget.Send("unplug");
  const bool closed = PumpUntil([&] { return !sink->closed.empty(); }, 10000);
  ok &= rig::Check("unplug: ClosedEvent(109)", closed && sink->closed.front() == 109,
                   closed ? "code " + std::to_string(sink->closed.front()) : "no ClosedEvent");
  ok &= rig::Check("unplug: closed", reader->GetState() == 1, "still open");

  gadget.Mark();
  gadget.Send("replug");
  gadget.Wait("plugged", 5000);
  std::int32_t code = -1;
  for (int i = 0; i < 100 && code != 0; ++i) {
    code = reader->OpenDevice();
    if (code != 0) usleep(100 * 1000);
  }
  ok &= rig::Check("replug: open again", code == 0, "OpenDevice gave " + std::to_string(code));
  reader->SetAutoDisable(OrvaneHID::kFalse);
  ok &= Enable("replug: enable", *reader, gadget);
  ok &= ReadDocument("replug: document", *reader, *sink, gadget, kThirdDocument);

  // Two documents scanned while the client is busy (it does not pump): both
  // wait in the kernel's buffer for one poll, and come one event each.
  {
    const std::size_t first = sink->data.size();
    gadget.Scan(kFirstDocument);
    gadget.Scan(kSecondDocument);
    usleep(500 * 1000);
    PumpUntil([&] { return sink->data.size() >= first + 2; }, 10000);
    PumpUntil([] { return false; }, 300);
    const std::vector<Text> expected{Delivered(kFirstDocument), Delivered(kSecondDocument)};
    const std::vector<Text> got(sink->data.begin() + static_cast<std::ptrdiff_t>(first),
                                sink->data.end());
    ok &= rig::Check("busy client: one event per document", got == expected,
                     std::to_string(got.size()) + " events" +
                         (got.empty() ? "" : ", the first \"" + Narrow(got.front()) + "\""));
  }
  // Every byte value but 0 (which the reader never sends as text), over
  // several reports.
  std::string everyByte;
  for (int b = 1; b < 256; ++b) everyByte.push_back(static_cast<char>(b));
  ok &= ReadDocument("every byte value", *reader, *sink, gadget, everyByte);
  gadget.Mark();
  ok &= rig::Check("close", reader->CloseDevice() == 0 && reader->GetState() == 1, "refused");
  ok &= rig::Check("close: device disabled", gadget.Wait("state enabled=0", 3000),
                   "device state: " + gadget.LastState());
  ok &= rig::Check("no other ClosedEvent", sink->closed.size() == 1,
                   std::to_string(sink->closed.size()) + " ClosedEvents");
  return ok ? 0 : 1;
}

int TryOpen() {
  clsLKM260::Ref reader = clsLKM260::Create();
  const std::int32_t code = reader->OpenDevice();
  std::printf("second process: OpenDevice gave %d\n", code);
  return code == 109 ? 0 : 1;
}

int SecondProcess(const char* self) {
  rig::Gadget gadget;
  auto sink = std::make_shared<Sink>();
  clsLKM260::Ref reader = clsLKM260::Create();
  reader->Advise(sink);
  bool ok = rig::Check("holder: open", reader->OpenDevice() == 0, "OpenDevice failed");
  ok &= Enable("holder: enable", *reader, gadget);

  // The document is in flight while the second process looks for the reader.
  gadget.Mark();
  gadget.Scan(kFirstDocument);
  gadget.Wait(" in ", 3000);
  const pid_t child = fork();
  if (child == 0) {
    execl(self, self, "try-open", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ok &= rig::Check("second process gets 109", WIFEXITED(status) && WEXITSTATUS(status) == 0,
                   "exit status " + std::to_string(status));

  const bool arrived = PumpUntil([&] { return !sink->data.empty(); }, 10000);
  ok &=
      rig::Check("holder: nothing lost", arrived && sink->data.front() == Delivered(kFirstDocument),
                 arrived ? "got \"" + Narrow(sink->data.front()) + "\"" : "no DataEvent");
  ok &= rig::Check("holder: still open", reader->GetState() == 0 && sink->closed.empty(),
                   "the holder lost the reader");
  reader->CloseDevice();
  return ok ? 0 : 1;
}

std::string Hex(const std::vector<std::uint8_t>& bytes) {
  std::string hex;
  char two[3];
  for (const std::uint8_t b : bytes) {
    std::snprintf(two, sizeof(two), "%02x", b);
    hex += two;
  }
  return hex;
}

// The reader sends a full report, then one of 18 bytes on the wire with
// "XYZ": what the kernel hands over for the short one (a note), and that the
// transport reads it as itself, without bytes of the report before it.
int ShortReport() {
  rig::Gadget gadget;
  std::string node;
  for (const auto& i : platform::hidraw::ListInterfaces("/sys"))
    if (i.vendorId == modHidAPIs::kReaderVendorId && i.interfaceNumber == 0) node = i.node;
  // A descriptor of its own on the node gets a copy of every report.
  const int raw = ::open(("/dev/" + node).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  bool ok = rig::Check("short report: open",
                       raw >= 0 && modHidAPIs::FindReader() && modHidAPIs::OpenHIDInterfaces(),
                       "the reader was not opened");
  std::vector<std::uint8_t> full(sim::kInputReportSize, 0), shortReport(sim::kInputReportSize, 0);
  for (std::size_t block = 0; block < sim::kMaxBlocksPerReport; ++block) {
    full[block * sim::kBlockSize + 1] = sim::kReadyBit | 7;
    for (std::size_t k = 0; k < 7; ++k)
      full[block * sim::kBlockSize + 2 + k] = block < 2 ? 'G' : 'C';
  }
  shortReport[1] = sim::kReadyBit | 3;
  shortReport[2] = 'X', shortReport[3] = 'Y', shortReport[4] = 'Z';
  // Unnumbered: the wire has no lead byte.
  const std::vector<std::uint8_t> wire(shortReport.begin() + 1, shortReport.begin() + 19);
  gadget.Mark();
  gadget.Send("send " + Hex(full));
  gadget.Send("wire " + Hex(wire));
  ok &= rig::Check("short report: sent", gadget.Wait("in " + Hex(wire), 5000), "not sent");
  const Text text = modHidAPIs::ReadData(1000);
  std::uint8_t buffer[256];
  std::vector<ssize_t> lengths;
  ssize_t n;
  while (raw >= 0 && (n = ::read(raw, buffer, sizeof(buffer))) > 0) lengths.push_back(n);
  std::string handed;
  for (const ssize_t length : lengths)
    handed += (handed.empty() ? "" : ", ") + std::to_string(length);
  std::printf("vm-note: short report: hidraw handed over %zu report(s) of %s bytes\n",
              lengths.size(), handed.c_str());
  // The rig's USB path may not deliver a short report at all; what is read
  // must then be the full report alone, and never the full report's bytes
  // again after the short one.
  const Text fullText = Text(14, L'G') + Text(35, L'C');
  const bool delivered = lengths.size() == 2;
  ok &=
      rig::Check("short report: read as itself", text == (delivered ? fullText + L"XYZ" : fullText),
                 "got \"" + Narrow(text) + "\"");
  if (raw >= 0) ::close(raw);
  modHidAPIs::CloseHIDInterfaces();
  modHidAPIs::DiscardThreadState();
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "list") return List();
  if (command == "end-to-end") return EndToEnd();
  if (command == "second-process") return SecondProcess(argv[0]);
  if (command == "try-open") return TryOpen();
  if (command == "short-report") return ShortReport();
  std::fprintf(stderr, "usage: %s list|end-to-end|second-process|try-open|short-report\n", argv[0]);
  return 2;
}
