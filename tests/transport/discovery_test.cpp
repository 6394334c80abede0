// Finding the reader's two interfaces among the HID interfaces listed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <ostream>
#include <string>
#include <vector>

#include "transport_fixture.h"

namespace transport_test {
namespace {

using modHidAPIs::FindReader;
using modHidAPIs::IsDeviceConnected;
using sim::Vanish;

// Both ids have to match for an interface to count: the table lists the same two paths under
// vendor 0x1234 and under product 289, and expects neither to be recorded.
constexpr std::uint16_t kVid = orvane::kReaderVendorId;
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

// Entries are probed in list order, a later match replaces an earlier one of the same kind, and
// the search ends once both paths are set. TwoReadersInterleaved shows all three: index 0 gives
// the read path, index 1 replaces it, index 2 gives the write path, so the result is 1 and 2 and
// index 3 is not reached.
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
    {"TwoReadersInterleaved", {{A0}, {B0}, {A1}, {B1}}, true, 1, 2},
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
  // The bus takes openable before vanish, the reverse of Listed, so the fields are passed by name.
  // The order of the calls is the order that readIndex and writeIndex count in.
  for (const Listed& l : c.listed) bus_.AddInterface({l.path, l.vid, l.pid, l.openable, l.vanish});

  EXPECT_EQ(FindReader(), c.found ? kTrue : kFalse);

  const auto expected = [&](int i) {
    return i < 0 ? Text() : platform::AnsiToWide(c.listed[static_cast<std::size_t>(i)].path);
  };
  const modHidAPIs::TransportState& s = modHidAPIs::ThreadState();
  EXPECT_EQ(s.mstrReadDevicePath, expected(c.readIndex));
  EXPECT_EQ(s.mstrWriteDevicePath, expected(c.writeIndex));
  // A search only records paths; the handles stay 0 until OpenHIDInterfaces.
  EXPECT_EQ(s.mhReadHandle, 0);
  EXPECT_EQ(s.mhWriteHandle, 0);
  // Every probe handle and the device set are released by the search.
  EXPECT_EQ(bus_.OpenHandles().Total(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Listings, DiscoveryTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The search stops as soon as both paths are set: nothing after is probed.
TEST_F(TransportTest, SearchProbesNothingAfterBothPathsAreSet) {
  // Added after the fixture's reader, so it is listed last, and a search that went on would show
  // up as a third open.
  bus_.AddInterface({Path(-1, "7&late&0"), 0x1111, 0x2222});
  ASSERT_EQ(FindReader(), kTrue);
  const auto opens = bus_.Opens();
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_EQ(opens[0].path, reader_.ReadPath());
  EXPECT_EQ(opens[1].path, reader_.WritePath());
}

TEST_F(TransportTest, EverySearchFillsTheSecurityRecordAndProbesWithIt) {
  sim::SimulatedBus empty(clock_);
  {
    // Sends the platform calls to the empty bus until the block ends; the search after it reaches
    // the fixture's reader again.
    sim::ScopedSimulation nothing(empty);
    EXPECT_EQ(FindReader(), kFalse);
  }
  // Filled also by a search that found nothing.
  EXPECT_EQ(State().mudtSecurity.nLength, sizeof(platform::SecurityAttributes));
  EXPECT_EQ(State().mudtSecurity.lpSecurityDescriptor, nullptr);
  EXPECT_EQ(State().mudtSecurity.bInheritHandle, -1);

  // Cleared so that the values checked next can only come from the second search.
  State().mudtSecurity = {};
  ASSERT_EQ(FindReader(), kTrue);
  EXPECT_EQ(State().mudtSecurity.nLength, sizeof(platform::SecurityAttributes));
  // The first search probed on the other bus, so these records belong to the second search alone.
  for (const sim::OpenRecord& o : bus_.Opens()) {
    SCOPED_TRACE(o.path);
    ASSERT_TRUE(o.hadSecurity);
    EXPECT_EQ(o.security.nLength, sizeof(platform::SecurityAttributes));
    EXPECT_EQ(o.security.lpSecurityDescriptor, nullptr);
    EXPECT_EQ(o.security.bInheritHandle, -1);
    EXPECT_EQ(o.access, platform::kGenericRead | platform::kGenericWrite);
    EXPECT_EQ(o.share, platform::kFileShareRead | platform::kFileShareWrite);
    EXPECT_EQ(o.disposition, platform::kOpenExisting);
    EXPECT_EQ(o.flags, 0u);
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
