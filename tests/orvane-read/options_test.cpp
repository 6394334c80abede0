#include "tools/orvane-read/options.h"

#include <gtest/gtest.h>

namespace orvane_read {
namespace {

Options Parse(std::vector<std::string> args, bool expectOk = true) {
  Options o;
  std::string error;
  // EXPECT rather than ASSERT, which needs a function returning void: after a mismatch the caller
  // still gets `o` and goes on to its own checks.
  EXPECT_EQ(ParseOptions(args, &o, &error), expectOk) << error;
  return o;
}

TEST(Options, FlagsAndCounts) {
  const Options o =
      Parse({"--simulate", "--auto-disable", "--visible-light", "--json", "--count", "3"});
  EXPECT_TRUE(o.simulate);
  EXPECT_TRUE(o.autoDisable);
  EXPECT_TRUE(o.visibleLight);
  EXPECT_TRUE(o.json);
  EXPECT_EQ(o.count, 3u);
  EXPECT_FALSE(o.help);
  EXPECT_EQ(Parse({"--count=12"}).count, 12u);
  EXPECT_TRUE(Parse({"-h"}).help);
  EXPECT_TRUE(Parse({"--version"}).version);
  EXPECT_TRUE(Parse({"--trace"}).trace);
  EXPECT_TRUE(Parse({"--wait-for-silence"}).waitForSilence);
  EXPECT_TRUE(Parse({"--list", "--json"}).list);
  EXPECT_TRUE(Parse({"--virtual-time", "--unplug-after", "1", "--simulate"}).virtualTime);
  const Options defaults = Parse({});
  EXPECT_FALSE(defaults.simulate);
  EXPECT_EQ(defaults.count, 0u);
}

TEST(Options, ZoneOptionsAndADocumentsFile) {
  const Options o = Parse({"--mrz", "--verify", "--simulate-documents", "docs.txt"});
  EXPECT_TRUE(o.mrz);
  EXPECT_TRUE(o.verify);
  // Set by --simulate-documents alone; --simulate is not on this command line.
  EXPECT_TRUE(o.simulate);
  EXPECT_EQ(o.documentsFile, "docs.txt");
  EXPECT_EQ(Parse({"--simulate-documents=a b"}).documentsFile, "a b");
  EXPECT_FALSE(Parse({}).simulate);
  EXPECT_TRUE(Parse({}).documentsFile.empty());
}

TEST(Options, BadCommandLinesAreRefusedWithAReason) {
  const std::vector<std::vector<std::string>> bad = {{"--count"},
                                                     {"--count", "0"},
                                                     {"--count", "-1"},
                                                     {"--count", "two"},
                                                     {"--count="},
                                                     {"--frobnicate"},
                                                     {"simulate"},
                                                     {"--count", "99999999999999999999999"},
                                                     {"--simulate-documents"},
                                                     {"--simulate-documents="},
                                                     // Alternatives, in either order.
                                                     {"--simulate", "--simulate-documents", "f"},
                                                     {"--simulate-documents=f", "--simulate"},
                                                     // Test hooks, without a simulated reader.
                                                     {"--virtual-time"},
                                                     {"--unplug-after", "2", "--count", "3"},
                                                     // --list reads nothing: only --json.
                                                     {"--list", "--simulate"},
                                                     {"--list", "--simulate-documents", "f"},
                                                     {"--count", "1", "--list"},
                                                     {"--list", "--auto-disable"},
                                                     {"--list", "--visible-light"},
                                                     {"--list", "--mrz"},
                                                     {"--list", "--verify", "--json"},
                                                     {"--list", "--trace"},
                                                     {"--list", "--wait-for-silence"}};
  for (const auto& args : bad) {
    Options o;
    std::string error;
    EXPECT_FALSE(ParseOptions(args, &o, &error)) << args[0];
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace
}  // namespace orvane_read
