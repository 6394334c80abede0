// The file of documents for --simulate-documents.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/orvane-read/simulation.h"

namespace orvane_read {
namespace {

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
  ASSERT_TRUE(ParseDocuments("A\n\nB", "docs.txt", &docs, &error));
  EXPECT_EQ(docs[1].kind, "document 2 of docs.txt");
}

TEST(DocumentsFile, AFileThatIsNoFileOfDocumentsIsRefusedWithAReason) {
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
  EXPECT_FALSE(LoadDocuments("/", &docs, &error));
  EXPECT_EQ(error, "cannot read /: Is a directory");
}

}  // namespace
}  // namespace orvane_read
