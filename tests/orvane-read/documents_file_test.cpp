// The file of documents for --simulate-documents, and how the simulated
// reader sends them.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/message_loop.h"
#include "reader/clsLKM260.h"
#include "sim/simulated_reader.h"
#include "tools/shared/simulation.h"

using namespace OrvaneHID;

namespace orvane_tools {
namespace {

// EXPECT_TRUE rather than ASSERT_TRUE, which needs a function returning void. A failed parse is
// reported with its error and the texts gathered so far are returned.
std::vector<std::string> Texts(const std::string& content) {
  std::vector<SampleDocument> docs;
  std::string error;
  EXPECT_TRUE(ParseDocuments(content, "f", &docs, &error)) << error;
  std::vector<std::string> texts;
  for (const auto& d : docs) texts.push_back(d.text);
  return texts;
}

TEST(DocumentsFile, OneDocumentPerParagraph) {
  using T = std::vector<std::string>;
  // Each line goes out ending in CR, even a last line without a newline, as "C" shows. Lines of
  // only spaces or tabs separate documents too, and several in a row make no empty document.
  const struct {
    std::string content;
    T texts;
  } cases[] = {{"A\nB\n", {"A\rB\r"}},
               {"A\r\nB\r\n\r\nC", {"A\rB\r", "C\r"}},
               {"\n\n  \nA\n\n\n\t\nB\n\n", {"A\r", "B\r"}},
               // Every other byte stays as it is: damaged and hostile documents.
               {"\x1b[2J\x07\x01\x7f\x9b x\r\na\rb", {"\x1b[2J\x07\x01\x7f\x9b x\ra\rb\r"}}};
  for (const auto& c : cases) EXPECT_EQ(Texts(c.content), c.texts) << c.content;
  std::vector<SampleDocument> docs;
  std::string error;
  // The assertion has to stop the test here, because docs[1] is read next. The name counts from 1,
  // so index 1 is document 2.
  ASSERT_TRUE(ParseDocuments("A\n\nB", "docs.txt", &docs, &error));
  EXPECT_EQ(docs[1].kind, "document 2 of docs.txt");
}

TEST(DocumentsFile, AFileThatIsNoFileOfDocumentsIsRefusedWithAReason) {
  // Strings with a NUL are given a length, 10 for the first, since a plain literal would end at
  // the NUL. The input of 2^20 + 1 newlines holds no document either, so its reason shows that the
  // size is checked first.
  const struct {
    std::string content;
    std::string reason;
  } cases[] = {
      {"", "docs.txt: holds no document"},
      {"\n \r\n\t\n", "docs.txt: holds no document"},
      {"A\n\n" + std::string(5000, 'X'), "docs.txt: the document at line 3 is longer than 4096"},
      {std::string((1 << 20) + 1, '\n'), "docs.txt: larger than 1 MiB"},
      // The reader's framing cannot carry a NUL: it would be dropped unseen.
      {std::string("A\n\nB\nCD\0E\n", 10),
       "docs.txt: line 4, column 3 holds a NUL byte, which the reader cannot send"},
      {std::string("\0", 1), "docs.txt: line 1, column 1 holds a NUL byte"},
  };
  for (const auto& c : cases) {
    // The list starts with one entry and must still have one afterwards: a refused file leaves the
    // caller's documents alone.
    std::vector<SampleDocument> docs = {{"kept", "kept"}};
    std::string error;
    EXPECT_FALSE(ParseDocuments(c.content, "docs.txt", &docs, &error));
    EXPECT_EQ(error.rfind(c.reason, 0), 0u) << error;
    EXPECT_EQ(docs.size(), 1u);
  }
  std::vector<SampleDocument> docs;
  std::string error;
  EXPECT_FALSE(LoadDocuments("/nonexistent/docs.txt", &docs, &error));
  EXPECT_EQ(error, "cannot read /nonexistent/docs.txt: No such file or directory");
  // On Linux a directory can be opened for reading and fails only when read, so a check on opening
  // alone would miss this case.
  EXPECT_FALSE(LoadDocuments("/", &docs, &error));
  EXPECT_EQ(error, "cannot read /: Is a directory");
}

class Documents final : public OrvaneHID::ReaderEvents {
 public:
  void DataEvent(const OrvaneHID::Text& vstrData) override { texts.push_back(vstrData); }
  void ClosedEvent(std::int32_t) override {}
  std::vector<OrvaneHID::Text> texts;
};

// However the scan falls in the poll cycle (a poll may begin its wait just
// before the first report), the longest document a file may hold reaches the
// client whole, in one piece.
TEST(DocumentsFile, TheLongestDocumentArrivesWholeWhereverTheScanFallsInThePollCycle) {
  platform::VirtualClock clock;
  platform::ScopedThreadClock useClock(clock);
  sim::SimulatedReader device(clock);
  auto useBus = device.Install();
  auto documents = std::make_shared<Documents>();
  {
    auto reader = OrvaneHID::clsLKM260::Create();
    reader->Advise(documents);
    ASSERT_EQ(reader->OpenDevice(), OrvaneHID::OPOS_SUCCESS);
    reader->SetDeviceEnabled(OrvaneHID::kTrue);
    const std::string text = std::string(kMaxDocumentBytes - 1, 'A') + "\r";
    const OrvaneHID::Text received = OrvaneHID::Text(kMaxDocumentBytes - 1, L'A') + L"\r\n";
    for (std::uint32_t delay = 0; delay < 150; delay += 5) {
      SCOPED_TRACE(delay);
      sim::ScanOptions options;
      options.firstDelayMs = delay;
      const std::size_t before = documents->texts.size();
      ASSERT_TRUE(device.Scan(text, options));
      platform::RunMessageLoopUntil([&] { return documents->texts.size() > before; }, 5000);
      platform::RunMessageLoopFor(1500);  // anything more that comes
      ASSERT_EQ(documents->texts.size(), before + 1);
      EXPECT_EQ(documents->texts.back(), received);
    }
    reader->CloseDevice();
  }
  EXPECT_EQ(device.DroppedReports(), 0u);
}

// Reports the host does not read in time are lost as on the system, and the
// display says so.
TEST(DocumentsFile, ReportsLostFromAFullBufferAreShown) {
  platform::VirtualClock clock;
  platform::ScopedThreadClock useClock(clock);
  std::FILE* display = std::tmpfile();
  ASSERT_NE(display, nullptr);
  {
    Simulation simulation(SimulationConfig(), display);
    sim::SimulatedBus& bus = simulation.Bus();
    const platform::Handle read =
        bus.CreateFileA(bus.ReadPath(0).c_str(), 0xC0000000u, 3, nullptr, 3, 0);
    for (std::size_t i = 0; i < sim::kInputBufferReports + 3; ++i)
      bus.SendInput(0, sim::Bytes(64, 1));
    simulation.ShowChanges();
    bus.SendInput(0, sim::Bytes(64, 1));
    simulation.ShowChanges();
    simulation.ShowChanges();  // nothing new
    bus.CloseHandle(read);
  }
  std::rewind(display);
  char buffer[1024] = {};
  const std::string shown(buffer, std::fread(buffer, 1, sizeof buffer - 1, display));
  std::fclose(display);
  EXPECT_EQ(shown,
            "[simulated reader] opened by the host, 3 input reports lost: the host's buffer of 32 "
            "reports was full\n"
            "[simulated reader] 1 input report lost: the host's buffer of 32 reports was full\n")
      << shown;
}

}  // namespace
}  // namespace orvane_tools
