// The hidraw platform over a fake system: the records of the interface list,
// sharing, overlapped reads, writes, events and messages, and the transport
// on top of it. Every wait in here is either satisfied at once or 0-1 ms.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include "fake_system.h"
#include "tests/input_report_variants.h"
#include "transport/modHidAPIs.h"

using namespace OrvaneHID;

namespace hidraw_test {
namespace {

using platform::Handle;
using platform::kInvalidHandle;

constexpr std::uint32_t kReadWrite = platform::kGenericRead | platform::kGenericWrite;
constexpr std::uint32_t kShareBoth = platform::kFileShareRead | platform::kFileShareWrite;

// Every test runs with the reader's input reports unnumbered and numbered;
// what the platform hands over is the same in both.
class HidrawPlatformTest : public ::testing::TestWithParam<sim::InputReports> {
 protected:
  HidrawPlatformTest() : p(sys), use(p) {
    sys.Add({0, 3, 0x1111, 0x0120, 0, 1, "1-1"});  // another vendor
    sys.Add({1, 3, modHidAPIs::kReaderVendorId, 0x0120, 0, 2, "1-2"}, GetParam());
    sys.Add({2, 3, modHidAPIs::kReaderVendorId, 0x0120, 1, 2, "1-2"});
  }
  ~HidrawPlatformTest() override { modHidAPIs::DiscardThreadState(); }

  std::string PathOf(int number) {
    auto info = platform::hidraw::ReadInterface(sys.Sys(), "hidraw" + std::to_string(number));
    return platform::hidraw::DevicePath(*info);
  }
  Handle Open(int number, std::uint32_t access, std::uint32_t share, std::uint32_t flags = 0) {
    return p.CreateFileA(PathOf(number).c_str(), access, share, nullptr, platform::kOpenExisting,
                         flags);
  }
  // The reader sends an input report that the host reads as the lead byte
  // and then these bytes.
  void SendReport(std::initializer_list<std::uint8_t> afterLead) {
    std::vector<std::uint8_t> r(64, 0);
    r[0] = sim::LeadByte(GetParam());
    std::copy(afterLead.begin(), afterLead.end(), r.begin() + 1);
    sys.Send(1, sim::WireReport(r, GetParam()));
  }
  // The device's side of a node: what it received (the FIFO's queue, kept
  // while the test holds it even when the host closes its handle).
  class DeviceSide {
   public:
    DeviceSide(const FakeSystem& sys, int number)
        : fd_(open((sys.Dev() + "/hidraw" + std::to_string(number)).c_str(),
                   O_RDONLY | O_NONBLOCK)) {}
    ~DeviceSide() { close(fd_); }
    std::vector<std::uint8_t> Received() {
      std::vector<std::uint8_t> bytes(256);
      const ssize_t n = read(fd_, bytes.data(), bytes.size());
      bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
      return bytes;
    }

   private:
    int fd_;
  };

  FakeSystem sys;
  FakeHidraw p;
  platform::ScopedThreadHidPlatform use;
};

TEST_P(HidrawPlatformTest, InterfaceListRecordsFollowTheSystemsRules) {
  platform::Guid guid{};
  p.HidD_GetHidGuid(&guid);
  const Handle set =
      p.SetupDiGetClassDevsA(&guid, platform::kDigcfPresent | platform::kDigcfDeviceInterface);
  ASSERT_NE(set, kInvalidHandle);
  platform::DeviceInterfaceData iface{};
  iface.cbSize = sizeof(iface) + 1;
  EXPECT_FALSE(p.SetupDiEnumDeviceInterfaces(set, &guid, 0, &iface));
  EXPECT_EQ(p.GetLastError(), platform::kErrorInvalidUserBuffer);
  iface.cbSize = sizeof(iface);
  ASSERT_TRUE(p.SetupDiEnumDeviceInterfaces(set, &guid, 1, &iface));
  EXPECT_TRUE(iface.InterfaceClassGuid == guid);

  std::uint32_t needed = 0;
  EXPECT_FALSE(p.SetupDiGetDeviceInterfaceDetailA(set, &iface, nullptr, 0, &needed));
  EXPECT_EQ(p.GetLastError(), platform::kErrorInsufficientBuffer);
  const std::string path = PathOf(1);
  EXPECT_EQ(needed, platform::kDetailPathOffset + path.size() + 1);

  std::vector<std::uint8_t> detail(needed + 1, 0);
  detail[0] = platform::kDetailRecordSize + 1;
  EXPECT_FALSE(p.SetupDiGetDeviceInterfaceDetailA(set, &iface, detail.data(), needed, nullptr));
  EXPECT_EQ(p.GetLastError(), platform::kErrorInvalidUserBuffer);
  detail[0] = platform::kDetailRecordSize;
  EXPECT_FALSE(p.SetupDiGetDeviceInterfaceDetailA(set, &iface, detail.data(), needed - 1, nullptr));
  EXPECT_EQ(p.GetLastError(), platform::kErrorInsufficientBuffer);
  ASSERT_TRUE(p.SetupDiGetDeviceInterfaceDetailA(set, &iface, detail.data(), needed, nullptr));
  EXPECT_STREQ(reinterpret_cast<const char*>(detail.data() + platform::kDetailPathOffset),
               path.c_str());

  EXPECT_FALSE(p.SetupDiEnumDeviceInterfaces(set, &guid, 3, &iface));
  EXPECT_EQ(p.GetLastError(), platform::kErrorNoMoreItems);
  EXPECT_TRUE(p.SetupDiDestroyDeviceInfoList(set));
  EXPECT_FALSE(p.SetupDiDestroyDeviceInfoList(set));
  EXPECT_EQ(p.OpenHandleCount(), 0u);
}

TEST_P(HidrawPlatformTest, AnotherClassListsNothing) {
  const platform::Guid other{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  const Handle set = p.SetupDiGetClassDevsA(&other, platform::kDigcfDeviceInterface);
  platform::DeviceInterfaceData iface{};
  iface.cbSize = sizeof(iface);
  EXPECT_FALSE(p.SetupDiEnumDeviceInterfaces(set, &other, 0, &iface));
  EXPECT_EQ(p.GetLastError(), platform::kErrorNoMoreItems);
  p.SetupDiDestroyDeviceInfoList(set);
}

TEST_P(HidrawPlatformTest, OpensOnlyPathsItPresented) {
  const std::string refused[] = {
      sys.Dev() + "/hidraw1",
      "\\\\?\\hid#vid_f0e1&pid_0120&mi_00#hidraw9#{4d1e55b2-f16f-11cf-88cb-001111000030}",
  };
  for (const std::string& path : refused) {
    EXPECT_EQ(
        p.CreateFileA(path.c_str(), kReadWrite, kShareBoth, nullptr, platform::kOpenExisting, 0),
        kInvalidHandle)
        << path;
    EXPECT_EQ(p.GetLastError(), platform::kErrorFileNotFound) << path;
  }
}

// Flags of this process's descriptors open on a node.
std::vector<long> DescriptorFlags(const std::string& node) {
  std::vector<long> flags;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec).string() != node) continue;
    std::ifstream info("/proc/self/fdinfo/" + e.path().filename().string());
    std::string key;
    long value = 0;
    while (info >> key) {
      if (key == "flags:") {
        info >> std::oct >> value;
        flags.push_back(value);
      }
    }
  }
  return flags;
}

TEST_P(HidrawPlatformTest, HandlesAreNeverInheritedByStartedPrograms) {
  platform::SecurityAttributes inheritable{sizeof(platform::SecurityAttributes), nullptr, -1};
  const Handle h = p.CreateFileA(PathOf(1).c_str(), kReadWrite, kShareBoth, &inheritable,
                                 platform::kOpenExisting, platform::kFileFlagOverlapped);
  ASSERT_NE(h, kInvalidHandle);
  const auto flags = DescriptorFlags(sys.Dev() + "/hidraw1");
  ASSERT_EQ(flags.size(), 1u);
  EXPECT_TRUE(flags[0] & O_CLOEXEC);
  p.CloseHandle(h);
  EXPECT_TRUE(DescriptorFlags(sys.Dev() + "/hidraw1").empty());
}

TEST_P(HidrawPlatformTest, SharingIsGrantedAsTheSystemGrantsIt) {
  struct Case {
    std::uint32_t firstShare, secondAccess, secondShare;
    bool secondOpens;
  } cases[] = {
      // The write interface held sharing reading only: no other writer.
      {platform::kFileShareRead, kReadWrite, kShareBoth, false},
      {platform::kFileShareRead, kReadWrite, platform::kFileShareRead, false},
      // Nor may anyone deny writing to a writer that is there.
      {kShareBoth, kReadWrite, platform::kFileShareRead, false},
      // Writers that share writing get along.
      {kShareBoth, kReadWrite, kShareBoth, true},
      // An open without write access does not conflict with a denial of it.
      {platform::kFileShareRead, platform::kGenericRead, kShareBoth, true},
  };
  for (const Case& c : cases) {
    const Handle first = Open(2, kReadWrite, c.firstShare);
    ASSERT_NE(first, kInvalidHandle);
    const Handle second = Open(2, c.secondAccess, c.secondShare);
    EXPECT_EQ(second != kInvalidHandle, c.secondOpens) << c.firstShare << " " << c.secondShare;
    if (second == kInvalidHandle)
      EXPECT_EQ(p.GetLastError(), platform::kErrorSharingViolation);
    else
      p.CloseHandle(second);
    p.CloseHandle(first);
    // Closing the first lets anyone in again.
    const Handle again = Open(2, kReadWrite, platform::kFileShareRead);
    EXPECT_NE(again, kInvalidHandle);
    p.CloseHandle(again);
  }
  EXPECT_EQ(p.OpenHandleCount(), 0u);
}

// A handle reads only with read access and writes only with write access,
// whatever its descriptor could do.
TEST_P(HidrawPlatformTest, ReadsAndWritesNeedTheAccessOfTheHandle) {
  struct Case {
    std::uint32_t access;
    bool reads, writes;
  } cases[] = {
      {platform::kGenericRead, true, false},
      {platform::kGenericWrite, false, true},
      {kReadWrite, true, true},
      {0, false, false},
  };
  const std::vector<std::uint8_t> command{2, 0x80, 0, 0, 0, 0, 0, 0};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.access);
    const Handle in = Open(1, c.access, kShareBoth);
    const Handle out = Open(2, c.access, kShareBoth);
    ASSERT_NE(in, kInvalidHandle);
    ASSERT_NE(out, kInvalidHandle);
    // The device's side stays open: a FIFO that no one writes hangs up.
    const int device = open((sys.Dev() + "/hidraw1").c_str(), O_WRONLY | O_NONBLOCK);
    SendReport({0x81, 'Q'});
    std::uint8_t buffer[64] = {};
    std::uint32_t n = 0;
    EXPECT_EQ(p.ReadFile(in, buffer, 64, &n, nullptr), c.reads);
    if (!c.reads) {
      EXPECT_EQ(p.GetLastError(), platform::kErrorAccessDenied);
      EXPECT_EQ(n, 0u);
    }
    EXPECT_EQ(p.WriteFile(out, command.data(), 8, &n, nullptr), c.writes);
    if (!c.writes) {
      EXPECT_EQ(p.GetLastError(), platform::kErrorAccessDenied);
    }
    if (device >= 0) close(device);
    p.CloseHandle(in);
    p.CloseHandle(out);
  }
}

// Openers that arrive at the same moment, in two processes or two threads,
// all get the node when every one of them shares everything.
TEST(HidrawSharing, OpenersArrivingTogetherAreAllGranted) {
  FakeSystem sys;
  sys.Add({0});
  const std::string path =
      platform::hidraw::DevicePath(*platform::hidraw::ReadInterface(sys.Sys(), "hidraw0"));
  // The opens refused in a loop of them.
  auto refused = [&] {
    FakeHidraw p(sys);
    int count = 0;
    for (int i = 0; i < 2000; ++i) {
      const Handle h =
          p.CreateFileA(path.c_str(), kReadWrite, kShareBoth, nullptr, platform::kOpenExisting, 0);
      if (h == kInvalidHandle)
        ++count;
      else
        p.CloseHandle(h);
    }
    return count;
  };
  const pid_t child = fork();
  if (child == 0) _exit(refused() ? 1 : 0);
  int inThread = 0;
  std::thread other([&] { inThread = refused(); });
  EXPECT_EQ(refused(), 0);
  other.join();
  EXPECT_EQ(inThread, 0);
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Two readers whose node numbers interleave: the search takes both
// interfaces of one of them, never interface 0 of one and 1 of the other.
TEST(HidrawSearch, PairsTheInterfacesOfOneDevice) {
  FakeSystem sys;
  sys.Add({0, 3, modHidAPIs::kReaderVendorId, 0x0120, 0, 2, "1-1"});
  sys.Add({1, 3, modHidAPIs::kReaderVendorId, 0x0120, 0, 2, "1-2"});
  sys.Add({2, 3, modHidAPIs::kReaderVendorId, 0x0120, 1, 2, "1-1"});
  sys.Add({3, 3, modHidAPIs::kReaderVendorId, 0x0120, 1, 2, "1-2"});
  FakeHidraw p(sys);
  platform::ScopedThreadHidPlatform use(p);
  ASSERT_TRUE(modHidAPIs::FindReader());
  const auto& s = modHidAPIs::ThreadState();
  auto usbDevice = [&](const auto& path) {
    const auto node = platform::hidraw::NodeFromDevicePath(platform::WideToAnsi(path));
    return fs::canonical(sys.Sys() + "/class/hidraw/" + node.value_or("none") + "/device/../..");
  };
  EXPECT_EQ(usbDevice(s.mstrReadDevicePath), usbDevice(s.mstrWriteDevicePath));
  modHidAPIs::DiscardThreadState();
}

// Two identical readers, another program holding the first's interface 0
// with a flock: both interfaces come from the second, and the first's free
// interface 1 is let go. With the second gone, no reader is found, and the
// search says the first is held.
TEST(HidrawSearch, AReaderWithAHeldInterfaceIsPassedOverForAnother) {
  FakeSystem sys;
  sys.Add({0, 3, modHidAPIs::kReaderVendorId, 0x0120, 0, 2, "1-1"});
  sys.Add({1, 3, modHidAPIs::kReaderVendorId, 0x0120, 1, 2, "1-1"});
  sys.Add({2, 3, modHidAPIs::kReaderVendorId, 0x0120, 0, 2, "1-2"});
  sys.Add({3, 3, modHidAPIs::kReaderVendorId, 0x0120, 1, 2, "1-2"});
  const int other = open((sys.Dev() + "/hidraw0").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
  FakeHidraw p(sys);
  platform::ScopedThreadHidPlatform use(p);
  auto node = [](const OrvaneHID::Text& path) {
    return platform::hidraw::NodeFromDevicePath(platform::WideToAnsi(path)).value_or("");
  };

  ASSERT_TRUE(modHidAPIs::FindReader());
  EXPECT_EQ(node(modHidAPIs::ThreadState().mstrReadDevicePath), "hidraw2");
  EXPECT_EQ(node(modHidAPIs::ThreadState().mstrWriteDevicePath), "hidraw3");
  ASSERT_TRUE(modHidAPIs::OpenHIDInterfaces());
  EXPECT_EQ(p.OpenHandleCount(), 3u);  // the two interfaces and the read event
  modHidAPIs::CloseHIDInterfaces();

  sys.Remove(2);
  sys.Remove(3);
  EXPECT_FALSE(modHidAPIs::FindReader());
  EXPECT_EQ(p.GetLastError(), platform::kErrorSharingViolation);
  EXPECT_EQ(node(modHidAPIs::ThreadState().mstrWriteDevicePath), "hidraw1");
  EXPECT_TRUE(modHidAPIs::ThreadState().mstrReadDevicePath.empty());
  modHidAPIs::DiscardThreadState();
  EXPECT_EQ(p.OpenHandleCount(), 0u);
  close(other);
}

// A keyboard beside the reader: the search and the open take the reader
// without opening the keyboard's node at all (its IDs come from sysfs).
TEST(HidrawSearch, OpensNoNodeOfAnotherDevice) {
  FakeSystem sys;
  sys.Add({0, 3, 0x046D, 0xC52B, 0, 1, "1-1"});
  sys.Add({1, 3, modHidAPIs::kReaderVendorId, 0x0120, 0, 2, "1-2"});
  sys.Add({2, 3, modHidAPIs::kReaderVendorId, 0x0120, 1, 2, "1-2"});
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, (sys.Dev() + "/hidraw0").c_str(), IN_OPEN), 0);
  {
    FakeHidraw p(sys);
    platform::ScopedThreadHidPlatform use(p);
    ASSERT_TRUE(modHidAPIs::FindReader());
    ASSERT_TRUE(modHidAPIs::OpenHIDInterfaces());
    modHidAPIs::DiscardThreadState();
  }
  char events[4096];
  EXPECT_LT(read(watch, events, sizeof(events)), 0) << "the keyboard's node was opened";
  close(watch);
}

// Nodes replaced between the search and the open: a handle whose device
// has gone is not taken, its path is opened again. A reader plugged in again
// at the same nodes is opened; one whose interface 0 alone was replaced gets
// a read handle that answers, never one on a device that has gone.
TEST(HidrawSearch, AnOpenAfterTheNodesWereReplacedTakesWhatIsThereNow) {
  for (const bool both : {false, true}) {
    SCOPED_TRACE(both ? "both nodes replaced" : "interface 0 replaced");
    FakeSystem sys;
    sys.Add({0, 3, modHidAPIs::kReaderVendorId, 0x0120, 0, 2, "1-1"});
    sys.Add({1, 3, modHidAPIs::kReaderVendorId, 0x0120, 1, 2, "1-1"});
    FakeHidraw p(sys);
    platform::ScopedThreadHidPlatform use(p);
    ASSERT_TRUE(modHidAPIs::FindReader());
    sys.Remove(0);
    sys.Add({0, 3, modHidAPIs::kReaderVendorId, 0x0120, 0, 2, "1-7"});
    if (both) {
      sys.Remove(1);
      sys.Add({1, 3, modHidAPIs::kReaderVendorId, 0x0120, 1, 2, "1-7"});
    }
    ASSERT_TRUE(modHidAPIs::OpenHIDInterfaces());
    const auto& s = modHidAPIs::ThreadState();
    platform::HidAttributes attributes{};
    attributes.Size = sizeof(attributes);
    EXPECT_TRUE(p.HidD_GetAttributes(s.mhReadHandle, &attributes));
    EXPECT_TRUE(p.HidD_GetAttributes(s.mhWriteHandle, &attributes));
    modHidAPIs::DiscardThreadState();
    EXPECT_EQ(p.OpenHandleCount(), 0u);
  }
}

TEST_P(HidrawPlatformTest, TransportFindsOpensAndHoldsTheReader) {
  ASSERT_TRUE(modHidAPIs::FindReader());
  const auto& s = modHidAPIs::ThreadState();
  EXPECT_EQ(platform::WideToAnsi(s.mstrReadDevicePath), PathOf(1));
  EXPECT_EQ(platform::WideToAnsi(s.mstrWriteDevicePath), PathOf(2));
  ASSERT_TRUE(modHidAPIs::OpenHIDInterfaces());
  EXPECT_TRUE(modHidAPIs::IsDeviceConnected());

  // Another thread's transport state cannot take the reader meanwhile.
  std::thread other([this] {
    platform::ScopedThreadHidPlatform mine(p);
    EXPECT_FALSE(modHidAPIs::FindReader());
    EXPECT_TRUE(modHidAPIs::ThreadState().mstrWriteDevicePath.empty());
    EXPECT_FALSE(modHidAPIs::ThreadState().mstrReadDevicePath.empty());
    modHidAPIs::DiscardThreadState();
  });
  other.join();
  EXPECT_TRUE(modHidAPIs::IsDeviceConnected());

  modHidAPIs::CloseHIDInterfaces();
  std::thread after([this] {
    platform::ScopedThreadHidPlatform mine(p);
    EXPECT_TRUE(modHidAPIs::FindReader());
    modHidAPIs::DiscardThreadState();
  });
  after.join();
  modHidAPIs::DiscardThreadState();
  EXPECT_EQ(p.OpenHandleCount(), 0u);
}

TEST_P(HidrawPlatformTest, CancelledReadLeavesTheReportQueued) {
  const Handle h = Open(1, kReadWrite, kShareBoth, platform::kFileFlagOverlapped);
  const Handle event = p.CreateEventA(nullptr, true, false, nullptr);
  platform::Overlapped ov{};
  ov.hEvent = event;
  std::uint8_t buffer[64] = {};
  std::uint32_t count = 99;

  EXPECT_FALSE(p.ReadFile(h, buffer, 64, &count, &ov));
  EXPECT_EQ(p.GetLastError(), platform::kErrorIoPending);
  EXPECT_FALSE(p.GetOverlappedResult(h, &ov, &count, false));
  EXPECT_EQ(p.GetLastError(), platform::kErrorIoIncomplete);
  EXPECT_EQ(p.WaitForSingleObject(event, 0), platform::kWaitTimeout);
  EXPECT_TRUE(p.CancelIo(h));
  EXPECT_FALSE(p.GetOverlappedResult(h, &ov, &count, true));
  EXPECT_EQ(p.GetLastError(), platform::kErrorOperationAborted);
  EXPECT_EQ(count, 0u);

  // A report that arrives after the cancel is there for the next read, at once.
  SendReport({0x82, 'O', 'K'});
  p.ResetEvent(event);
  ASSERT_TRUE(p.ReadFile(h, buffer, 64, &count, &ov));
  EXPECT_EQ(count, 64u);
  EXPECT_EQ(buffer[0], sim::LeadByte(GetParam()));
  EXPECT_EQ(buffer[2], 'O');
  EXPECT_EQ(p.WaitForSingleObject(event, 0), platform::kWaitObject0);

  // A pending read completes through the wait once a report is queued.
  p.ResetEvent(event);
  std::memset(buffer, 0, sizeof(buffer));
  EXPECT_FALSE(p.ReadFile(h, buffer, 64, &count, &ov));
  SendReport({0x81, 'Z'});
  EXPECT_EQ(p.WaitForSingleObject(event, 10000), platform::kWaitObject0);
  EXPECT_TRUE(p.GetOverlappedResult(h, &ov, &count, true));
  EXPECT_EQ(count, 64u);
  EXPECT_EQ(buffer[2], 'Z');

  p.CloseHandle(event);
  p.CloseHandle(h);
  EXPECT_EQ(p.OpenHandleCount(), 0u);
}

TEST_P(HidrawPlatformTest, ReadDataDecodesQueuedReportsAndNoticesTheUnplug) {
  ASSERT_TRUE(modHidAPIs::FindReader());
  ASSERT_TRUE(modHidAPIs::OpenHIDInterfaces());
  SendReport({0x83, 'A', 'B', 0x0D, 0, 0, 0, 0, 0, 0x82, 0, 'C'});
  SendReport({0x01, 'D'});
  EXPECT_EQ(modHidAPIs::ReadData(1), L"AB\r\nCD");
  EXPECT_TRUE(modHidAPIs::GetDeviceReady());  // the last pass timed out; still attached

  p.unplugged.insert("hidraw2");
  EXPECT_EQ(modHidAPIs::ReadData(0), L"");
  EXPECT_FALSE(modHidAPIs::GetDeviceReady());
  EXPECT_FALSE(modHidAPIs::IsDeviceConnected());
}

TEST_P(HidrawPlatformTest, OutputReportsReachTheWriteInterface) {
  DeviceSide read(sys, 1), write(sys, 2);
  ASSERT_TRUE(modHidAPIs::FindReader());
  ASSERT_TRUE(modHidAPIs::OpenHIDInterfaces());
  modHidAPIs::SetReaderEnabled(OrvaneHID::kTrue);
  EXPECT_EQ(write.Received(), (std::vector<std::uint8_t>{2, 0x80, 0, 0, 0, 0, 0, 0}));
  modHidAPIs::SignalReadResult(OrvaneHID::kTrue);
  EXPECT_EQ(write.Received(), (std::vector<std::uint8_t>{2, 0x81, 7, 0, 0, 0, 0, 0}));
  modHidAPIs::CloseHIDInterfaces();  // disables the reader first
  EXPECT_EQ(write.Received(), (std::vector<std::uint8_t>{2, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(read.Received().empty());
}

TEST_P(HidrawPlatformTest, ReadsAndWritesTakeWholeReportsOfTheInterface) {
  const Handle in = Open(1, kReadWrite, kShareBoth);
  const Handle out = Open(2, kReadWrite, platform::kFileShareRead);
  ASSERT_NE(in, kInvalidHandle);
  ASSERT_NE(out, kInvalidHandle);
  std::uint8_t buffer[65] = {};
  std::uint32_t n = 0;
  struct Case {
    Handle h;
    std::vector<std::uint8_t> bytes;
    std::uint32_t error;  // 0: written
  } writes[] = {
      {out, {2, 0x80, 0, 0, 0, 0, 0, 0}, 0},
      {out, {3, 0x80, 0, 0, 0, 0, 0, 0}, platform::kErrorInvalidParameter},  // no such report
      {out, {0, 0x80, 0, 0, 0, 0, 0, 0}, platform::kErrorInvalidParameter},  // numbered
      {out, {2, 0x80, 0, 0, 0, 0, 0}, platform::kErrorInvalidParameter},     // short
      {out, {2, 0x80, 0, 0, 0, 0, 0, 0, 0}, platform::kErrorInvalidParameter},
      {in, {2, 0x80, 0, 0, 0, 0, 0, 0}, platform::kErrorInvalidFunction},  // input only
  };
  DeviceSide device(sys, 2);
  for (const Case& c : writes) {
    const bool ok =
        p.WriteFile(c.h, c.bytes.data(), static_cast<std::uint32_t>(c.bytes.size()), &n, nullptr);
    EXPECT_EQ(ok, c.error == 0) << c.bytes.size() << " " << int(c.bytes[0]);
    if (!ok) {
      EXPECT_EQ(p.GetLastError(), c.error);
    }
  }
  EXPECT_EQ(device.Received(), (std::vector<std::uint8_t>{2, 0x80, 0, 0, 0, 0, 0, 0}));

  SendReport({0x81, 'Q'});
  EXPECT_FALSE(p.ReadFile(in, buffer, 63, &n, nullptr));  // shorter than a report
  EXPECT_EQ(p.GetLastError(), platform::kErrorInvalidUserBuffer);
  EXPECT_FALSE(p.ReadFile(out, buffer, 64, &n, nullptr));
  EXPECT_EQ(p.GetLastError(), platform::kErrorInvalidFunction);
  ASSERT_TRUE(p.ReadFile(in, buffer, 65, &n, nullptr));  // the report is still there
  EXPECT_EQ(n, 64u);
  EXPECT_EQ(buffer[2], 'Q');
  p.CloseHandle(in);
  p.CloseHandle(out);
}

// A node number freed by an unplug goes to the next device: a path listed
// before must not open whatever has the number now.
// A handle without access asks the device's attributes: sysfs answers them,
// the node is not opened, and the handle takes no part in sharing.
TEST_P(HidrawPlatformTest, AHandleWithoutAccessOpensNoNodeAndSharesEverything) {
  const Handle holder = Open(1, kReadWrite, 0);
  ASSERT_NE(holder, kInvalidHandle);
  const Handle h = Open(1, 0, 0);
  ASSERT_NE(h, kInvalidHandle);
  EXPECT_EQ(DescriptorFlags(sys.Dev() + "/hidraw1").size(), 1u);  // the holder's only
  platform::HidAttributes a{};
  a.Size = sizeof(a);
  ASSERT_TRUE(p.HidD_GetAttributes(h, &a));
  EXPECT_EQ(a.VendorID, modHidAPIs::kReaderVendorId);
  EXPECT_EQ(a.ProductID, 0x0120);
  EXPECT_EQ(a.VersionNumber, 0x0102);
  p.CloseHandle(holder);
  const Handle exclusive = Open(1, kReadWrite, 0);
  EXPECT_NE(exclusive, kInvalidHandle);
  p.CloseHandle(exclusive);

  std::uint8_t report[64] = {};
  std::uint32_t count = 0;
  EXPECT_FALSE(p.ReadFile(h, report, sizeof(report), &count, nullptr));
  EXPECT_EQ(p.GetLastError(), platform::kErrorAccessDenied);
  EXPECT_FALSE(p.WriteFile(h, report, 8, &count, nullptr));
  EXPECT_EQ(p.GetLastError(), platform::kErrorAccessDenied);

  // Once another device has the node's number, the handle's device is gone,
  // and the path no longer opens.
  const std::string listed = PathOf(1);
  sys.Remove(1);
  sys.Add({1, 3, 0x1111, 0x0120, 0, 2, "2-1"});
  EXPECT_FALSE(p.HidD_GetAttributes(h, &a));
  EXPECT_EQ(p.GetLastError(), platform::kErrorDeviceNotConnected);
  EXPECT_EQ(p.CreateFileA(listed.c_str(), 0, 0, nullptr, platform::kOpenExisting, 0),
            kInvalidHandle);
  EXPECT_EQ(p.GetLastError(), platform::kErrorFileNotFound);
  p.CloseHandle(h);
  EXPECT_EQ(p.OpenHandleCount(), 0u);
}

TEST_P(HidrawPlatformTest, AStalePathDoesNotOpenTheDeviceNowOnItsNode) {
  const std::string listed = PathOf(1);
  struct Case {
    NodeSpec now;
  } cases[] = {
      {{1, 3, 0x1111, 0x0120, 0, 2, "2-1"}},                       // another vendor
      {{1, 3, modHidAPIs::kReaderVendorId, 0x0121, 0, 2, "2-2"}},  // another product
      {{1, 3, modHidAPIs::kReaderVendorId, 0x0120, 1, 2, "2-3"}},  // another interface
  };
  for (const Case& c : cases) {
    sys.Remove(1);
    sys.Add(c.now);
    EXPECT_EQ(
        p.CreateFileA(listed.c_str(), kReadWrite, kShareBoth, nullptr, platform::kOpenExisting, 0),
        kInvalidHandle)
        << c.now.usbDevice;
    EXPECT_EQ(p.GetLastError(), platform::kErrorFileNotFound);
  }
  // The reader back on its number opens again.
  sys.Remove(1);
  sys.Add({1, 3, modHidAPIs::kReaderVendorId, 0x0120, 0, 2, "2-4"}, GetParam());
  const Handle h =
      p.CreateFileA(listed.c_str(), kReadWrite, kShareBoth, nullptr, platform::kOpenExisting, 0);
  EXPECT_NE(h, kInvalidHandle);
  p.CloseHandle(h);
  // And a device that answers with other IDs than its node's uevent is not it.
  p.unplugged.insert("hidraw1");
  EXPECT_EQ(Open(1, kReadWrite, kShareBoth), kInvalidHandle);
  EXPECT_EQ(p.GetLastError(), platform::kErrorFileNotFound);
  EXPECT_EQ(p.OpenHandleCount(), 0u);
}

// A device may send a report shorter than its descriptor says. The system
// hands it over at the interface's input report length, zero-filled, so the
// bytes of the report before it are not read again, not even by a transport
// that reads both into one buffer.
TEST_P(HidrawPlatformTest, AShortReportIsReadAtTheInterfacesLengthZeroFilled) {
  std::vector<std::uint8_t> full(64, 0);
  full[0] = sim::LeadByte(GetParam());
  for (std::size_t block = 0; block < 7; ++block) {
    full[block * 9 + 1] = 0x87;  // ready, 7 text bytes
    std::fill_n(full.begin() + static_cast<long>(block * 9 + 2), 7, block < 2 ? 'G' : 'C');
  }
  std::vector<std::uint8_t> shortReport(64, 0);
  shortReport[0] = full[0];
  shortReport[1] = 0x83;
  shortReport[2] = 'X', shortReport[3] = 'Y', shortReport[4] = 'Z';
  std::vector<std::uint8_t> shortWire = sim::WireReport(shortReport, GetParam());
  shortWire.resize(18);
  const std::wstring expected = std::wstring(14, L'G') + std::wstring(35, L'C') + L"XYZ";

  // Through the transport, both in one call.
  ASSERT_TRUE(modHidAPIs::FindReader());
  ASSERT_TRUE(modHidAPIs::OpenHIDInterfaces());
  sys.Send(1, sim::WireReport(full, GetParam()));
  sys.Send(1, shortWire);
  EXPECT_EQ(modHidAPIs::ReadData(1), expected);
  modHidAPIs::CloseHIDInterfaces();

  // And as the platform hands it over.
  const Handle h = Open(1, kReadWrite, kShareBoth);
  ASSERT_NE(h, kInvalidHandle);
  sys.Send(1, shortWire);
  std::uint8_t buffer[64];
  std::memset(buffer, 0xEE, sizeof(buffer));
  std::uint32_t n = 0;
  ASSERT_TRUE(p.ReadFile(h, buffer, 64, &n, nullptr));
  EXPECT_EQ(n, 64u);
  EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + 64), shortReport);
  p.CloseHandle(h);
}

// The reader unplugged and plugged in again while it is opened: the IDs and
// sysfs describe the reader now on the node's number, but the descriptor is
// on the one that left, whose reads would all fail.
TEST_P(HidrawPlatformTest, AnOpenChecksTheDeviceOfItsDescriptor) {
  bool replugged = false;
  p.beforeIdsQuery = [&] {
    if (std::exchange(replugged, true)) return;
    sys.Remove(1);
    sys.Add({1, 3, modHidAPIs::kReaderVendorId, 0x0120, 0, 2, "1-3"}, GetParam());
  };
  const std::string listed = PathOf(1);
  EXPECT_EQ(
      p.CreateFileA(listed.c_str(), kReadWrite, kShareBoth, nullptr, platform::kOpenExisting, 0),
      kInvalidHandle);
  EXPECT_EQ(p.GetLastError(), platform::kErrorFileNotFound);
  // The reader that came back opens by the same path.
  ASSERT_TRUE(replugged);
  Handle h =
      p.CreateFileA(listed.c_str(), kReadWrite, kShareBoth, nullptr, platform::kOpenExisting, 0);
  EXPECT_NE(h, kInvalidHandle);
  p.CloseHandle(h);

  // A descriptor on another node than sysfs names (a FIFO's number is 0:0).
  const std::string dev = sys.Sys() + "/class/hidraw/hidraw1/dev";
  FakeSystem::Write(dev, "241:1\n");
  EXPECT_EQ(Open(1, kReadWrite, kShareBoth), kInvalidHandle);
  EXPECT_EQ(p.GetLastError(), platform::kErrorFileNotFound);
  FakeSystem::Write(dev, "0:0\n");
  h = Open(1, kReadWrite, kShareBoth);
  EXPECT_NE(h, kInvalidHandle);
  p.CloseHandle(h);
  EXPECT_EQ(p.OpenHandleCount(), 0u);
}

// Started with its standard descriptors closed, a program's next opens take
// their numbers: none may be a node, or its output would go to the device.
TEST_P(HidrawPlatformTest, DescriptorsStayAboveTheStandardOnes) {
  DeviceSide read(sys, 1), write(sys, 2);
  const pid_t child = fork();
  if (child == 0) {
    for (int fd = 0; fd < 3; ++fd) close(fd);
    bool ok = modHidAPIs::FindReader() && modHidAPIs::OpenHIDInterfaces();
    modHidAPIs::SetReaderEnabled(OrvaneHID::kTrue);
    // What the program writes there goes nowhere, and nothing is left there.
    for (int fd = 0; fd < 3; ++fd) ok = ::write(fd, "TEXT", 4) < 0 && errno == EBADF && ok;
    modHidAPIs::CloseHIDInterfaces();
    _exit(ok ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(read.Received().empty());
  EXPECT_EQ(write.Received(),
            (std::vector<std::uint8_t>{2, 0x80, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_P(HidrawPlatformTest, ADeviceWhoseDescriptorIsBrokenCannotBeOpened) {
  sys.SetReportDescriptor(1, {0x85, 0x00, 0x75, 0x08, 0x95, 0x3F, 0x81, 0x02});  // report ID 0
  EXPECT_EQ(Open(1, kReadWrite, kShareBoth), kInvalidHandle);
  EXPECT_EQ(p.GetLastError(), platform::kErrorGenFailure);
  EXPECT_FALSE(modHidAPIs::FindReader());
  EXPECT_EQ(p.OpenHandleCount(), 0u);
}

TEST_P(HidrawPlatformTest, WriteOnAClosedHandleIsAnInvalidHandle) {
  std::uint32_t written = 5;
  const std::uint8_t report[8] = {2};
  EXPECT_FALSE(p.WriteFile(0x4242, report, 8, &written, nullptr));
  EXPECT_EQ(p.GetLastError(), platform::kErrorInvalidHandle);
  EXPECT_EQ(modHidAPIs::writedatawithdata({7}), L"The handle is invalid.");
}

TEST_P(HidrawPlatformTest, NamedEventsAreSharedByName) {
  const Handle a = p.CreateEventA(nullptr, true, false, "shared");
  EXPECT_EQ(p.GetLastError(), platform::kErrorSuccess);
  const Handle b = p.CreateEventA(nullptr, true, false, "shared");
  EXPECT_EQ(p.GetLastError(), platform::kErrorAlreadyExists);
  const Handle c = p.CreateEventA(nullptr, true, true, nullptr);
  const Handle d = p.CreateEventA(nullptr, false, true, nullptr);
  EXPECT_EQ(p.WaitForSingleObject(a, 0), platform::kWaitTimeout);
  EXPECT_EQ(p.WaitForSingleObject(c, 0), platform::kWaitObject0);
  EXPECT_EQ(p.WaitForSingleObject(c, 0), platform::kWaitObject0);  // manual reset stays
  EXPECT_EQ(p.WaitForSingleObject(d, 0), platform::kWaitObject0);
  EXPECT_EQ(p.WaitForSingleObject(d, 0), platform::kWaitTimeout);  // auto reset takes it
  for (Handle h : {a, b, c, d}) EXPECT_TRUE(p.CloseHandle(h));
  // Once every handle is closed the name is free again.
  const Handle e = p.CreateEventA(nullptr, true, false, "shared");
  EXPECT_EQ(p.GetLastError(), platform::kErrorSuccess);
  p.CloseHandle(e);
  EXPECT_EQ(p.WaitForSingleObject(e, 0), platform::kWaitFailed);
  EXPECT_EQ(p.GetLastError(), platform::kErrorInvalidHandle);
}

TEST_P(HidrawPlatformTest, MessagesAreTheSystemsTexts) {
  struct Case {
    std::uint32_t code, size;
    const char* text;  // nullptr: no message
  } cases[] = {
      {1167, 128, "The device is not connected.\r\n"},
      {6, 128, "The handle is invalid.\r\n"},
      {0, 128, "The operation completed successfully.\r\n"},
      {6, 24, nullptr},  // one short of the text and its terminator
      {6, 25, "The handle is invalid.\r\n"},
      {12345, 128, nullptr},
  };
  for (const Case& c : cases) {
    char buffer[129] = {};
    const std::uint32_t n =
        p.FormatMessageA(platform::kFormatMessageFromSystem, c.code, buffer, c.size);
    if (!c.text) {
      EXPECT_EQ(n, 0u) << c.code;
      continue;
    }
    EXPECT_EQ(n, std::strlen(c.text)) << c.code;
    EXPECT_STREQ(buffer, c.text);
  }
}

// A read of a handle runs its calls on the same few handles again and again;
// once a handle is closed, by this thread or another, it names nothing, even
// while a pending read still holds its event.
TEST_P(HidrawPlatformTest, AClosedHandleNamesNothingEvenWhileAReadHoldsItsObject) {
  for (const bool closedElsewhere : {false, true}) {
    SCOPED_TRACE(closedElsewhere);
    const Handle h = Open(1, kReadWrite, kShareBoth, platform::kFileFlagOverlapped);
    const Handle event = p.CreateEventA(nullptr, true, false, nullptr);
    platform::Overlapped ov{};
    ov.hEvent = event;
    std::uint8_t buffer[64] = {};
    std::uint32_t n = 0;
    ASSERT_FALSE(p.ReadFile(h, buffer, 64, &n, &ov));  // the read holds the event
    ASSERT_EQ(p.WaitForSingleObject(event, 0), platform::kWaitTimeout);
    EXPECT_TRUE(p.ResetEvent(event));
    if (closedElsewhere) {
      std::thread([&] { EXPECT_TRUE(p.CloseHandle(event)); }).join();
    } else {
      EXPECT_TRUE(p.CloseHandle(event));
    }
    EXPECT_FALSE(p.ResetEvent(event));
    EXPECT_EQ(p.GetLastError(), platform::kErrorInvalidHandle);
    EXPECT_EQ(p.WaitForSingleObject(event, 0), platform::kWaitFailed);
    EXPECT_TRUE(p.CancelIo(h));
    EXPECT_TRUE(p.CloseHandle(h));
    EXPECT_FALSE(p.CancelIo(h));
    EXPECT_EQ(p.GetLastError(), platform::kErrorInvalidHandle);
  }
  EXPECT_EQ(p.OpenHandleCount(), 0u);
}

// Once the device has gone no read hands over a report, not even one it sent
// before: neither a read that looks at the queue first nor one that follows a
// completed read and goes straight to the wait.
TEST_P(HidrawPlatformTest, NoReportIsReadOnceTheDeviceHasGone) {
  const Handle streaming = Open(1, kReadWrite, kShareBoth, platform::kFileFlagOverlapped);
  const Handle fresh = Open(1, kReadWrite, kShareBoth, platform::kFileFlagOverlapped);
  const Handle event = p.CreateEventA(nullptr, true, false, nullptr);
  for (std::uint8_t tag : {'A', 'B', 'C'}) SendReport({0x81, tag});
  platform::Overlapped ov{};
  ov.hEvent = event;
  std::uint8_t buffer[64] = {};
  std::uint32_t n = 0;
  // Through the wait or at once, as the system may complete it.
  auto read = [&](Handle h) -> std::uint32_t {
    p.ResetEvent(event);
    if (p.ReadFile(h, buffer, 64, &n, &ov)) return platform::kErrorSuccess;
    if (p.GetLastError() != platform::kErrorIoPending) return p.GetLastError();
    EXPECT_EQ(p.WaitForSingleObject(event, 10000), platform::kWaitObject0);
    return p.GetOverlappedResult(h, &ov, &n, true) ? platform::kErrorSuccess : p.GetLastError();
  };
  ASSERT_EQ(read(streaming), platform::kErrorSuccess);
  EXPECT_EQ(buffer[2], 'A');
  sys.Remove(1);
  for (Handle h : {streaming, fresh, streaming}) {
    std::memset(buffer, 0, sizeof(buffer));
    EXPECT_EQ(read(h), platform::kErrorDeviceNotConnected);
    EXPECT_EQ(buffer[2], 0);
  }
  p.CloseHandle(event);
  p.CloseHandle(fresh);
  p.CloseHandle(streaming);
}

void NoteSignal(int) {}

// Signals that keep cutting a wait short do not stretch it for ever: each
// poll after the first waits only for what is left.
TEST_P(HidrawPlatformTest, AWaitCutShortBySignalsStillEnds) {
  struct sigaction note {
  }, previous{};
  note.sa_handler = NoteSignal;  // no SA_RESTART: every signal ends the poll with EINTR
  sigemptyset(&note.sa_mask);
  ASSERT_EQ(sigaction(SIGALRM, &note, &previous), 0);
  const itimerval every{{0, 200}, {0, 200}}, off{};
  const Handle h = Open(1, kReadWrite, kShareBoth, platform::kFileFlagOverlapped);
  const Handle event = p.CreateEventA(nullptr, true, false, nullptr);
  platform::Overlapped ov{};
  ov.hEvent = event;
  std::uint8_t buffer[64] = {};
  std::uint32_t n = 0;
  ASSERT_FALSE(p.ReadFile(h, buffer, 64, &n, &ov));
  setitimer(ITIMER_REAL, &every, nullptr);
  EXPECT_EQ(p.WaitForSingleObject(event, 5), platform::kWaitTimeout);
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &previous, nullptr);
  p.CancelIo(h);
  p.CloseHandle(event);
  p.CloseHandle(h);
}

// A read's record asked for on one thread while another closes the handle:
// the close completes the read, which the query must see in order (the
// thread sanitizer's run checks that), and then the handle names nothing.
TEST_P(HidrawPlatformTest, AResultAskedWhileAnotherThreadClosesTheHandle) {
  for (const bool withEvent : {false, true}) {
    SCOPED_TRACE(withEvent);
    const Handle h = Open(1, kReadWrite, kShareBoth, platform::kFileFlagOverlapped);
    const Handle event = withEvent ? p.CreateEventA(nullptr, true, false, nullptr) : 0;
    platform::Overlapped ov{};
    ov.hEvent = event;
    std::uint8_t buffer[64] = {};
    std::uint32_t n = 0;
    ASSERT_FALSE(p.ReadFile(h, buffer, 64, &n, &ov));
    std::thread closer([&] { EXPECT_TRUE(p.CloseHandle(h)); });
    if (!p.GetOverlappedResult(h, &ov, &n, false)) {
      const std::uint32_t error = p.GetLastError();
      EXPECT_TRUE(error == platform::kErrorIoIncomplete || error == platform::kErrorInvalidHandle ||
                  error == platform::kErrorOperationAborted)
          << error;
    }
    closer.join();
    EXPECT_FALSE(p.GetOverlappedResult(h, &ov, &n, false));
    EXPECT_EQ(p.GetLastError(), platform::kErrorInvalidHandle);
    if (event) p.CloseHandle(event);
  }
  EXPECT_EQ(p.OpenHandleCount(), 0u);
}

// A wait that a signal cuts short goes on for exactly what the kernel says
// is left, however long the wait: a time-out below the endless one is never
// endless. The wait's polls are seen through the fake: the first is cut
// short 1 ms in, the second ends the wait.
TEST_P(HidrawPlatformTest, AWaitCutShortByASignalGoesOnForWhatIsLeft) {
  const Handle h = Open(1, kReadWrite, kShareBoth, platform::kFileFlagOverlapped);
  const Handle event = p.CreateEventA(nullptr, true, false, nullptr);
  platform::Overlapped ov{};
  ov.hEvent = event;
  std::uint8_t buffer[64] = {};
  std::uint32_t n = 0;
  for (const std::uint32_t ms : {5u, 1001u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFEu}) {
    SCOPED_TRACE(ms);
    ASSERT_FALSE(p.ReadFile(h, buffer, 64, &n, &ov));
    std::vector<std::int64_t> asked;  // ns; -1: no limit
    p.pollForInput = [&](pollfd*, int, timespec* left) {
      asked.push_back(left ? left->tv_sec * 1000000000LL + left->tv_nsec : -1);
      if (asked.size() == 1 && left) {
        const std::int64_t rest = asked[0] - 1000000;
        left->tv_sec = static_cast<time_t>(rest / 1000000000);
        left->tv_nsec = static_cast<long>(rest % 1000000000);
        errno = EINTR;
        return -1;
      }
      if (left) *left = timespec{};
      return 0;
    };
    EXPECT_EQ(p.WaitForSingleObject(event, ms), platform::kWaitTimeout);
    p.pollForInput = nullptr;
    const std::int64_t whole = static_cast<std::int64_t>(ms) * 1000000;
    EXPECT_EQ(asked, (std::vector<std::int64_t>{whole, whole - 1000000}));
    EXPECT_TRUE(p.CancelIo(h));
  }
  p.CloseHandle(event);
  p.CloseHandle(h);
}

// A report queued behind one a read took completes the next read as soon as
// anyone asks about it, waiting or not, as the system completes the read in
// the background.
TEST_P(HidrawPlatformTest, AQueuedReportAfterADeliveredOneCompletesTheReadAskedAbout) {
  enum class Ask { kResultWithEvent, kResultWithoutEvent, kWaitOfNoTime };
  for (const Ask ask : {Ask::kResultWithEvent, Ask::kResultWithoutEvent, Ask::kWaitOfNoTime}) {
    SCOPED_TRACE(static_cast<int>(ask));
    const Handle h = Open(1, kReadWrite, kShareBoth, platform::kFileFlagOverlapped);
    const Handle event =
        ask == Ask::kResultWithoutEvent ? 0 : p.CreateEventA(nullptr, true, false, nullptr);
    platform::Overlapped ov{};
    ov.hEvent = event;
    std::uint8_t buffer[64] = {};
    std::uint32_t n = 0;
    SendReport({0x81, 'A'});
    SendReport({0x81, 'B'});
    ASSERT_TRUE(p.ReadFile(h, buffer, 64, &n, &ov));
    EXPECT_EQ(buffer[2], 'A');
    std::memset(buffer, 0, sizeof(buffer));
    if (!p.ReadFile(h, buffer, 64, &n, &ov)) {
      ASSERT_EQ(p.GetLastError(), platform::kErrorIoPending);
      if (ask == Ask::kWaitOfNoTime) {
        EXPECT_EQ(p.WaitForSingleObject(event, 0), platform::kWaitObject0);
      }
      EXPECT_TRUE(p.GetOverlappedResult(h, &ov, &n, false)) << p.GetLastError();
    }
    EXPECT_EQ(n, 64u);
    EXPECT_EQ(buffer[2], 'B');
    if (event) p.CloseHandle(event);
    p.CloseHandle(h);
  }
}

// A handle that only reads takes the device's reports as one that also
// writes does, and both see the device go: idle, after reports, or with a
// read pending as it goes.
TEST_P(HidrawPlatformTest, ReportsAndTheUnplugReachEveryKindOfHandle) {
  struct Case {
    std::uint32_t access;
    bool readsFirst;
    bool pendingAsItGoes;
  };
  for (const std::uint32_t access : {kReadWrite, std::uint32_t{platform::kGenericRead}})
    for (const Case c :
         {Case{access, false, false}, Case{access, true, false}, Case{access, true, true}}) {
      SCOPED_TRACE(testing::Message() << c.access << " " << c.readsFirst << c.pendingAsItGoes);
      FakeSystem system;
      system.Add({1, 3, modHidAPIs::kReaderVendorId, 0x0120, 0, 2, "1-2"}, GetParam());
      FakeHidraw platform(system);
      auto path =
          platform::hidraw::DevicePath(*platform::hidraw::ReadInterface(system.Sys(), "hidraw1"));
      const Handle h = platform.CreateFileA(path.c_str(), c.access, kShareBoth, nullptr,
                                            platform::kOpenExisting, platform::kFileFlagOverlapped);
      ASSERT_NE(h, kInvalidHandle);
      const Handle event = platform.CreateEventA(nullptr, true, false, nullptr);
      platform::Overlapped ov{};
      ov.hEvent = event;
      std::uint8_t buffer[64] = {};
      std::uint32_t n = 0;
      for (const std::uint8_t tag : {'A', 'B'}) {
        if (!c.readsFirst) break;
        std::vector<std::uint8_t> r(64, 0);
        r[0] = sim::LeadByte(GetParam());
        r[1] = 0x81;
        r[2] = tag;
        system.Send(1, sim::WireReport(r, GetParam()));
        platform.ResetEvent(event);
        if (!platform.ReadFile(h, buffer, 64, &n, &ov)) {
          ASSERT_EQ(platform.GetLastError(), platform::kErrorIoPending);
          ASSERT_EQ(platform.WaitForSingleObject(event, 0), platform::kWaitObject0);
          ASSERT_TRUE(platform.GetOverlappedResult(h, &ov, &n, false)) << platform.GetLastError();
        }
        EXPECT_EQ(buffer[2], tag);
      }
      // A read after the unplug may fail at once or be pending, as the
      // system may leave any overlapped read.
      platform.ResetEvent(event);
      bool pending = c.pendingAsItGoes && !platform.ReadFile(h, buffer, 64, &n, &ov);
      ASSERT_EQ(pending, c.pendingAsItGoes);
      system.Remove(1);
      if (!pending && !platform.ReadFile(h, buffer, 64, &n, &ov)) {
        pending = platform.GetLastError() == platform::kErrorIoPending;
        if (!pending) {
          EXPECT_EQ(platform.GetLastError(), platform::kErrorDeviceNotConnected);
        }
      }
      if (pending) {
        EXPECT_EQ(platform.WaitForSingleObject(event, 10000), platform::kWaitObject0);
        EXPECT_FALSE(platform.GetOverlappedResult(h, &ov, &n, false));
        EXPECT_EQ(platform.GetLastError(), platform::kErrorDeviceNotConnected);
      }
      platform.CloseHandle(event);
      platform.CloseHandle(h);
    }
}

// A poll that fails for a reason other than a signal (no memory; fewer
// descriptors allowed than are polled) ends the read with that error, where
// polling again would spin for the whole wait.
TEST_P(HidrawPlatformTest, APollThatFailsEndsTheReadWithItsError) {
  const Handle h = Open(1, kReadWrite, kShareBoth, platform::kFileFlagOverlapped);
  platform::Overlapped ov{};
  std::uint8_t buffer[64] = {};
  std::uint32_t n = 0;
  ASSERT_FALSE(p.ReadFile(h, buffer, 64, &n, &ov));
  int polls = 0;
  p.pollForInput = [&](pollfd*, int, timespec*) {
    if (++polls == 100) SendReport({0x81, 'A'});  // ends a spin, should there be one
    errno = ENOMEM;
    return -1;
  };
  EXPECT_FALSE(p.GetOverlappedResult(h, &ov, &n, true));
  EXPECT_NE(p.GetLastError(), platform::kErrorIoIncomplete);
  p.pollForInput = nullptr;
  EXPECT_EQ(polls, 1);
  p.CloseHandle(h);
}

// Two threads wait on one read's auto-reset event: the one whose poll saw the
// report but finds the signal taken by the other waits on for the rest of
// its time, as on any event, instead of timing out at once. Here the other
// waiter's turn comes inside the first one's poll, and another read's
// completion on the same event ends the first one's wait.
TEST_P(HidrawPlatformTest, AWaiterThatLosesTheSignalToAnotherWaitsOn) {
  const Handle h = Open(1, kReadWrite, kShareBoth, platform::kFileFlagOverlapped);
  const Handle other = Open(1, kReadWrite, kShareBoth, platform::kFileFlagOverlapped);
  const Handle event = p.CreateEventA(nullptr, false, false, nullptr);  // auto-reset
  platform::Overlapped ov{}, otherOv{};
  ov.hEvent = otherOv.hEvent = event;
  std::uint8_t buffer[64] = {}, otherBuffer[64] = {};
  std::uint32_t n = 0;
  ASSERT_FALSE(p.ReadFile(h, buffer, 64, &n, &ov));
  SendReport({0x81, 'A'});
  std::promise<void> taken;
  bool inside = false;
  p.pollForInput = [&](pollfd* poll, int count, timespec* left) {
    if (inside) return p.SystemPoll(poll, count, left);
    inside = true;
    EXPECT_EQ(p.WaitForSingleObject(event, 0), platform::kWaitObject0);
    taken.set_value();
    poll->revents = POLLIN;
    return 1;
  };
  std::uint32_t outcome = platform::kWaitFailed;
  std::thread waiter([&] { outcome = p.WaitForSingleObject(event, 60000); });
  taken.get_future().wait();
  SendReport({0x81, 'B'});
  EXPECT_TRUE(p.ReadFile(other, otherBuffer, 64, &n, &otherOv));
  waiter.join();
  p.pollForInput = nullptr;
  EXPECT_EQ(outcome, platform::kWaitObject0);
  EXPECT_EQ(buffer[2], 'A');
  EXPECT_EQ(otherBuffer[2], 'B');
  p.CloseHandle(event);
  p.CloseHandle(other);
  p.CloseHandle(h);
}

// A cancel or a close on another thread ends a read's wait that has no
// time-out, as it ends the read: the waiter learns that the read was
// cancelled, or that its event is signalled.
TEST_P(HidrawPlatformTest, ACancelOrACloseElsewhereEndsAnEndlessWait) {
  enum class End { kCancel, kClose };
  enum class Wait { kForResult, kOnEvent };
  for (const End end : {End::kCancel, End::kClose})
    for (const Wait how : {Wait::kForResult, Wait::kOnEvent}) {
      SCOPED_TRACE(testing::Message() << static_cast<int>(end) << static_cast<int>(how));
      const Handle h = Open(1, kReadWrite, kShareBoth, platform::kFileFlagOverlapped);
      const Handle event = p.CreateEventA(nullptr, true, false, nullptr);
      platform::Overlapped ov{};
      ov.hEvent = event;
      std::uint8_t buffer[64] = {};
      std::uint32_t n = 0;
      ASSERT_FALSE(p.ReadFile(h, buffer, 64, &n, &ov));
      std::promise<void> polling;
      bool once = false;
      p.pollForInput = [&](pollfd* fds, int count, timespec* left) {
        if (!once) polling.set_value();
        once = true;
        return p.SystemPoll(fds, count, left);
      };
      std::uint32_t outcome = 0;
      std::thread waiter([&] {
        if (how == Wait::kOnEvent) {
          outcome = p.WaitForSingleObject(event, platform::kInfinite);
        } else {
          EXPECT_FALSE(p.GetOverlappedResult(h, &ov, &n, true));
          outcome = p.GetLastError();
        }
      });
      polling.get_future().wait();
      EXPECT_TRUE(end == End::kCancel ? p.CancelIo(h) : p.CloseHandle(h));
      waiter.join();
      p.pollForInput = nullptr;
      EXPECT_EQ(outcome, how == Wait::kOnEvent ? std::uint32_t{platform::kWaitObject0}
                                               : std::uint32_t{platform::kErrorOperationAborted});
      if (end == End::kCancel) {
        // The next read on the handle waits as before.
        ASSERT_FALSE(p.ReadFile(h, buffer, 64, &n, &ov));
        EXPECT_EQ(p.WaitForSingleObject(event, 0), platform::kWaitTimeout);
        SendReport({0x81, 'A'});
        EXPECT_EQ(p.WaitForSingleObject(event, 10000), platform::kWaitObject0);
        EXPECT_EQ(buffer[2], 'A');
        p.CloseHandle(h);
      }
      p.CloseHandle(event);
    }
  EXPECT_EQ(p.OpenHandleCount(), 0u);
}

// A cancel on another thread, and at once a new read on the same handle,
// before the cancelled read's waiter reaches its poll: the waiter still
// learns of the cancel, whatever the new read does, and the new read waits
// as any read does. The waiter's poll takes no time here, so that a wake it
// missed shows as a poll that found nothing, not as a wait without end.
TEST_P(HidrawPlatformTest, ACancelFollowedAtOnceByANewReadStillEndsTheCancelledWait) {
  enum class Wait { kForResult, kOnEvent };
  for (const Wait how : {Wait::kForResult, Wait::kOnEvent}) {
    SCOPED_TRACE(static_cast<int>(how));
    const Handle h = Open(1, kReadWrite, kShareBoth, platform::kFileFlagOverlapped);
    const Handle event = p.CreateEventA(nullptr, true, false, nullptr);
    const Handle nextEvent = p.CreateEventA(nullptr, true, false, nullptr);
    platform::Overlapped ov{}, next{};
    ov.hEvent = event;
    next.hEvent = nextEvent;
    std::uint8_t buffer[64] = {}, nextBuffer[64] = {};
    std::uint32_t n = 0;
    ASSERT_FALSE(p.ReadFile(h, buffer, 64, &n, &ov));
    std::vector<int> polled;  // what each poll of the waiter found
    p.pollForInput = [&](pollfd* fds, int count, timespec*) {
      if (polled.empty()) {
        std::thread other([&] {
          std::uint32_t nextN = 0;
          EXPECT_TRUE(p.CancelIo(h));
          EXPECT_FALSE(p.ReadFile(h, nextBuffer, 64, &nextN, &next));
          EXPECT_EQ(p.GetLastError(), platform::kErrorIoPending);
        });
        other.join();
      }
      timespec none{};
      polled.push_back(p.SystemPoll(fds, count, &none));
      return polled.back();
    };
    if (how == Wait::kOnEvent) {
      EXPECT_EQ(p.WaitForSingleObject(event, platform::kInfinite), platform::kWaitObject0);
      EXPECT_FALSE(p.GetOverlappedResult(h, &ov, &n, false));
    } else {
      EXPECT_FALSE(p.GetOverlappedResult(h, &ov, &n, true));
    }
    EXPECT_EQ(p.GetLastError(), platform::kErrorOperationAborted);
    EXPECT_EQ(polled, std::vector<int>{1});
    // The wake is spent once its waiter has left: the new read's wait finds
    // nothing, then the report.
    bool wakeReadable = true;
    p.pollForInput = [&](pollfd* fds, int count, timespec* left) {
      wakeReadable = count == 2 && poll(&fds[1], 1, 0) == 1;
      return p.SystemPoll(fds, count, left);
    };
    EXPECT_EQ(p.WaitForSingleObject(nextEvent, 0), platform::kWaitTimeout);
    EXPECT_FALSE(wakeReadable);
    p.pollForInput = nullptr;
    SendReport({0x81, 'A'});
    EXPECT_EQ(p.WaitForSingleObject(nextEvent, 10000), platform::kWaitObject0);
    EXPECT_EQ(nextBuffer[2], 'A');
    p.CloseHandle(nextEvent);
    p.CloseHandle(event);
    p.CloseHandle(h);
  }
}

// The waiter of a new read polls while the cancelled read's waiter has yet
// to see the wake meant for it: the new one neither takes the wake away nor
// spins on it, and gets its report once the old one has gone. The first poll
// of each takes no time, so that a wake missed shows as a poll that found
// nothing.
TEST_P(HidrawPlatformTest, ANewReadsWaiterLetsTheCancelledOnesWaiterSeeItsWake) {
  const Handle h = Open(1, kReadWrite, kShareBoth, platform::kFileFlagOverlapped);
  const Handle nextEvent = p.CreateEventA(nullptr, true, false, nullptr);
  platform::Overlapped ov{}, next{};
  next.hEvent = nextEvent;
  std::uint8_t buffer[64] = {}, nextBuffer[64] = {};
  std::uint32_t n = 0;
  ASSERT_FALSE(p.ReadFile(h, buffer, 64, &n, &ov));
  std::promise<void> oldAtItsPoll, newPolled;
  std::shared_future<void> newPolledOnce = newPolled.get_future().share();
  const std::thread::id oldWaiter = std::this_thread::get_id();
  bool oldSawWake = false, newSawWake = false;  // on its first poll
  std::atomic<int> newPolls{0};
  p.pollForInput = [&](pollfd* fds, int count, timespec* left) {
    timespec none{};
    if (std::this_thread::get_id() == oldWaiter) {
      oldAtItsPoll.set_value();
      newPolledOnce.wait();
      SendReport({0x81, 'B'});
      const int r = p.SystemPoll(fds, count, &none);
      oldSawWake = r > 0 && (fds[1].revents & POLLIN);
      return r;
    }
    if (newPolls++ > 0) return p.SystemPoll(fds, count, left);
    const int r = p.SystemPoll(fds, count, &none);
    newSawWake = r > 0 && (fds[1].revents & POLLIN);
    newPolled.set_value();
    return r;
  };
  std::uint32_t nextOutcome = platform::kWaitFailed;
  std::thread other([&] {
    oldAtItsPoll.get_future().wait();
    std::uint32_t nextN = 0;
    EXPECT_TRUE(p.CancelIo(h));
    EXPECT_FALSE(p.ReadFile(h, nextBuffer, 64, &nextN, &next));
    nextOutcome = p.WaitForSingleObject(nextEvent, 60000);
  });
  EXPECT_FALSE(p.GetOverlappedResult(h, &ov, &n, true));
  EXPECT_EQ(p.GetLastError(), platform::kErrorOperationAborted);
  other.join();
  p.pollForInput = nullptr;
  EXPECT_TRUE(oldSawWake);
  EXPECT_TRUE(newSawWake);  // the old read's, not its own
  EXPECT_EQ(nextOutcome, platform::kWaitObject0);
  EXPECT_EQ(nextBuffer[2], 'B');
  EXPECT_LE(newPolls.load(), 3);
  p.CloseHandle(nextEvent);
  p.CloseHandle(h);
}

// A waiter that found its read pending, but is cancelled and replaced by a
// new read before it reaches its poll, is done: it must not wait for the new
// read. Each way of waiting, many times over, since the moment is a race.
TEST_P(HidrawPlatformTest, AWaiterWhoseReadIsReplacedBeforeItsPollIsDone) {
  const Handle h = Open(1, kReadWrite, kShareBoth, platform::kFileFlagOverlapped);
  const Handle first = p.CreateEventA(nullptr, true, false, nullptr);
  const Handle second = p.CreateEventA(nullptr, true, false, nullptr);
  std::uint8_t buffer[64] = {}, nextBuffer[64] = {};
  enum class Way { kEventEndless, kEventTimed, kResultWaiting };
  for (const Way way : {Way::kEventEndless, Way::kEventTimed, Way::kResultWaiting}) {
    for (int i = 0; i < 400; ++i) {
      SCOPED_TRACE(::testing::Message() << "way " << static_cast<int>(way) << ", round " << i);
      platform::Overlapped ov{}, next{};
      ov.hEvent = first;
      next.hEvent = second;
      std::uint32_t n = 0;
      ASSERT_FALSE(p.ReadFile(h, buffer, 64, &n, &ov));
      std::promise<std::uint32_t> outcome;
      std::future<std::uint32_t> done = outcome.get_future();
      std::atomic<bool> started{false};
      std::thread waiter([&] {
        started = true;
        std::uint32_t got = 0;
        if (way == Way::kEventEndless) got = p.WaitForSingleObject(first, platform::kInfinite);
        if (way == Way::kEventTimed) got = p.WaitForSingleObject(first, 60000);
        if (way == Way::kResultWaiting) {
          p.GetOverlappedResult(h, &ov, &got, true);
          got = p.GetLastError();
        }
        outcome.set_value(got);
      });
      while (!started) std::this_thread::yield();
      for (volatile int spin = 0; spin < (i % 100) * 20; ++spin) {
      }
      EXPECT_TRUE(p.CancelIo(h));
      EXPECT_FALSE(p.ReadFile(h, nextBuffer, 64, &n, &next));
      // Only reached by a fault: the waiter then waits for the next read.
      const bool ended = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
      EXPECT_TRUE(p.CancelIo(h));  // frees a waiter that went on to the next read
      waiter.join();
      ASSERT_TRUE(ended) << "the waiter went on waiting for the next read";
      const std::uint32_t want = way == Way::kResultWaiting
                                     ? static_cast<std::uint32_t>(platform::kErrorOperationAborted)
                                     : static_cast<std::uint32_t>(platform::kWaitObject0);
      ASSERT_EQ(done.get(), want);
      p.ResetEvent(first);
      p.ResetEvent(second);
    }
  }
  p.CloseHandle(first);
  p.CloseHandle(second);
  p.CloseHandle(h);
}

// The new read's waiter meets the wake of a cancelled read whose waiter has
// not left yet (say it is stopped in a signal handler): a query that does
// not wait, and a short wait, still end in their own time.
TEST_P(HidrawPlatformTest, AShortWaitDoesNotWaitForAnOlderReadsWaiterToLeave) {
  const Handle h = Open(1, kReadWrite, kShareBoth, platform::kFileFlagOverlapped);
  const Handle firstEvent = p.CreateEventA(nullptr, true, false, nullptr);
  const Handle nextEvent = p.CreateEventA(nullptr, true, false, nullptr);
  platform::Overlapped ov{}, next{};
  ov.hEvent = firstEvent;
  next.hEvent = nextEvent;
  std::uint8_t buffer[64] = {}, nextBuffer[64] = {};
  std::uint32_t n = 0;
  ASSERT_FALSE(p.ReadFile(h, buffer, 64, &n, &ov));
  std::promise<void> oldAtItsPoll, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<std::thread::id> oldWaiter{};
  std::atomic<bool> oldPolled{false};
  p.pollForInput = [&](pollfd* fds, int count, timespec* left) {
    if (std::this_thread::get_id() != oldWaiter.load() || oldPolled.exchange(true))
      return p.SystemPoll(fds, count, left);
    oldAtItsPoll.set_value();
    const int r = p.SystemPoll(fds, count, left);  // ends with the cancel's wake
    released.wait();                               // and is slow to leave
    return r;
  };
  std::uint32_t oldOutcome = platform::kWaitFailed;
  std::thread old([&] {
    oldWaiter = std::this_thread::get_id();
    oldOutcome = p.WaitForSingleObject(firstEvent, platform::kInfinite);
  });
  oldAtItsPoll.get_future().wait();
  EXPECT_TRUE(p.CancelIo(h));
  EXPECT_FALSE(p.ReadFile(h, nextBuffer, 64, &n, &next));
  // Only reached by a fault: until then each blocks until the old one leaves.
  std::promise<std::pair<std::uint32_t, std::uint32_t>> quick;
  std::future<std::pair<std::uint32_t, std::uint32_t>> answers = quick.get_future();
  std::thread asker([&] {
    std::uint32_t got = 0;
    const bool result = p.GetOverlappedResult(h, &next, &got, false);
    const std::uint32_t queried = result ? 0 : p.GetLastError();
    quick.set_value({queried, p.WaitForSingleObject(nextEvent, 10)});
  });
  const bool answered = answers.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  release.set_value();
  asker.join();
  old.join();
  p.pollForInput = nullptr;
  ASSERT_TRUE(answered) << "a short wait waited for the older read's waiter";
  const auto [queried, waited] = answers.get();
  EXPECT_EQ(queried, platform::kErrorIoIncomplete);
  EXPECT_EQ(waited, platform::kWaitTimeout);
  EXPECT_EQ(oldOutcome, platform::kWaitObject0);
  EXPECT_TRUE(p.CancelIo(h));
  p.CloseHandle(firstEvent);
  p.CloseHandle(nextEvent);
  p.CloseHandle(h);
}

// Runs call with only `free` descriptors left below the process's limit,
// and returns the error it ended with (0: it succeeded).
template <typename Call>
std::uint32_t WithFreeDescriptors(FakeHidraw& p, int free, Call call) {
  // The lowest free descriptor: those below it are all taken.
  const int lowest = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (lowest < 0) return ~0u;
  close(lowest);
  rlimit old{};
  getrlimit(RLIMIT_NOFILE, &old);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(lowest + free);
  if (setrlimit(RLIMIT_NOFILE, &low) != 0) return ~0u;
  p.SetLastError(0);
  const bool ok = call();
  const std::uint32_t error = ok ? 0 : p.GetLastError();
  setrlimit(RLIMIT_NOFILE, &old);
  return error;
}

// With the descriptors used up, opens and the interface list fail with
// error 4 (never as a device that is not there, or not working), and a read
// fails at once rather than start one that no cancel could wake.
TEST_P(HidrawPlatformTest, WithNoDescriptorLeftOpensListsAndReadsFailAsTheSystemFailsThem) {
  const std::string path = PathOf(1);
  const auto open = [&] {
    const Handle h = p.CreateFileA(path.c_str(), kReadWrite, kShareBoth, nullptr,
                                   platform::kOpenExisting, platform::kFileFlagOverlapped);
    if (h != kInvalidHandle) p.CloseHandle(h);
    return h != kInvalidHandle;
  };
  const auto openWithoutAccess = [&] {
    const Handle h =
        p.CreateFileA(path.c_str(), 0, kShareBoth, nullptr, platform::kOpenExisting, 0);
    if (h != kInvalidHandle) p.CloseHandle(h);
    return h != kInvalidHandle;
  };
  const auto list = [&] {
    platform::Guid guid{};
    p.HidD_GetHidGuid(&guid);
    const Handle set = p.SetupDiGetClassDevsA(&guid, 0);
    if (set != kInvalidHandle) p.SetupDiDestroyDeviceInfoList(set);
    return set != kInvalidHandle;
  };
  const Handle h = Open(1, kReadWrite, kShareBoth, platform::kFileFlagOverlapped);
  platform::Overlapped ov{};
  std::uint8_t buffer[64] = {};
  std::uint32_t n = 0;
  const auto read = [&] { return p.ReadFile(h, buffer, 64, &n, &ov); };
  // Each first, with descriptors free: the undefined behaviour sanitizer's
  // first check of a type needs descriptors of its own.
  ASSERT_TRUE(open());
  ASSERT_TRUE(openWithoutAccess());
  ASSERT_TRUE(list());
  const Handle other = Open(1, kReadWrite, kShareBoth, platform::kFileFlagOverlapped);
  ASSERT_FALSE(p.ReadFile(other, buffer, 64, &n, &ov));
  EXPECT_TRUE(p.CancelIo(other));
  p.CloseHandle(other);
  struct Case {
    const char* what;
    int free;
    std::function<bool()> call;
    std::uint32_t error;
  } cases[] = {
      {"open, no descriptor for the node", 0, open, platform::kErrorTooManyOpenFiles},
      {"open, none for the node's facts", 1, open, platform::kErrorTooManyOpenFiles},
      {"open without access", 0, openWithoutAccess, platform::kErrorTooManyOpenFiles},
      {"interface list", 1, list, platform::kErrorTooManyOpenFiles},
      {"first read of a handle", 0, read, platform::kErrorNoSystemResources},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(WithFreeDescriptors(p, c.free, c.call), c.error);
  }
  // With descriptors free again, the handle reads as before.
  EXPECT_FALSE(read());
  EXPECT_EQ(p.GetLastError(), platform::kErrorIoPending);
  EXPECT_TRUE(p.CancelIo(h));
  p.CloseHandle(h);
}

std::int64_t Nanoseconds(const timespec& t) { return t.tv_sec * 1000000000LL + t.tv_nsec; }

// Signal handlers that run between a wait's polls take time the kernel does
// not count in what it leaves: the wait still ends by the clock, late by no
// more than the first handler's run and one that runs as the time runs out.
// On a simulated kernel and clock, a handler of 0.8 ms cuts every poll short
// after 1 ms.
TEST_P(HidrawPlatformTest, TimeInSignalHandlersCountsAgainstAWait) {
  constexpr std::int64_t kPollNs = 1000000, kHandlerNs = 800000;
  const Handle h = Open(1, kReadWrite, kShareBoth, platform::kFileFlagOverlapped);
  const Handle event = p.CreateEventA(nullptr, true, false, nullptr);
  platform::Overlapped ov{};
  ov.hEvent = event;
  std::uint8_t buffer[64] = {};
  std::uint32_t n = 0;
  std::int64_t now = 5000000000LL;
  p.readClock = [&](timespec* t) { *t = timespec{now / 1000000000, now % 1000000000}; };
  p.pollForInput = [&](pollfd*, int, timespec* left) {
    const std::int64_t asked = Nanoseconds(*left);
    if (asked <= kPollNs) {
      now += asked;
      *left = timespec{};
      return 0;
    }
    now += kPollNs;
    *left = timespec{(asked - kPollNs) / 1000000000, (asked - kPollNs) % 1000000000};
    now += kHandlerNs;
    errno = EINTR;
    return -1;
  };
  for (const std::uint32_t ms : {5u, 100u, 1500u}) {
    SCOPED_TRACE(ms);
    ASSERT_FALSE(p.ReadFile(h, buffer, 64, &n, &ov));
    const std::int64_t start = now;
    EXPECT_EQ(p.WaitForSingleObject(event, ms), platform::kWaitTimeout);
    EXPECT_GE(now - start, ms * 1000000LL);
    EXPECT_LE(now - start, ms * 1000000LL + 2 * kHandlerNs);
    EXPECT_TRUE(p.CancelIo(h));
  }
  p.pollForInput = nullptr;
  p.readClock = nullptr;
  p.CloseHandle(event);
  p.CloseHandle(h);
}

INSTANTIATE_TEST_SUITE_P(Variants, HidrawPlatformTest, orvane_test::kInputReportVariants,
                         orvane_test::InputReportVariantName);

}  // namespace
}  // namespace hidraw_test
