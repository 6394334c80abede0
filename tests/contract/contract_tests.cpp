// The contract of the HID platform seam: the Windows meaning of every call
// the transport makes, held against whichever backend this program links
// (see contract.h). Every test runs with the reader's input reports
// unnumbered and numbered.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include "tests/contract/contract.h"
#include "tests/input_report_variants.h"

using namespace OrvaneHID;

namespace contract {
namespace {

using platform::Handle;
using platform::kInvalidHandle;

constexpr std::uint32_t kReadWrite = platform::kGenericRead | platform::kGenericWrite;
constexpr std::uint32_t kR = platform::kGenericRead, kW = platform::kGenericWrite;
constexpr std::uint32_t kShareBoth = platform::kFileShareRead | platform::kFileShareWrite;
// What Windows keeps in an overlapped record's Internal while the operation is still running; any
// other value means it has ended.
constexpr std::uintptr_t kStatusPending = 0x103;

// Gives each test a new backend with the platform installed for its thread. Handles opened through
// the helpers are remembered, so TearDown closes them even when an ASSERT leaves the test early.
class ContractTest : public ::testing::TestWithParam<sim::InputReports> {
 protected:
  void SetUp() override {
    backend_ = MakeBackend();
    // A skip returns from SetUp here, so use_ stays empty and the test body does not run. TearDown
    // still does, which is why it must cope with no handles and no installed platform.
    if (!backend_->Present(GetParam()))
      GTEST_SKIP() << backend_->Name() << " cannot offer " << sim::InputReportsName(GetParam())
                   << " input reports";
    use_.emplace(backend_->Platform());
  }
  void TearDown() override {
    // Handles are closed before the platform is uninstalled and before backend_, which owns that
    // platform, is destroyed with the fixture.
    for (Handle h : handles_) P().CloseHandle(h);
    use_.reset();
  }

  platform::HidPlatform& P() { return backend_->Platform(); }
  // The test's behaviour is one the system under the backend departs in.
  const char* Departs(Departure d) const { return backend_->Departs(d); }
  // Remembers a handle for TearDown and returns it unchanged, so callers can still test for
  // failure. Both failure values are filtered out: a file open fails with kInvalidHandle, an event
  // creation with 0.
  Handle Keep(Handle h) {
    if (h != kInvalidHandle && h != 0) handles_.push_back(h);
    return h;
  }
  // Closes a handle the test keeps.
  bool Close(Handle h) {
    // Forgotten before it is closed, so that TearDown does not close the same handle a second
    // time.
    handles_.erase(std::remove(handles_.begin(), handles_.end(), h), handles_.end());
    return P().CloseHandle(h);
  }
  Handle Open(const std::string& path, std::uint32_t access, std::uint32_t share,
              std::uint32_t flags) {
    const Handle h =
        Keep(P().CreateFileA(path.c_str(), access, share, nullptr, platform::kOpenExisting, flags));
    // Also runs after a failed open. Tests read the last error once Open has returned, so a
    // backend's Opened must leave it as CreateFileA set it.
    backend_->Opened();
    return h;
  }
  // The read interface as the transport opens it: overlapped, shared.
  Handle OpenRead() {
    return Open(backend_->ReadPath(), kReadWrite, kShareBoth, platform::kFileFlagOverlapped);
  }
  // Manual reset and initially unsignalled: a wait does not consume the signal, so the event has
  // to be reset before it can show the end of another read.
  Handle NewEvent(const char* name = nullptr) {
    return Keep(P().CreateEventA(nullptr, true, false, name));
  }
  // A report as the host reads it: the lead byte, a ready count byte, a tag.
  Bytes Report(std::uint8_t tag) const {
    // The tag tells reports apart. Report(4), for example, is the lead byte, 0x81, 4 and then 61
    // zeros.
    Bytes r(64, 0);
    r[0] = sim::LeadByte(GetParam());
    r[1] = 0x81;
    r[2] = tag;
    return r;
  }

  // Outcome of a read: bytes is filled only on success, error is non-zero only on failure.
  struct Read {
    bool ok = false;
    std::uint32_t error = 0;
    Bytes bytes;
  };
  // Finishes a read started on ov: waits for its event, then takes the result.
  Read Finish(Handle file, platform::Overlapped& ov, std::uint8_t* buffer, std::uint32_t waitMs) {
    Read r;
    // When the wait runs out the read is cancelled but not abandoned. The result is still
    // collected below, because the platform may write to ov and the buffer until the read has
    // ended.
    if (P().WaitForSingleObject(ov.hEvent, waitMs) != platform::kWaitObject0) {
      P().CancelIo(file);
    }
    std::uint32_t n = 0;
    // Waiting here settles a cancelled read: it either ends as aborted or, if a report got in
    // first, succeeds with that report. A time-out therefore reaches the caller as
    // kErrorOperationAborted.
    r.ok = P().GetOverlappedResult(file, &ov, &n, true);
    // Taken before ResetEvent, which could replace the last error.
    r.error = r.ok ? 0 : P().GetLastError();
    if (r.ok) r.bytes.assign(buffer, buffer + n);
    P().ResetEvent(ov.hEvent);
    return r;
  }
  // One whole overlapped read: start, wait up to waitMs, result.
  Read ReadOne(Handle file, Handle event, std::uint32_t waitMs) {
    platform::Overlapped ov{};
    ov.hEvent = event;
    std::uint32_t n = 0;
    // A report that is already buffered can complete the read at once. There is nothing to wait
    // for then, but the event is reset so that it does not look like the end of a later read.
    if (P().ReadFile(file, buffer_, 64, &n, &ov)) {
      P().ResetEvent(event);
      return Read{true, 0, Bytes(buffer_, buffer_ + n)};
    }
    // Pending is the one failure that means the read has started. Any other error, such as that of
    // an unplugged reader, is the final result, and waiting on the event would be pointless.
    if (P().GetLastError() != platform::kErrorIoPending) return Read{false, P().GetLastError(), {}};
    return Finish(file, ov, buffer_, waitMs);
  }

  std::unique_ptr<Backend> backend_;
  // Optional because it can be installed only once SetUp has made the backend. Declared after
  // backend_, so it would also be destroyed before it.
  std::optional<platform::ScopedThreadHidPlatform> use_;
  std::vector<Handle> handles_;
  std::uint8_t buffer_[64] = {};
};

// The reader's two interfaces tell one device, and every other listed
// interface another: the search pairs them by it.
TEST_P(ContractTest, TheReadersInterfacesTellOneDevice) {
  platform::Guid guid{};
  P().HidD_GetHidGuid(&guid);
  const Handle set =
      P().SetupDiGetClassDevsA(&guid, platform::kDigcfPresent | platform::kDigcfDeviceInterface);
  ASSERT_NE(set, kInvalidHandle);
  auto lower = [](std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
  };
  const std::string read = lower(backend_->ReadPath()), write = lower(backend_->WritePath());
  std::optional<std::string> readDevice, writeDevice;
  std::vector<std::string> others;
  for (std::uint32_t index = 0;; ++index) {
    platform::DeviceInterfaceData iface{};
    iface.cbSize = sizeof(iface);
    if (!P().SetupDiEnumDeviceInterfaces(set, &guid, index, &iface)) break;
    std::uint32_t needed = 0;
    P().SetupDiGetDeviceInterfaceDetailA(set, &iface, nullptr, 0, &needed);
    std::vector<std::uint8_t> detail(needed + 1, 0);
    detail[0] = static_cast<std::uint8_t>(platform::kDetailRecordSize);
    if (needed <= platform::kDetailPathOffset ||
        !P().SetupDiGetDeviceInterfaceDetailA(set, &iface, detail.data(), needed, nullptr))
      continue;
    const std::string path =
        lower(reinterpret_cast<const char*>(detail.data() + platform::kDetailPathOffset));
    std::string device;
    ASSERT_TRUE(P().GetInterfaceDeviceId(set, &iface, &device)) << path;
    EXPECT_FALSE(device.empty()) << path;
    if (path == read)
      readDevice = device;
    else if (path == write)
      writeDevice = device;
    else
      others.push_back(device);
  }
  P().SetupDiDestroyDeviceInfoList(set);
  ASSERT_TRUE(readDevice && writeDevice);
  EXPECT_EQ(*readDevice, *writeDevice);
  for (const std::string& other : others) EXPECT_NE(other, *readDevice);
}

TEST_P(ContractTest, AReportReadsInTheSystemsLayout) {
  const Handle file = OpenRead();
  ASSERT_NE(file, kInvalidHandle) << P().GetLastError();
  const Handle event = NewEvent();
  // Sent after the open, since a report sent while no handle is open is lost. It may arrive before
  // or after the read starts; ReadOne handles both.
  backend_->Send(Report(1));
  const Read r = ReadOne(file, event, backend_->WaitMs());
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.bytes, Report(1));  // 64 bytes, led by the ID or by 0
}

TEST_P(ContractTest, OverlappedReadWaitsAndCompletes) {
  const Handle file = OpenRead();
  const Handle event = NewEvent();
  platform::Overlapped ov{};
  ov.hEvent = event;
  std::uint8_t buffer[64] = {};
  std::uint32_t n = 7;
  // Nothing has been sent yet, so the read has to go pending.
  ASSERT_FALSE(P().ReadFile(file, buffer, 64, &n, &ov));
  ASSERT_EQ(P().GetLastError(), platform::kErrorIoPending);
  // Asking without waiting must report the read as incomplete and leave it running.
  EXPECT_FALSE(P().GetOverlappedResult(file, &ov, &n, false));
  EXPECT_EQ(P().GetLastError(), platform::kErrorIoIncomplete);
  // A time-out of 0 only polls. The event must be unsignalled here, or the wait after Send would
  // prove nothing.
  EXPECT_EQ(P().WaitForSingleObject(event, 0), platform::kWaitTimeout);

  backend_->Send(Report(2));
  ASSERT_EQ(P().WaitForSingleObject(event, backend_->WaitMs()), platform::kWaitObject0);
  ASSERT_TRUE(P().GetOverlappedResult(file, &ov, &n, true));
  EXPECT_EQ(Bytes(buffer, buffer + n), Report(2));
  // A manual-reset event stays signalled until it is reset.
  EXPECT_EQ(P().WaitForSingleObject(event, 0), platform::kWaitObject0);
  EXPECT_TRUE(P().ResetEvent(event));
  EXPECT_EQ(P().WaitForSingleObject(event, 0), platform::kWaitTimeout);
}

TEST_P(ContractTest, ABufferShorterThanAReportIsRefused) {
  const Handle file = OpenRead();
  const Handle event = NewEvent();
  platform::Overlapped ov{};
  ov.hEvent = event;
  std::uint8_t buffer[64] = {};
  std::uint32_t n = 0;
  // One byte short of the 64-byte report. The refusal must come at once, not as a pending read
  // that fails later.
  EXPECT_FALSE(P().ReadFile(file, buffer, 63, &n, &ov));
  EXPECT_EQ(P().GetLastError(), platform::kErrorInvalidUserBuffer);
  // Nothing was taken: a report sent now is the next one read.
  backend_->Send(Report(3));
  EXPECT_EQ(ReadOne(file, event, backend_->WaitMs()).bytes, Report(3));
}

// The report that meets a cancel is either the cancelled read's result or
// the next read's, never lost and never delivered twice.
TEST_P(ContractTest, ACancelRacingACompletionLosesNothing) {
  const Handle file = OpenRead();
  const Handle event = NewEvent();
  platform::Overlapped ov{};
  ov.hEvent = event;
  std::uint8_t buffer[64] = {};
  std::uint32_t n = 0;
  ASSERT_FALSE(P().ReadFile(file, buffer, 64, &n, &ov));
  ASSERT_EQ(P().GetLastError(), platform::kErrorIoPending);
  backend_->Send(Report(4));
  // Succeeds whichever side wins the race; only the overlapped result tells whether the read was
  // cancelled or completed.
  EXPECT_TRUE(P().CancelIo(file));
  int delivered = 0;
  if (P().GetOverlappedResult(file, &ov, &n, true)) {
    EXPECT_EQ(Bytes(buffer, buffer + n), Report(4));
    ++delivered;
  } else {
    EXPECT_EQ(P().GetLastError(), platform::kErrorOperationAborted);
  }
  P().ResetEvent(event);
  for (;;) {
    // Reads on until a read times out. If the cancel won, delivered is 0: the next read gets the
    // full wait, takes Report(4) and makes it 1, and a further 100 ms read finds nothing. If the
    // report won, delivered is already 1 and only the 100 ms read runs. A lost report would end at
    // 0, a duplicate at 2.
    const Read r = ReadOne(file, event, delivered ? 100 : backend_->WaitMs());
    if (!r.ok) {
      EXPECT_EQ(r.error, platform::kErrorOperationAborted);  // the wait ran out
      break;
    }
    EXPECT_EQ(r.bytes, Report(4));
    ++delivered;
  }
  EXPECT_EQ(delivered, 1);
}

TEST_P(ContractTest, SharingAsOnWindows) {
  if (const char* why = Departs(Departure::kShareModes)) GTEST_SKIP() << why;
  // The second open succeeds when its access is within the first's share and the first's access is
  // within its own share. In the last case the first handle shares everything, but the second
  // shares only writing while the first holds read access, so it is refused. An open with access 0
  // asks for nothing and passes even a share of 0.
  struct Case {
    std::uint32_t firstAccess, firstShare, secondAccess, secondShare;
    bool secondOpens;
  } cases[] = {
      {kReadWrite, platform::kFileShareRead, kReadWrite, kShareBoth, false},  // the write interface
      {kReadWrite, platform::kFileShareRead, kR, kShareBoth, true},
      {kReadWrite, platform::kFileShareRead, kW, kShareBoth, false},
      {kReadWrite, kShareBoth, kReadWrite, kShareBoth, true},
      {kReadWrite, kShareBoth, kReadWrite, platform::kFileShareRead, false},
      {kR, platform::kFileShareRead, kR, platform::kFileShareRead, true},
      {kReadWrite, 0, 0, kShareBoth, true},
      {kR, kShareBoth, kReadWrite, platform::kFileShareWrite, false},
  };
  const std::string path = backend_->WritePath();
  for (const Case& c : cases) {
    const Handle first = Open(path, c.firstAccess, c.firstShare, 0);
    ASSERT_NE(first, kInvalidHandle) << P().GetLastError();
    const Handle second = Open(path, c.secondAccess, c.secondShare, 0);
    EXPECT_EQ(second != kInvalidHandle, c.secondOpens)
        << std::hex << c.firstAccess << "/" << c.firstShare << " then " << c.secondAccess << "/"
        << c.secondShare;
    if (second == kInvalidHandle) {
      EXPECT_EQ(P().GetLastError(), platform::kErrorSharingViolation);
    } else {
      Close(second);
    }
    // Both handles are closed in each round, so the next case meets no leftover share mode.
    Close(first);
  }
}

TEST_P(ContractTest, SharingHoldsAcrossProcesses) {
  if (!backend_->CanUseProcesses()) {
    GTEST_SKIP() << backend_->Name() << " has no processes";
  }
  // Held open while the other process tries, so its share mode is what decides the next two
  // results.
  const Handle held = Open(backend_->WritePath(), kReadWrite, platform::kFileShareRead, 0);
  ASSERT_NE(held, kInvalidHandle);
  EXPECT_FALSE(backend_->OpensInAnotherProcess(kReadWrite, kShareBoth));
  EXPECT_TRUE(backend_->OpensInAnotherProcess(kR, kShareBoth));
  Close(held);
  // This share would clash with the held handle's write access; it succeeds because closing the
  // handle released the interface.
  EXPECT_TRUE(backend_->OpensInAnotherProcess(kReadWrite, platform::kFileShareRead));
}

// Eight bytes led by a non-zero report ID, which the refused all-zero write below lacks.
const Bytes kDisable = {2, 0, 0, 0, 0, 0, 0, 0};

TEST_P(ContractTest, AWriteTakesTheWholeOutputReport) {
  if (const char* why = Departs(Departure::kWrittenCount)) GTEST_SKIP() << why;
  const Handle write = Open(backend_->WritePath(), kReadWrite, platform::kFileShareRead, 0);
  ASSERT_NE(write, kInvalidHandle);
  std::uint32_t n = 0;
  // The handle was opened without the overlapped flag, so the write needs no record and n is final
  // on return.
  EXPECT_TRUE(P().WriteFile(write, kDisable.data(), 8, &n, nullptr)) << P().GetLastError();
  EXPECT_EQ(n, 8u);
}

TEST_P(ContractTest, AWriteWithoutTheReportsIdIsRefused) {
  const Handle write = Open(backend_->WritePath(), kReadWrite, platform::kFileShareRead, 0);
  ASSERT_NE(write, kInvalidHandle);
  const Bytes unnumbered = {0, 0, 0, 0, 0, 0, 0, 0};  // the output report has an ID
  std::uint32_t n = 0;
  // Same length as the accepted write, so the lead byte is what gets it refused.
  EXPECT_FALSE(P().WriteFile(write, unnumbered.data(), 8, &n, nullptr));
  EXPECT_EQ(P().GetLastError(), platform::kErrorInvalidParameter);
}

TEST_P(ContractTest, AnInterfaceWithoutOutputReportsRefusesWrites) {
  if (const char* why = Departs(Departure::kWriteWithoutOutputReport)) GTEST_SKIP() << why;
  const Handle read = OpenRead();
  platform::Overlapped ov{};
  ov.hEvent = NewEvent();
  std::uint32_t n = 0;
  // The handle has write access, so the refusal comes from the interface. It was opened
  // overlapped, hence the record, yet the error must be immediate and not pending.
  EXPECT_FALSE(P().WriteFile(read, kDisable.data(), 8, &n, &ov));
  EXPECT_EQ(P().GetLastError(), platform::kErrorInvalidFunction);
}

TEST_P(ContractTest, HandlesAndEventsLiveAsOnWindows) {
  const Handle a = NewEvent("OrvaneContract");
  EXPECT_EQ(P().GetLastError(), platform::kErrorSuccess);
  // Opening an existing name succeeds with a second handle to the same event. Only the last error
  // shows the difference, so it is read straight after the call.
  const Handle b = NewEvent("OrvaneContract");
  EXPECT_EQ(P().GetLastError(), platform::kErrorAlreadyExists);
  EXPECT_TRUE(Close(a));
  EXPECT_TRUE(P().ResetEvent(b));  // the event lives on in its other handle
  EXPECT_TRUE(Close(b));
  EXPECT_FALSE(P().ResetEvent(b));
  EXPECT_EQ(P().GetLastError(), platform::kErrorInvalidHandle);
  // Both handles are closed, so the name no longer refers to an event and can be created afresh.
  NewEvent("OrvaneContract");
  EXPECT_EQ(P().GetLastError(), platform::kErrorSuccess);  // a new one

  // Closing a file with a read pending ends the read and signals its event.
  const Handle file = OpenRead();
  const Handle event = NewEvent();
  platform::Overlapped ov{};
  ov.hEvent = event;
  std::uint8_t buffer[64] = {};
  std::uint32_t n = 0;
  ASSERT_FALSE(P().ReadFile(file, buffer, 64, &n, &ov));
  EXPECT_TRUE(Close(file));
  // The read may end some time after the close, so the test waits for the event; buffer and ov
  // have to stay alive until then.
  EXPECT_EQ(P().WaitForSingleObject(event, backend_->WaitMs()), platform::kWaitObject0);
  // With the file handle gone the result can't be asked for, so the record itself is examined.
  EXPECT_NE(ov.Internal, kStatusPending);
  // Called directly, since Close has already dropped this handle from the kept ones.
  EXPECT_FALSE(P().CloseHandle(file));
  EXPECT_EQ(P().GetLastError(), platform::kErrorInvalidHandle);
  EXPECT_FALSE(P().ReadFile(file, buffer, 64, &n, &ov));
  EXPECT_EQ(P().GetLastError(), platform::kErrorInvalidHandle);
}

// The reader goes away while idle, with a read pending, and with a report
// waiting; each time the old handle stays dead and a new open reads again.
TEST_P(ContractTest, UnplugAtEachStep) {
  enum Step { kIdle, kReadPending, kReportWaiting };
  for (Step step : {kIdle, kReadPending, kReportWaiting}) {
    SCOPED_TRACE(step);
    const Handle file = OpenRead();
    ASSERT_NE(file, kInvalidHandle);
    // Taken while the reader is still listed, to try the stale path after the unplug.
    const std::string path = backend_->ReadPath();
    const Handle event = NewEvent();
    platform::Overlapped ov{};
    ov.hEvent = event;
    std::uint8_t buffer[64] = {};
    std::uint32_t n = 0;
    if (step == kReadPending) {
      ASSERT_FALSE(P().ReadFile(file, buffer, 64, &n, &ov));
    }
    if (step == kReportWaiting) backend_->Send(Report(5));
    if (!backend_->Unplug()) {
      GTEST_SKIP() << backend_->Name() << " cannot unplug the reader";
    }
    if (step == kReadPending) {
      ASSERT_EQ(P().WaitForSingleObject(event, backend_->WaitMs()), platform::kWaitObject0);
      EXPECT_FALSE(P().GetOverlappedResult(file, &ov, &n, true));
      // A pending read must end with the device's removal as its error, not as a cancelled read.
      EXPECT_EQ(P().GetLastError(), platform::kErrorDeviceNotConnected);
    }
    // Holds at every step: even a report that was waiting before the unplug can no longer be read.
    EXPECT_FALSE(ReadOne(file, event, backend_->WaitMs()).ok);
    // The first field is the record's size, which the attributes call checks.
    platform::HidAttributes attributes{sizeof(platform::HidAttributes), 0, 0, 0};
    EXPECT_FALSE(P().HidD_GetAttributes(file, &attributes));
    EXPECT_EQ(Open(path, kReadWrite, kShareBoth, platform::kFileFlagOverlapped), kInvalidHandle);

    ASSERT_TRUE(backend_->Replug());
    EXPECT_FALSE(P().HidD_GetAttributes(file, &attributes));  // the old handle stays dead
    EXPECT_TRUE(Close(file));
    // Asks the backend for the path again, as the reader may be listed under another one after the
    // replug.
    const Handle again = OpenRead();
    ASSERT_NE(again, kInvalidHandle);
    EXPECT_TRUE(P().HidD_GetAttributes(again, &attributes));
    // 0x0120 is 288, the reader's default product ID; the field started as 0.
    EXPECT_EQ(attributes.ProductID, 0x0120);
    backend_->Send(Report(6));
    // Must be Report(6): in the last step this also shows that the waiting Report(5) did not
    // survive into the new handle.
    EXPECT_EQ(ReadOne(again, event, backend_->WaitMs()).bytes, Report(6));
    Close(again);
  }
}

// Runs every test above once for each input report variant, which the fixture reads through
// GetParam.
INSTANTIATE_TEST_SUITE_P(Variants, ContractTest, orvane_test::kInputReportVariants,
                         orvane_test::InputReportVariantName);

}  // namespace
}  // namespace contract
