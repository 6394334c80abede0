// Why orvane-read finds no reader, on the hidraw backend's fake system: each
// case as the user meets it, its message and its exit code.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <map>
#include <string>

#include "platform/hid_platform.h"
#include "tests/hidraw/fake_system.h"
#include "tools/orvane-read/options.h"
#include "tools/orvane-read/reader_diagnosis.h"

namespace orvane_read {
namespace {

using hidraw_test::FakeSystem;
using hidraw_test::NodeSpec;

class DiagnosisTest : public ::testing::Test {
 protected:
  SystemRoots Roots() const { return {system_.Sys(), system_.Dev()}; }
  std::string NodePath(int n) const { return system_.Dev() + "/hidraw" + std::to_string(n); }
  // Both interfaces of the reader as hidraw3 and hidraw4.
  void AddReader() {
    system_.Add(Reader(3, 0));
    system_.Add(Reader(4, 1));
  }
  static NodeSpec Reader(int number, int usbInterface) {
    NodeSpec n{number};
    n.vendorId = ReaderVendorId();
    n.usbInterface = usbInterface;
    return n;
  }
  Diagnosis Diagnose(const NodeProbe& probe = ProbeNode) const {
    return DiagnoseReader(Roots(), ReaderVendorId(), ReaderProductId(), probe);
  }
  std::string Explain(const Diagnosis& d) const {
    return ExplainFinding(d, ReaderVendorId(), ReaderProductId());
  }

  FakeSystem system_;
};

TEST_F(DiagnosisTest, BothInterfacesFreeAreUsable) {
  NodeSpec other{0};
  other.vendorId = 0x046D;  // a keyboard, not ours
  system_.Add(other);
  AddReader();
  const Diagnosis d = Diagnose();
  EXPECT_EQ(d.finding, Finding::kUsable);
  ASSERT_EQ(d.interfaces.size(), 2u);
  EXPECT_EQ(d.interfaces[0].nodePath, NodePath(3));
  EXPECT_EQ(d.interfaces[0].interfaceNumber, 0);
  EXPECT_EQ(d.interfaces[1].interfaceNumber, 1);
  EXPECT_EQ(d.interfaces[1].access, NodeAccess::kOpens);
  EXPECT_EQ(Explain(d), "");
  EXPECT_EQ(ExitCodeFor(d.finding, kExitOpenFailed), kExitOpenFailed);
}

TEST_F(DiagnosisTest, NothingWithTheReadersIdsIsPresent) {
  NodeSpec wrongProduct{0};
  wrongProduct.vendorId = ReaderVendorId();
  wrongProduct.productId = 0x0121;
  system_.Add(wrongProduct);
  const Diagnosis d = Diagnose();
  EXPECT_EQ(d.finding, Finding::kNothing);
  EXPECT_TRUE(d.interfaces.empty());
  EXPECT_NE(Explain(d).find("no reader found"), std::string::npos);
  EXPECT_EQ(ExitCodeFor(d.finding, kExitOpenFailed), kExitNoReader);
}

TEST_F(DiagnosisTest, OnlyOneOfTheTwoInterfacesIsPresent) {
  for (const int present : {0, 1}) {
    FakeSystem system;
    system.Add(Reader(5, present));
    const Diagnosis d =
        DiagnoseReader({system.Sys(), system.Dev()}, ReaderVendorId(), ReaderProductId());
    EXPECT_EQ(d.finding, Finding::kOneInterface) << present;
    EXPECT_NE(Explain(d).find("only its interface " + std::to_string(present) + " is present"),
              std::string::npos)
        << Explain(d);
    EXPECT_EQ(ExitCodeFor(d.finding, kExitOpenFailed), kExitNoReader);
  }
}

TEST_F(DiagnosisTest, NodesThisUserMayNotOpenAreNamedWithTheUdevRule) {
  AddReader();
  // Root opens any node, so the refusal is the probe's; the real one is
  // checked as an unprivileged user in the VM stage (and below when not root).
  const auto refuse4 = [this](const std::string& path, int* error) {
    if (path != NodePath(4)) return ProbeNode(path, error);
    *error = EACCES;
    return NodeAccess::kNoAccess;
  };
  const Diagnosis d = Diagnose(refuse4);
  EXPECT_EQ(d.finding, Finding::kNoAccess);
  const std::string text = Explain(d);
  EXPECT_NE(text.find("may not open " + NodePath(4) + "."), std::string::npos) << text;
  EXPECT_EQ(text.find(NodePath(3)), std::string::npos) << text;
  EXPECT_NE(text.find("70-orvane-reader.rules"), std::string::npos);
  EXPECT_NE(text.find("udevadm control --reload-rules && udevadm trigger"), std::string::npos);
  EXPECT_EQ(ExitCodeFor(d.finding, kExitOpenFailed), kExitNoAccess);
  const std::string list = FormatInterfaceList(d, ReaderVendorId(), ReaderProductId());
  EXPECT_NE(list.find("interface 1"), std::string::npos) << list;
  EXPECT_NE(list.find("no access for this user"), std::string::npos) << list;
}

TEST_F(DiagnosisTest, RealProbeReportsANodeWithoutRightsAsNoAccess) {
  if (geteuid() == 0) GTEST_SKIP() << "root opens any node";
  AddReader();
  ASSERT_EQ(chmod(NodePath(3).c_str(), 0), 0);
  int error = 0;
  EXPECT_EQ(ProbeNode(NodePath(3), &error), NodeAccess::kNoAccess);
  EXPECT_EQ(error, EACCES);
}

TEST_F(DiagnosisTest, AReaderOpenedByTheTransportElsewhereIsHeld) {
  AddReader();
  // Another holder opens the write interface the way the transport does:
  // read and write, sharing reading only.
  hidraw_test::FakeHidraw holder(system_);
  const std::string path =
      platform::hidraw::DevicePath(*platform::hidraw::ReadInterface(system_.Sys(), "hidraw4"));
  const platform::Handle h =
      holder.CreateFileA(path.c_str(), platform::kGenericRead | platform::kGenericWrite,
                         platform::kFileShareRead, nullptr, platform::kOpenExisting, 0);
  ASSERT_NE(h, platform::kInvalidHandle);
  const Diagnosis d = Diagnose();
  EXPECT_EQ(d.finding, Finding::kHeld);
  EXPECT_EQ(d.interfaces[0].access, NodeAccess::kOpens);
  EXPECT_EQ(d.interfaces[1].access, NodeAccess::kHeld);
  EXPECT_NE(Explain(d).find("another program holds " + NodePath(4)), std::string::npos);
  EXPECT_EQ(ExitCodeFor(d.finding, kExitNoReader), kExitOpenFailed);
  holder.CloseHandle(h);
  // Released, the reader can be used again: the probe left no lock behind.
  EXPECT_EQ(Diagnose().finding, Finding::kUsable);
}

TEST_F(DiagnosisTest, ANodeMissingFromDevIsNamed) {
  AddReader();
  ASSERT_EQ(unlink(NodePath(3).c_str()), 0);
  const Diagnosis d = Diagnose();
  EXPECT_EQ(d.finding, Finding::kOpenFailed);
  EXPECT_NE(Explain(d).find(NodePath(3) + " does not exist"), std::string::npos) << Explain(d);
  EXPECT_EQ(ExitCodeFor(d.finding, kExitNoReader), kExitOpenFailed);
}

TEST_F(DiagnosisTest, ListEndsWithWhatHolds) {
  AddReader();
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&text, &size);
  EXPECT_EQ(ListReaderInterfaces(Roots(), out), kExitOk);
  std::fclose(out);
  const std::string list(text, size);
  std::free(text);
  EXPECT_NE(list.find(NodePath(3)), std::string::npos) << list;
  EXPECT_NE(list.find("reads documents"), std::string::npos) << list;
  EXPECT_NE(list.find("takes commands"), std::string::npos) << list;
  EXPECT_NE(list.find("the reader can be used"), std::string::npos) << list;
}

TEST_F(DiagnosisTest, OpenFailureWithNothingPresentKeepsNoReaderExit) {
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* err = open_memstream(&text, &size);
  EXPECT_EQ(ExplainOpenFailure(Roots(), kExitNoReader, err), kExitNoReader);
  std::fclose(err);
  const std::string message(text, size);
  std::free(text);
  EXPECT_EQ(message.rfind("orvane-read: no reader found", 0), 0u) << message;
}

}  // namespace
}  // namespace orvane_read
