// Finding the reader's two interfaces among the HID interfaces listed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <ostream>
#include <string>
#include <vector>

#include "transport_fixture.h"

using namespace OrvaneHID;

namespace transport_test {
namespace {

using modHidAPIs::DiscardThreadState;
using modHidAPIs::FindReader;
using modHidAPIs::IsDeviceConnected;
using sim::Vanish;

constexpr std::uint16_t kVid = OrvaneHID::kReaderVendorId;
constexpr std::uint16_t kPid = 288;

// An mi of 0 or 1 puts that interface's marker in the path. The table passes -1 for a path that is
// to carry neither marker.
std::string Path(int mi, const std::string& instance) {
  return sim::HidDevicePath(kVid, kPid, mi, instance);
}

std::string Upper(std::string s) {
  // The lambda takes an unsigned char because std::toupper is undefined for a negative value other
  // than EOF, which a plain char above 127 can be.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// A path of the reader's with both markers in it.
std::string BothMarkers() {
  std::string p = Path(0, "7&b0b0&0");
  // The 7 is the length of "&mi_00#", so the second marker lands directly behind the first:
  // "&mi_00#&mi_01#". Path must write the marker in this lower-case form for find to hit it.
  p.insert(p.find("&mi_00#") + 7, "&mi_01#");
  return p;
}

// The defaults describe an interface of the reader that opens and stays listed, so {A0} alone is
// enough for the plain case. Cases fill the fields by position, so their order matters.
struct Listed {
  std::string path;
  std::uint16_t vid = kVid;
  std::uint16_t pid = kPid;
  Vanish vanish = Vanish::kNever;
  bool openable = true;
};

struct DiscoveryCase {
  const char* name;
  std::vector<Listed> listed;
  // True in the table exactly where both indexes are 0 or more. One path alone is still recorded,
  // but the search then reports failure.
  bool found;
  int readIndex;  // index into listed, -1 for an empty path
  int writeIndex;
};

// gtest finds this by argument lookup and prints the case name; without it a failure would show
// the raw bytes of the struct.
void PrintTo(const DiscoveryCase& c, std::ostream* os) { *os << c.name; }

// These must stay above kCases, which copies them: objects at namespace scope in one source file
// are initialised in the order they are written.
const std::string A0 = Path(0, "7&aaaa&0"), A1 = Path(1, "7&aaaa&0");
const std::string B0 = Path(0, "7&bbbb&0"), B1 = Path(1, "7&bbbb&0");

const DiscoveryCase kCases[] = {
    {"NothingListed", {}, false, -1, -1},
    {"OnlyInterface0", {{A0}}, false, 0, -1},
    {"OnlyInterface1", {{A1}}, false, -1, 0},
    {"BothInterfaces", {{A0}, {A1}}, true, 0, 1},
    {"WriteFirst", {{A1}, {A0}}, true, 1, 0},
    {"WriteMarkerInCapitals", {{A0}, {Upper(A1)}}, true, 0, 1},
    {"ReadMarkerInCapitals", {{Upper(A0)}, {A1}}, true, 0, 1},
    {"BothMarkersCountAsWriteOnly", {{BothMarkers()}}, false, -1, 0},
    {"BothMarkersReplaceAnEarlierWrite", {{A1}, {A0}, {BothMarkers()}}, true, 1, 0},
    {"NeitherMarkerIgnored", {{Path(-1, "7&cccc&0")}}, false, -1, -1},
    {"NeitherMarkerBeforeReader", {{Path(-1, "7&cccc&0")}, {A0}, {A1}}, true, 1, 2},
    {"OtherVendorIgnored", {{A0, 0x1234}, {A1, 0x1234}}, false, -1, -1},
    {"OtherProductIgnored", {{A0, kVid, 289}, {A1, kVid, 289}}, false, -1, -1},
    {"OtherVendorBesideReader", {{B0, 0x1234}, {A0}, {B1, 0x1234}, {A1}}, true, 1, 3},
    {"TwoReadersInOrder", {{A0}, {A1}, {B0}, {B1}}, true, 0, 1},
    // Both paths are one reader's, whatever the order of the listing.
    {"TwoReadersInterleaved", {{A0}, {B0}, {A1}, {B1}}, true, 0, 2},
    {"TwoReadersCrossed", {{A0}, {B1}, {B0}, {A1}}, true, 2, 1},
    {"HalfReadersOfTwoDevices", {{A0}, {B1}}, false, 0, -1},
    {"LaterReadReplacesEarlier", {{A0}, {B0}, {Path(-1, "7&d&0")}, {B1}}, true, 1, 3},
    {"VanishesBeforeSizeQuery",
     {{B1, kVid, kPid, Vanish::kBeforeSizeQuery}, {A0}, {A1}},
     true,
     1,
     2},
    {"VanishesBeforeDetailQuery",
     {{B1, kVid, kPid, Vanish::kBeforeDetailQuery}, {A0}, {A1}},
     true,
     1,
     2},
    {"VanishesBeforeOpen", {{B1, kVid, kPid, Vanish::kBeforeOpen}, {A0}, {A1}}, true, 1, 2},
    {"VanishedWriteLeavesWriteEmpty",
     {{A0}, {A1, kVid, kPid, Vanish::kBeforeDetailQuery}},
     false,
     0,
     -1},
    {"HeldInterfaceIgnored", {{A1, kVid, kPid, Vanish::kNever, false}, {A0}}, false, 1, -1},
    {"OtherDevicesAround",
     {{Path(-1, "7&k&0"), 0x046D, 0xC31C},
      {A0},
      {Path(0, "7&m&0"), 0x046D, 0xC077, Vanish::kNever, false},
      {A1},
      {Path(1, "7&z&0"), 0x0001, 0x0002}},
     true,
     1,
     3},
};

class DiscoveryTest : public ::testing::TestWithParam<DiscoveryCase> {
 protected:
  // Runs before the members are destroyed, so the discard's platform calls still reach bus_. It
  // also keeps one case's paths from showing up in the next case on the same thread.
  void TearDown() override {
    modHidAPIs::DiscardThreadState();
    EXPECT_EQ(bus_.OpenHandles().Total(), 0u);
  }
  // The order of these three is needed: each refers to the one before, and destruction runs
  // backwards, ending the simulation before its bus and clock go.
  platform::VirtualClock clock_;
  sim::SimulatedBus bus_{clock_};
  sim::ScopedSimulation use_{bus_};
};

TEST_P(DiscoveryTest, RecordsThePathsOfTheReadersInterfaces) {
  const DiscoveryCase& c = GetParam();
  for (const Listed& l : c.listed)
    bus_.AddInterface({l.path, l.vid, l.pid, l.openable, l.vanish, ""});

  EXPECT_EQ(FindReader(), c.found ? kTrue : kFalse);

  const auto expected = [&](int i) {
    return i < 0 ? Text() : platform::AnsiToWide(c.listed[static_cast<std::size_t>(i)].path);
  };
  const modHidAPIs::TransportState& s = modHidAPIs::ThreadState();
  EXPECT_EQ(s.mstrReadDevicePath, expected(c.readIndex));
  EXPECT_EQ(s.mstrWriteDevicePath, expected(c.writeIndex));
  EXPECT_EQ(s.mhReadHandle, 0);
  EXPECT_EQ(s.mhWriteHandle, 0);
  // The device set and every handle are released by the search, but for the
  // found reader's two interfaces, kept for the open.
  EXPECT_EQ(bus_.OpenHandles().Total(), c.found ? 2u : 0u);
  EXPECT_EQ(s.mhFoundReadHandle != 0, c.found);
  EXPECT_EQ(s.mhFoundWriteHandle != 0, c.found);
}

INSTANTIATE_TEST_SUITE_P(Listings, DiscoveryTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The search stops as soon as both paths are set: nothing after is probed.
// Each interface is looked at without access, then opened as it is kept.
TEST_F(TransportTest, SearchProbesNothingAfterBothPathsAreSet) {
  bus_.AddInterface({Path(-1, "7&late&0"), 0x1111, 0x2222, true, Vanish::kNever, ""});
  ASSERT_EQ(FindReader(), kTrue);
  const auto opens = bus_.Opens();
  ASSERT_EQ(opens.size(), 4u);
  EXPECT_EQ(opens[0].path, reader_.ReadPath());
  EXPECT_EQ(opens[0].access, 0u);
  EXPECT_EQ(opens[1].path, reader_.ReadPath());
  EXPECT_EQ(opens[2].path, reader_.WritePath());
  EXPECT_EQ(opens[2].access, 0u);
  EXPECT_EQ(opens[3].path, reader_.WritePath());
}

// An unrelated device is asked its IDs through a handle without access, and
// never opened for reading or writing.
TEST_F(TransportTest, SearchOpensNoOtherDeviceForUse) {
  DiscardThreadState();
  sim::SimulatedBus bus(clock_);
  sim::ScopedSimulation use(bus);
  bus.AddInterface({sim::HidDevicePath(0x046D, 0xC52B, -1, "7&kbd&0"), 0x046D, 0xC52B, true,
                    Vanish::kNever, ""});
  const sim::ReaderId r = bus.AddReader();
  ASSERT_EQ(FindReader(), kTrue);
  for (const sim::OpenRecord& o : bus.Opens()) {
    SCOPED_TRACE(o.path);
    if (o.path != bus.ReadPath(r) && o.path != bus.WritePath(r)) {
      EXPECT_EQ(o.access, 0u);
    }
  }
  DiscardThreadState();
  EXPECT_EQ(bus.OpenHandles().Total(), 0u);
}

// Two identical readers, the first's interface 0 held by another program
// (not shared for reading): both interfaces come from the second. With the
// second gone, the search finds no reader and says the first is held.
TEST_F(TransportTest, ReaderWithAHeldInterfaceIsPassedOverForAnother) {
  const sim::ReaderId second = bus_.AddReader();
  const platform::Handle holder = bus_.CreateFileA(
      reader_.ReadPath().c_str(), platform::kGenericRead, 0, nullptr, platform::kOpenExisting, 0);
  ASSERT_GT(holder, 0);

  ASSERT_EQ(FindReader(), kTrue);
  EXPECT_EQ(State().mstrReadDevicePath, platform::AnsiToWide(bus_.ReadPath(second)));
  EXPECT_EQ(State().mstrWriteDevicePath, platform::AnsiToWide(bus_.WritePath(second)));
  ASSERT_EQ(modHidAPIs::OpenHIDInterfaces(), kTrue);
  modHidAPIs::SetReaderEnabled(kTrue);
  EXPECT_TRUE(bus_.State(second).enabled);
  EXPECT_FALSE(reader_.Lights().enabled);
  modHidAPIs::CloseHIDInterfaces();

  bus_.Unplug(second);
  EXPECT_EQ(FindReader(), kFalse);
  EXPECT_EQ(bus_.GetLastError(), platform::kErrorSharingViolation);
  EXPECT_EQ(State().mstrReadDevicePath, Text());
  EXPECT_EQ(State().mstrWriteDevicePath, platform::AnsiToWide(reader_.WritePath()));
  EXPECT_EQ(bus_.OpenHandles().files, 1u);  // the holder's
  EXPECT_TRUE(bus_.CloseHandle(holder));
}

// An interface whose device the system cannot tell is a device of its own:
// with the first reader's interface 0 held and no device told, the search
// pairs nothing of two readers and finds no reader.
TEST_F(TransportTest, InterfacesOfUntoldDevicesAreNeverPaired) {
  bus_.AddReader();
  const platform::Handle holder = bus_.CreateFileA(
      reader_.ReadPath().c_str(), platform::kGenericRead, 0, nullptr, platform::kOpenExisting, 0);
  ASSERT_GT(holder, 0);
  for (std::uint64_t nth = 1; nth <= 8; ++nth)
    bus_.FailCall(sim::Op::kGetInterfaceDeviceId, nth, platform::kErrorGenFailure);

  EXPECT_EQ(FindReader(), kFalse);
  const Text read = State().mstrReadDevicePath, write = State().mstrWriteDevicePath;
  EXPECT_FALSE(!read.empty() && !write.empty()) << "paired interfaces of untold devices";
  EXPECT_TRUE(bus_.CloseHandle(holder));
}

// The search's handles are the ones the open keeps: each interface is opened
// once. Handles no open adopted are closed by the next search.
TEST_F(TransportTest, OpenAdoptsTheSearchsHandles) {
  ASSERT_EQ(FindReader(), kTrue);
  const platform::Handle read = State().mhFoundReadHandle;
  const platform::Handle write = State().mhFoundWriteHandle;
  const std::size_t opens = bus_.Opens().size();
  ASSERT_EQ(modHidAPIs::OpenHIDInterfaces(), kTrue);
  EXPECT_EQ(bus_.Opens().size(), opens);
  EXPECT_EQ(State().mhReadHandle, read);
  EXPECT_EQ(State().mhWriteHandle, write);
  EXPECT_EQ(State().mhFoundReadHandle, 0);
  modHidAPIs::CloseHIDInterfaces();
  EXPECT_EQ(bus_.OpenHandles().files, 0u);

  ASSERT_EQ(FindReader(), kTrue);
  ASSERT_EQ(FindReader(), kTrue);
  EXPECT_EQ(bus_.OpenHandles().files, 2u);
}

TEST_F(TransportTest, EverySearchFillsTheSecurityRecordAndProbesWithIt) {
  sim::SimulatedBus empty(clock_);
  {
    sim::ScopedSimulation nothing(empty);
    EXPECT_EQ(FindReader(), kFalse);
  }
  // Filled also by a search that found nothing.
  EXPECT_EQ(State().mudtSecurity.nLength, sizeof(platform::SecurityAttributes));
  EXPECT_EQ(State().mudtSecurity.lpSecurityDescriptor, nullptr);
  EXPECT_EQ(State().mudtSecurity.bInheritHandle, -1);

  State().mudtSecurity = {};
  ASSERT_EQ(FindReader(), kTrue);
  EXPECT_EQ(State().mudtSecurity.nLength, sizeof(platform::SecurityAttributes));
  for (const sim::OpenRecord& o : bus_.Opens()) {
    SCOPED_TRACE(o.path);
    ASSERT_TRUE(o.hadSecurity);
    EXPECT_EQ(o.security.nLength, sizeof(platform::SecurityAttributes));
    EXPECT_EQ(o.security.lpSecurityDescriptor, nullptr);
    EXPECT_EQ(o.security.bInheritHandle, -1);
    EXPECT_EQ(o.disposition, platform::kOpenExisting);
  }
}

TEST_F(TransportTest, SearchWhileOpenFailsAndLeavesTheHandlesWorking) {
  OpenEnabled();
  const auto handles = std::make_pair(State().mhReadHandle, State().mhWriteHandle);

  // The write interface is held sharing read only, so its probe fails.
  EXPECT_EQ(FindReader(), kFalse);
  EXPECT_EQ(State().mstrReadDevicePath, platform::AnsiToWide(reader_.ReadPath()));
  // The state held a write path from the earlier search. That it is empty now shows that a search
  // drops the old paths before it looks.
  EXPECT_EQ(State().mstrWriteDevicePath, Text());
  EXPECT_EQ(std::make_pair(State().mhReadHandle, State().mhWriteHandle), handles);

  modHidAPIs::SignalReadResult(kTrue);
  EXPECT_EQ(reader_.OutputReports(), std::vector<Bytes>{B({2, 0x81, 7, 0, 0, 0, 0, 0})});
  ASSERT_TRUE(reader_.Scan("A1"));
  // The literal is split because a hex escape takes every hex digit that follows: "\x02A1" in one
  // piece would be read as a single character.
  EXPECT_EQ(modHidAPIs::ReadData(100), Text(L"\x1c\x02"
                                            L"A1\x03\x1d"));
}

TEST_F(TransportTest, ConnectionCheckAsksThePlatformOnlyWithBothHandlesOpen) {
  EXPECT_EQ(IsDeviceConnected(), kFalse);
  // With both handles still 0 the answer is given without a platform call.
  EXPECT_EQ(bus_.CallCount(sim::Op::kHidD_GetAttributes), 0u);

  Open();
  EXPECT_EQ(IsDeviceConnected(), kTrue);
  reader_.Unplug();
  EXPECT_EQ(IsDeviceConnected(), kFalse);
  // A reader plugged in again is a new device: the old handles stay dead.
  reader_.Replug();
  EXPECT_EQ(IsDeviceConnected(), kFalse);
}

// The handles opened before a replug stay dead, but a new search and a new open reach the reader
// again.
TEST_F(TransportTest, ReaderIsFoundAgainAfterReplug) {
  reader_.Unplug();
  EXPECT_EQ(FindReader(), kFalse);
  EXPECT_EQ(State().mstrReadDevicePath, Text());
  reader_.Replug();
  EXPECT_EQ(FindReader(), kTrue);
  EXPECT_EQ(modHidAPIs::OpenHIDInterfaces(), kTrue);
  EXPECT_EQ(IsDeviceConnected(), kTrue);
}

}  // namespace
}  // namespace transport_test
