// orvane-read run as a user runs it, against the simulated reader in virtual
// time.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "tools/orvane-read/document_format.h"
#include "tools/orvane-read/simulation.h"

namespace orvane_read {
namespace {

struct ToolRun {
  int exitCode;
  std::string out, err;
};

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

ToolRun RunTool(const std::string& args) {
  // Named after the test and the process: tests may run side by side.
  const std::string base = ::testing::TempDir() + "orvane-read-" +
                           ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
                           std::to_string(getpid());
  const std::string out = base + ".out", err = base + ".err";
  const std::string command =
      std::string(ORVANE_READ_BINARY) + " " + args + " >" + out + " 2>" + err + " </dev/null";
  const int status = std::system(command.c_str());
  ToolRun run{WIFEXITED(status) ? WEXITSTATUS(status) : -1, Slurp(out), Slurp(err)};
  std::remove(out.c_str());
  std::remove(err.c_str());
  return run;
}

std::string Expected(std::size_t documents, bool json) {
  std::string text;
  const auto& samples = SampleDocuments();
  for (std::size_t i = 0; i < documents; ++i) {
    // Each CR of the document arrives followed by an LF.
    std::wstring received;
    for (const char c : samples[i % samples.size()].text) {
      received.push_back(static_cast<unsigned char>(c));
      if (c == '\r') received.push_back(L'\n');
    }
    text += json ? FormatJson(i + 1, received) : FormatPlain(received);
  }
  return text;
}

TEST(Session, PrintsEachSampleDocumentAndAnswersIt) {
  const ToolRun run = RunTool("--simulate --virtual-time --count 4");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, Expected(4, false));
  // The reader's lights and beeps, as the person at it sees them.
  EXPECT_NE(run.err.find("red light off"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("green light on, beep"), std::string::npos) << run.err;
}

TEST(Session, JsonGivesOneObjectPerDocument) {
  const ToolRun run = RunTool("--simulate --virtual-time --count 3 --json");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, Expected(3, true));
}

TEST(Session, AutoDisableEnablesAgainForEachDocument) {
  const ToolRun run = RunTool("--simulate --virtual-time --count 3 --auto-disable --visible-light");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, Expected(3, false));
  EXPECT_NE(run.err.find("visible-light lamp on"), std::string::npos) << run.err;
}

TEST(Session, LostReaderEndsWithAMessageAndItsOwnCode) {
  const ToolRun run = RunTool("--simulate --virtual-time --unplug-after 2");
  EXPECT_EQ(run.exitCode, 5);
  EXPECT_EQ(run.out, Expected(2, false));
  EXPECT_NE(run.err.find("the reader was lost"), std::string::npos) << run.err;
}

TEST(Session, WithNoReaderSaysSoAndExitsWithItsOwnCode) {
  // On a machine with HID devices, one of them might be a reader.
  if (std::system("ls /dev/hidraw* >/dev/null 2>&1") == 0) GTEST_SKIP() << "HID devices present";
  const ToolRun run = RunTool("--count 1");
  EXPECT_EQ(run.exitCode, 3);
  EXPECT_TRUE(run.out.empty());
  EXPECT_NE(run.err.find("no reader found"), std::string::npos) << run.err;
}

TEST(Session, HelpVersionAndBadOptions) {
  ToolRun run = RunTool("--help");
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_NE(run.out.find("--simulate"), std::string::npos);
  run = RunTool("--version");
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out.rfind("orvane-read ", 0), 0u);
  run = RunTool("--count zero");
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_NE(run.err.find("--count"), std::string::npos);
}

}  // namespace
}  // namespace orvane_read
