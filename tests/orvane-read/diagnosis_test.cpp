// Why orvane-read finds no reader, on the hidraw backend's fake system: each
// case as the user meets it, its message and its exit code.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/hid_platform.h"
#include "tests/hidraw/fake_system.h"
#include "tools/orvane-read/list_reader.h"
#include "tools/orvane-read/options.h"
#include "tools/orvane-read/read_session.h"
#include "tools/shared/document_format.h"
#include "tools/shared/reader_diagnosis.h"
#include "transport/modHidAPIs.h"

using namespace OrvaneHID;

namespace orvane_read {
namespace {

using namespace orvane_tools;

using hidraw_test::FakeHidraw;
using hidraw_test::FakeSystem;
using hidraw_test::NodeSpec;

// What `print` writes to a stream.
std::string Printed(const std::function<void(std::FILE*)>& print) {
  // The buffer that open_memstream allocates belongs to the caller, and text and size are only
  // settled once the stream is flushed or closed. So fclose comes before the copy and free after
  // it. Copying by size rather than up to a terminator keeps any NUL byte that was printed.
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* stream = open_memstream(&text, &size);
  print(stream);
  std::fclose(stream);
  std::string printed(text, size);
  std::free(text);
  return printed;
}

// Runs DiagnoseReader against a fake sys and dev tree that starts without nodes in each test. A
// test adds nodes, diagnoses, and then checks the finding, its text and its exit code together,
// since the last two are derived from the first.
class DiagnosisTest : public ::testing::Test {
 protected:
  SystemRoots Roots() const { return {system_.Sys(), system_.Dev()}; }
  std::string NodePath(int n) const { return system_.Dev() + "/hidraw" + std::to_string(n); }
  // Both interfaces of the reader as hidraw3 and hidraw4.
  void AddReader() {
    system_.Add(Reader(3, 0));
    system_.Add(Reader(4, 1));
  }
  // Only the vendor ID and interface are set. The product ID stays at NodeSpec's default, which
  // has to equal ReaderProductId() or none of these nodes would be found.
  static NodeSpec Reader(int number, int usbInterface) {
    NodeSpec n{number};
    n.vendorId = ReaderVendorId();
    n.usbInterface = usbInterface;
    return n;
  }
  // Without an argument the real ProbeNode opens each node. Tests that need a refusal pass a
  // wrapper which answers for one node and hands the rest to ProbeNode.
  Diagnosis Diagnose(const NodeProbe& probe = ProbeNode) const {
    return DiagnoseReader(Roots(), ReaderVendorId(), ReaderProductId(), probe);
  }
  std::string Explain(const Diagnosis& d) const {
    return ExplainFinding(d, ReaderVendorId(), ReaderProductId());
  }

  // Declaration order matters: platform_ is built on system_, and usePlatform_ on platform_.
  // Destruction runs backwards, so the thread stops using the platform before it and the system go
  // away.
  FakeSystem system_;
  // The probe and the reading path open the nodes through the thread's
  // platform, as orvane-read does through the system's.
  FakeHidraw platform_{system_};
  platform::ScopedThreadHidPlatform usePlatform_{platform_};
};

TEST_F(DiagnosisTest, BothInterfacesFreeAreUsable) {
  NodeSpec other{0};
  other.vendorId = 0x046D;  // a keyboard, not ours
  system_.Add(other);
  AddReader();
  const Diagnosis d = Diagnose();
  EXPECT_EQ(d.finding, Finding::kUsable);
  ASSERT_EQ(d.interfaces.size(), 2u);
  // hidraw0 carries another vendor's ID and takes no place in the list, so index 0 is already
  // hidraw3.
  EXPECT_EQ(d.interfaces[0].nodePath, NodePath(3));
  EXPECT_EQ(d.interfaces[0].interfaceNumber, 0);
  EXPECT_EQ(d.interfaces[1].interfaceNumber, 1);
  EXPECT_EQ(d.interfaces[1].access, NodeAccess::kOpens);
  // A usable reader has nothing to explain and no exit code of its own: ExitCodeFor hands back the
  // fallback given as its second argument.
  EXPECT_EQ(Explain(d), "");
  EXPECT_EQ(ExitCodeFor(d.finding, kExitOpenFailed), kExitOpenFailed);
}

TEST_F(DiagnosisTest, NothingWithTheReadersIdsIsPresent) {
  // The vendor matches and the product does not, so this fails if the search ever compares the
  // vendor alone.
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
    // Each round needs its own system: adding interface 1 to the one that already holds interface
    // 0 would make a complete reader. The scoped platform ends with the round as well.
    FakeSystem system;
    system.Add(Reader(5, present));
    FakeHidraw platform(system);
    const platform::ScopedThreadHidPlatform use(platform);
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
  const auto refuse4 = [this](const ReaderInterface& i, std::string* problem) {
    // hidraw3 still goes through the real probe and opens, so a single refused node has to be
    // enough for the kNoAccess finding.
    if (i.nodePath != NodePath(4)) return ProbeNode(i, problem);
    return NodeAccess::kNoAccess;
  };
  const Diagnosis d = Diagnose(refuse4);
  EXPECT_EQ(d.finding, Finding::kNoAccess);
  const std::string text = Explain(d);
  EXPECT_NE(text.find("may not open " + NodePath(4) + "."), std::string::npos) << text;
  // The node that opens must stay out of the message, or the user would look for missing rights in
  // the wrong place.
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
  // Mode 0 takes the rights from the owner too, so opening fails even though this user created the
  // file. Root ignores the mode, hence the skip above.
  ASSERT_EQ(chmod(NodePath(3).c_str(), 0), 0);
  // at(0) throws if no interface was found, which gtest reports as a failure, where operator[]
  // would be undefined behaviour.
  EXPECT_EQ(Diagnose().interfaces.at(0).access, NodeAccess::kNoAccess);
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
  // hidraw3 is free and only hidraw4 is held, yet the whole reader counts as held, because both
  // interfaces are needed.
  EXPECT_EQ(d.interfaces[0].access, NodeAccess::kOpens);
  EXPECT_EQ(d.interfaces[1].access, NodeAccess::kHeld);
  EXPECT_NE(Explain(d).find("another program holds " + NodePath(4)), std::string::npos);
  // The fallback is deliberately a different code from the expected one, so a pass shows that the
  // result comes from the finding.
  EXPECT_EQ(ExitCodeFor(d.finding, kExitNoReader), kExitOpenFailed);
  holder.CloseHandle(h);
  // Released, the reader can be used again: the probe left no lock behind.
  EXPECT_EQ(Diagnose().finding, Finding::kUsable);
}

// Two identical readers: the verdict is the transport's, which takes both
// interfaces from one device.
TEST_F(DiagnosisTest, TheTwoInterfacesMustBeOneDevices) {
  struct Case {
    const char* name;
    std::vector<NodeSpec> nodes;  // on USB devices "1-1" and "1-2"
    bool holdFirst;               // another program holds hidraw0 (a flock)
    Finding finding;
  };
  auto on = [](int number, int usbInterface, const char* device) {
    NodeSpec n = Reader(number, usbInterface);
    n.usbDevice = device;
    return n;
  };
  const Case cases[] = {
      {"one of two held",
       {on(0, 0, "1-1"), on(1, 1, "1-1"), on(2, 0, "1-2"), on(3, 1, "1-2")},
       true,
       Finding::kUsable},
      {"the only one held", {on(0, 0, "1-1"), on(1, 1, "1-1")}, true, Finding::kHeld},
      {"halves of two", {on(0, 0, "1-1"), on(1, 1, "1-2")}, false, Finding::kOneInterface},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem system;
    for (const NodeSpec& n : c.nodes) system.Add(n);
    const int other = open((system.Dev() + "/hidraw0").c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(other, 0);
    if (c.holdFirst) {
      ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    }
    FakeHidraw platform(system);
    const platform::ScopedThreadHidPlatform use(platform);
    const Diagnosis d =
        DiagnoseReader({system.Sys(), system.Dev()}, ReaderVendorId(), ReaderProductId());
    EXPECT_EQ(d.finding, c.finding) << Explain(d);
    // The transport agrees: it finds a reader exactly when the list says so.
    EXPECT_EQ(modHidAPIs::FindReader() != 0, c.finding == Finding::kUsable);
    modHidAPIs::DiscardThreadState();
    close(other);
  }
}

// A list made while a program opens the reader never makes that open fail:
// the program's opens, made at the moment the list looks at each interface
// (as the list asks for its IDs), all succeed.
TEST_F(DiagnosisTest, AListNeverMakesAReadingProgramsOpenFail) {
  AddReader();
  FakeHidraw program(system_);
  const std::string read =
      platform::hidraw::DevicePath(*platform::hidraw::ReadInterface(system_.Sys(), "hidraw3"));
  const std::string write =
      platform::hidraw::DevicePath(*platform::hidraw::ReadInterface(system_.Sys(), "hidraw4"));
  int opens = 0, refused = 0;
  platform_.beforeIdsQuery = [&] {
    // The transport's opens: read sharing both, write sharing reading only.
    const platform::Handle r =
        program.CreateFileA(read.c_str(), platform::kGenericRead | platform::kGenericWrite,
                            platform::kFileShareRead | platform::kFileShareWrite, nullptr,
                            platform::kOpenExisting, platform::kFileFlagOverlapped);
    const platform::Handle w =
        program.CreateFileA(write.c_str(), platform::kGenericRead | platform::kGenericWrite,
                            platform::kFileShareRead, nullptr, platform::kOpenExisting, 0);
    for (const platform::Handle h : {r, w}) {
      ++opens;
      if (h == platform::kInvalidHandle)
        ++refused;
      else
        program.CloseHandle(h);
    }
  };
  for (int run = 0; run < 20; ++run) Diagnose();
  platform_.beforeIdsQuery = nullptr;
  EXPECT_GT(opens, 0);
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(Diagnose().finding, Finding::kUsable);
}

// A reader unplugged while the list looks at it is no reader, never one
// that is present and does not open: whichever of its interfaces the list is
// looking at when it goes.
TEST_F(DiagnosisTest, AReaderUnpluggedDuringTheListIsNoReader) {
  for (int at = 0; at < 4; ++at) {
    SCOPED_TRACE(at);
    FakeSystem system;
    system.Add(Reader(3, 0));
    system.Add(Reader(4, 1));
    FakeHidraw platform(system);
    const platform::ScopedThreadHidPlatform use(platform);
    int probes = 0;
    // Unplugged before the at/2-th probe, or (odd at) in its middle.
    const NodeProbe probe = [&](const ReaderInterface& i, std::string* problem) {
      const bool now = probes++ == at / 2;
      if (now && at % 2 == 0) {
        system.Remove(3);
        system.Remove(4);
      }
      platform.beforeIdsQuery = [&, now] {
        if (!now || at % 2 == 0) return;
        system.Remove(3);
        system.Remove(4);
      };
      const NodeAccess access = ProbeNode(i, problem);
      platform.beforeIdsQuery = nullptr;
      return access;
    };
    const Diagnosis d =
        DiagnoseReader({system.Sys(), system.Dev()}, ReaderVendorId(), ReaderProductId(), probe);
    EXPECT_EQ(ExitCodeFor(d.finding, kExitOpenFailed), kExitNoReader) << Explain(d);
    EXPECT_EQ(Explain(d).find("the reader is present"), std::string::npos) << Explain(d);
  }
}

TEST_F(DiagnosisTest, ANodeMissingFromDevIsNamed) {
  AddReader();
  // Only the device node goes. The sys tree still lists hidraw3, so the interface is found and
  // then fails to open, which is a different finding from no reader at all.
  ASSERT_EQ(unlink(NodePath(3).c_str()), 0);
  const Diagnosis d = Diagnose();
  EXPECT_EQ(d.finding, Finding::kOpenFailed);
  EXPECT_NE(Explain(d).find(NodePath(3) + " does not exist"), std::string::npos) << Explain(d);
  EXPECT_EQ(ExitCodeFor(d.finding, kExitNoReader), kExitOpenFailed);
}

TEST_F(DiagnosisTest, ListEndsWithWhatHolds) {
  AddReader();
  std::string verdict;
  // The captures are nested because one call writes to both streams. The inner one closes first,
  // so verdict is filled by the time the outer one returns the list.
  const std::string list = Printed([&](std::FILE* out) {
    verdict = Printed(
        [&](std::FILE* err) { EXPECT_EQ(ListReaderInterfaces(Roots(), out, err), kExitOk); });
  });
  EXPECT_NE(list.find(NodePath(3)), std::string::npos) << list;
  EXPECT_NE(list.find("reads documents"), std::string::npos) << list;
  EXPECT_NE(list.find("takes commands"), std::string::npos) << list;
  // The verdict is a message, as every other one: on stderr, with the prefix.
  EXPECT_EQ(verdict, "orvane-read: the reader can be used\n");
  EXPECT_EQ(list.find("the reader can be used"), std::string::npos) << list;
}

TEST_F(DiagnosisTest, OpenFailureWithNothingPresentKeepsNoReaderExit) {
  int code = -1;
  const std::string message =
      Printed([&](std::FILE* err) { code = ExplainOpenFailure(Roots(), err); });
  EXPECT_EQ(code, kExitNoReader);
  // rfind with position 0 matches only at the start, so this checks that the message begins with
  // the prefix and the text.
  EXPECT_EQ(message.rfind("orvane-read: no reader found", 0), 0u) << message;
}

// A reading run on the thread's platform, as orvane-read makes one.
struct ReadingRun {
  int exitCode;
  std::string err;
};

ReadingRun RunReading(const SystemRoots& roots) {
  Options options;
  // Asked to stop from the start: a reader that opens ends the run at once.
  const volatile std::sig_atomic_t stop = 1;
  // The -1 stays if Run() never returns a code, so it can't pass for a real exit.
  ReadingRun run{-1, ""};
  run.err = Printed([&](std::FILE* err) {
    ReadSession session(options, stdout, err, &stop);
    // The handler ignores the code it is given and returns the one from ExplainOpenFailure. It
    // writes to the session's own err stream, so run.err holds everything the run reported, in
    // order.
    session.SetOpenFailureHandler([&](int) { return ExplainOpenFailure(roots, err); });
    run.exitCode = session.Run();
  });
  return run;
}

TEST_F(DiagnosisTest, ListAndAReadingRunGiveOneVerdictForAReaderThatDoesNotOpen) {
  // Interface 0 refused by the reading path: a report descriptor that
  // cannot be parsed, or a node that is no longer the interface it was
  // listed as (the device answers no more). --list said "can be used" (exit
  // 0) while the reading run said "found but could not be opened" (exit 3).
  const struct {
    const char* name;
    // Takes both the system and the platform, because one case damages what the node holds and the
    // other how the platform answers for it.
    std::function<void(FakeSystem&, FakeHidraw&)> breakInterface0;
    std::string problem;
  } cases[] = {
      {"descriptor",
       [](FakeSystem& system, FakeHidraw&) {
         system.SetReportDescriptor(3, {0x05, 0x01, 0x26, 0xFF});
       },
       "its report descriptor cannot be read or used"},
      {"identity", [](FakeSystem&, FakeHidraw& platform) { platform.unplugged.insert("hidraw3"); },
       "no longer the interface it was listed as"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem fresh;
    fresh.Add(Reader(3, 0));
    fresh.Add(Reader(4, 1));
    FakeHidraw platform(fresh);
    const platform::ScopedThreadHidPlatform use(platform);
    // The damage comes after both nodes exist and before anything opens them, so the list and the
    // reading run meet the same broken interface 0.
    c.breakInterface0(fresh, platform);
    const SystemRoots roots{fresh.Sys(), fresh.Dev()};
    int listed = -1;
    std::string verdict;
    const std::string list = Printed([&](std::FILE* out) {
      verdict = Printed([&](std::FILE* err) { listed = ListReaderInterfaces(roots, out, err); });
    });
    EXPECT_EQ(listed, kExitOpenFailed);
    EXPECT_NE(verdict.find("the reader is present, but it could not be opened (" + fresh.Dev() +
                           "/hidraw3: cannot be opened: "),
              std::string::npos)
        << verdict;
    EXPECT_NE(verdict.find(c.problem), std::string::npos) << verdict;
    EXPECT_NE(list.find("interface 0   reads documents  cannot be opened: "), std::string::npos)
        << list;
    const ReadingRun reading = RunReading(roots);
    // Both paths must agree on the code and on every byte of the message, prefix included. A
    // change to the wording or exit code in ListReaderInterfaces has to be matched in
    // ExplainOpenFailure.
    EXPECT_EQ(reading.exitCode, listed);
    EXPECT_EQ(reading.err, verdict);
  }
}

TEST_F(DiagnosisTest, ALoneNodeWithTheReadersIdsElsewhereIsNotHalfAReader) {
  // 2 is a USB interface other than the reader's 0 and 1, and -1 is a node that is not on USB at
  // all. Both carry the reader's IDs, so the IDs alone must not lead to "only its interface ... is
  // present".
  for (const int usbInterface : {2, -1}) {
    SCOPED_TRACE(usbInterface);
    FakeSystem system;
    NodeSpec n = Reader(5, usbInterface);
    n.usbInterfaces = 3;
    system.Add(n);
    FakeHidraw platform(system);
    const platform::ScopedThreadHidPlatform use(platform);
    const Diagnosis d =
        DiagnoseReader({system.Sys(), system.Dev()}, ReaderVendorId(), ReaderProductId());
    EXPECT_EQ(d.finding, Finding::kNotTheReader);
    const std::string text = Explain(d);
    EXPECT_EQ(text.find("only its interface"), std::string::npos) << text;
    EXPECT_NE(text.find(system.Dev() + "/hidraw5 (" +
                        (usbInterface < 0 ? std::string("not on USB") : "interface 2") +
                        ") has the reader's IDs"),
              std::string::npos)
        << text;
    EXPECT_EQ(ExitCodeFor(d.finding, kExitOpenFailed), kExitNoReader);
  }
  // Beside the reader's two interfaces, a third one judges nothing.
  AddReader();
  NodeSpec third = Reader(5, 2);
  third.usbInterfaces = 3;
  system_.Add(third);
  // The third interface is refused and the finding is still kUsable, so only interfaces 0 and 1
  // decide it.
  const auto refuse5 = [this](const ReaderInterface& i, std::string* problem) {
    return i.nodePath == NodePath(5) ? NodeAccess::kNoAccess : ProbeNode(i, problem);
  };
  EXPECT_EQ(Diagnose(refuse5).finding, Finding::kUsable);
}

TEST_F(DiagnosisTest, JsonListHasOneObjectPerInterfaceAndTheVerdict) {
  AddReader();
  // With no USB interface number, this node gets null for both interface and role in the JSON, and
  // it leaves the verdict to the other two.
  NodeSpec elsewhere = Reader(6, -1);
  system_.Add(elsewhere);
  const auto refuse4 = [this](const ReaderInterface& i, std::string* problem) {
    return i.nodePath == NodePath(4) ? NodeAccess::kNoAccess : ProbeNode(i, problem);
  };
  const Diagnosis d = Diagnose(refuse4);
  // The IDs are literals so that the expected text can be too: four lower-case hex digits without
  // 0x, with 0x0120 keeping its leading zero as "0120".
  const std::string json = FormatInterfaceListJson(d, 0xF0E1, 0x0120);
  const std::string dev = system_.Dev();
  // Everything before the message is compared as one string, which fixes the order of the keys as
  // well as their values. The refusing probe sets no problem text, yet the JSON carries one for
  // the refused node.
  EXPECT_EQ(json.substr(0, json.find("\"message\":")),
            "{\"vendor_id\":\"f0e1\",\"product_id\":\"0120\",\"interfaces\":["
            "{\"node\":\"" +
                dev +
                "/hidraw3\",\"interface\":0,\"role\":\"documents\","
                "\"access\":\"opens\",\"problem\":\"\"},"
                "{\"node\":\"" +
                dev +
                "/hidraw4\",\"interface\":1,\"role\":\"commands\","
                "\"access\":\"no_access\",\"problem\":\"no access for this user\"},"
                "{\"node\":\"" +
                dev +
                "/hidraw6\",\"interface\":null,\"role\":null,"
                "\"access\":\"opens\",\"problem\":\"\"}],"
                "\"verdict\":\"no_access\",");
  std::string message = Explain(d);
  // Explain ends its text with a newline, which the JSON message leaves out. pop_back needs a
  // non-empty string, and a kNoAccess finding has one.
  message.pop_back();
  EXPECT_EQ(json.substr(json.find("\"message\":")), "\"message\":" + JsonString(message) + "}\n");
}

}  // namespace
}  // namespace orvane_read
