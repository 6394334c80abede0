#include "tools/shared/documents.h"

#include <initializer_list>
#include <utility>

#include "sim/device_model.h"
#include "wire/timings.h"

using namespace OrvaneHID;

namespace orvane_tools {
namespace {

// Lines of the machine-readable zone of the public specimen documents.
std::string Lines(std::initializer_list<const char*> lines) {
  std::string text;
  for (const char* line : lines) text += std::string(line) + "\r";
  return text;
}

// The longest document, framed (FS STX before, ETX GS after), in reports at
// one per interrupt interval, arrives within one poll's read, with room to
// spare, even for a poll that began its 100 ms wait just before the first
// report.
constexpr std::size_t kTextPerReport = sim::kMaxBlocksPerReport * sim::kMaxTextPerBlock;
constexpr std::size_t kLongestDocumentReports =
    (kMaxDocumentBytes + 4 + kTextPerReport - 1) / kTextPerReport;
static_assert(OrvaneHID::wire::kPollReadMs +
                      (kLongestDocumentReports - 1) * sim::kInterruptIntervalMs + 50 <=
                  OrvaneHID::wire::kMaxReadMs,
              "the longest document of a file must arrive within one poll's read");

bool BlankLine(const std::string& line) {
  return line.find_first_not_of(" \t") == std::string::npos;
}

}  // namespace

bool ParseDocuments(const std::string& content, const std::string& name,
                    std::vector<SampleDocument>* documents, std::string* error) {
  if (content.size() > kMaxDocumentsFileBytes) {
    *error = name + ": larger than 1 MiB; not a file of documents";
    return false;
  }
  std::vector<SampleDocument> found;
  std::string text;
  std::size_t lineNumber = 0, firstLine = 0;
  const auto finish = [&]() {
    if (text.empty()) return true;
    if (text.size() > kMaxDocumentBytes) {
      *error = name + ": the document at line " + std::to_string(firstLine) + " is longer than " +
               std::to_string(kMaxDocumentBytes) +
               " bytes, the most the simulated reader delivers whole";
      return false;
    }
    found.push_back({"document " + std::to_string(found.size() + 1) + " of " + name, text});
    text.clear();
    return true;
  };
  for (std::size_t at = 0; at < content.size();) {
    std::size_t end = content.find('\n', at);
    if (end == std::string::npos) end = content.size();
    std::string line = content.substr(at, end - at);
    at = end + 1;
    ++lineNumber;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (const std::size_t nul = line.find('\0'); nul != std::string::npos) {
      *error = name + ": line " + std::to_string(lineNumber) + ", column " +
               std::to_string(nul + 1) +
               " holds a NUL byte, which the reader cannot send; not a file of documents";
      return false;
    }
    if (BlankLine(line)) {
      if (!finish()) return false;
      continue;
    }
    if (text.empty()) firstLine = lineNumber;
    text += line + "\r";
  }
  if (!finish()) return false;
  if (found.empty()) {
    *error =
        name + ": holds no document (one document per paragraph: its lines, then a blank line)";
    return false;
  }
  *documents = std::move(found);
  return true;
}

const std::vector<SampleDocument>& SampleDocuments() {
  static const std::vector<SampleDocument> samples = {
      {"a passport", Lines({"P<UTOERIKSSON<<ANNA<MARIA<<<<<<<<<<<<<<<<<<<",
                            "L898902C36UTO7408122F1204159ZE184226B<<<<<10"})},
      {"an identity card",
       Lines({"I<UTOD231458907<<<<<<<<<<<<<<<", "7408122F1204159UTO<<<<<<<<<<<6",
              "ERIKSSON<<ANNA<MARIA<<<<<<<<<<"})},
      {"a visa", Lines({"V<UTOERIKSSON<<ANNA<MARIA<<<<<<<<<<<<<<<<<<<",
                        "L8988901C4XXX4009078F96121096ZE184226B<<<<<<"})},
  };
  return samples;
}

}  // namespace orvane_tools
