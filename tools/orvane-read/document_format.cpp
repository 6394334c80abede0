#include "tools/orvane-read/document_format.h"

#include <cstdio>

#include "common/utf8.h"
#include "mrz/mrz.h"

namespace orvane_read {
namespace {

namespace mrz = orvane::mrz;

}  // namespace

std::string JsonString(const std::string& utf8) {
  std::string out = "\"";
  for (const char ch : utf8) {
    // Where char is signed, a byte such as 0xC3 would be negative, pass the test for c < 0x20 and
    // be escaped as a control character.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          // Bytes from 0x80 up arrive here one at a time and in order, so multi-byte UTF-8
          // sequences stay whole.
          out.push_back(ch);
        }
    }
  }
  return out + "\"";
}

std::string ToUtf8(const orvane::Text& text) {
  std::string out;
  // Exact for ASCII text; other characters take more bytes and the string grows.
  out.reserve(text.size());
  for (const wchar_t ch : text) orvane::AppendUtf8(&out, static_cast<std::uint32_t>(ch));
  return out;
}

// Collects characters until a line end and then stores the line, even an empty one: "A", CR LF,
// CR, "B" gives "A", "" and "B".
std::vector<std::string> DocumentLines(const orvane::Text& text) {
  std::vector<std::string> lines;
  orvane::Text line;
  bool open = false;  // a line has started and not ended
  for (std::size_t i = 0; i < text.size(); ++i) {
    const wchar_t ch = text[i];
    if (ch == L'\r' || ch == L'\n') {
      // Steps over the LF of a CR LF pair, which would otherwise count as a second line end and
      // add an empty line.
      if (ch == L'\r' && i + 1 < text.size() && text[i + 1] == L'\n') ++i;
      lines.push_back(ToUtf8(line));
      line.clear();
      open = false;
    } else {
      line.push_back(ch);
      open = true;
    }
  }
  // Keeps a last line that has no line end. After a final CR or LF nothing is open, so nothing is
  // added.
  if (open) lines.push_back(ToUtf8(line));
  return lines;
}

std::string Visible(const std::string& utf8) {
  std::string out;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    // Beyond any byte value, because 0 cannot mean "none": NUL is itself a control character to be
    // shown, as \x00.
    unsigned control = 0x100;  // none
    if (c < 0x20 || c == 0x7F) {
      control = c;
    } else if (c == 0xC2 && i + 1 < utf8.size()) {
      // U+0080..U+009F, the C1 controls, are C2 80..C2 9F in UTF-8.
      const auto next = static_cast<unsigned char>(utf8[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        control = next;
        ++i;
      }
    }
    if (control != 0x100) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", control);
      out += buf;
    } else if (c == '\\') {
      // Doubled so that a document holding the four characters \x09 prints as \\x09, distinct from
      // a real tab, which prints as \x09.
      out += "\\\\";
    } else {
      out.push_back(utf8[i]);
    }
  }
  return out;
}

namespace {

std::string Yes(bool holds) { return holds ? "ok" : "FAILS"; }

// The zone's fields for plain output, one "  name  value" line each.
std::string PlainZone(const mrz::ParseResult& r) {
  // With no zone there are no fields to list, so the reason stands in their place.
  if (!r.zone) return "  " + Visible(r.Reason()) + "\n";
  const mrz::Zone& z = *r.zone;
  const std::pair<const char*, std::string> fields[] = {
      {"format", mrz::FormatName(z.format)},
      {"document code", z.documentCode},
      {"issuing state", z.issuingState},
      {"surname", z.primaryIdentifier},
      {"given names", z.secondaryIdentifier},
      {"document number", z.documentNumber},
      {"nationality", z.nationality},
      {"date of birth", z.dateOfBirth},
      {"sex", z.sex},
      {"date of expiry", z.dateOfExpiry},
      {"optional data", z.optionalData},
  };
  std::string out;
  // An empty value leaves the name unpadded: no line ends with spaces.
  const auto line = [&out](const std::string& name, const std::string& value) {
    // Two spaces, a name padded to 17 and one more space make 20 characters; the longest names
    // passed here have 15.
    char buf[32];
    std::snprintf(buf, sizeof buf, "  %-17s ", name.c_str());
    out += value.empty() ? "  " + name + "\n" : buf + Visible(value) + "\n";
  };
  for (const auto& [name, value] : fields) line(name, value);
  // Printed for TD1 only, whereas JsonZone writes the second optional field for every format.
  if (z.format == mrz::Format::kTD1) line("optional data 2", z.optionalData2);
  std::string checks;
  for (const mrz::Check& c : z.checks)
    checks += std::string(checks.empty() ? "" : ", ") + mrz::CheckDigitLabel(c.which) + " " +
              Yes(c.holds);
  line("check digits", checks);
  for (const mrz::Problem& p : r.problems)
    line("problem",
         "line " + std::to_string(p.line) + ", column " + std::to_string(p.column) + ": " + p.what);
  return out;
}

// Builds the object for the "mrz" member. Without a zone the whole value is null, so the reason
// that PlainZone prints does not appear in JSON.
std::string JsonZone(const mrz::ParseResult& r) {
  if (!r.zone) return "null";
  const mrz::Zone& z = *r.zone;
  const std::pair<const char*, std::string> fields[] = {
      {"format", mrz::FormatName(z.format)},
      {"document_code", z.documentCode},
      {"issuing_state", z.issuingState},
      {"primary_identifier", z.primaryIdentifier},
      {"secondary_identifier", z.secondaryIdentifier},
      {"document_number", z.documentNumber},
      {"nationality", z.nationality},
      {"date_of_birth", z.dateOfBirth},
      {"sex", z.sex},
      {"date_of_expiry", z.dateOfExpiry},
      {"optional_data", z.optionalData},
      {"optional_data_2", z.optionalData2},
  };
  std::string out = "{";
  // The string starts as "{", so a size above 1 means that a field has been written and a comma is
  // due.
  for (const auto& [name, value] : fields)
    out += std::string(out.size() > 1 ? "," : "") + "\"" + name + "\":" + JsonString(value);
  // The comma needs no test here, since the fields above are always written, empty values
  // included.
  out += ",\"check_digits\":{";
  for (std::size_t i = 0; i < z.checks.size(); ++i)
    out += std::string(i ? "," : "") + "\"" + mrz::CheckDigitKey(z.checks[i].which) +
           "\":" + (z.checks[i].holds ? "true" : "false");
  out += "},\"problems\":[";
  for (std::size_t i = 0; i < r.problems.size(); ++i) {
    const mrz::Problem& p = r.problems[i];
    out += std::string(i ? "," : "") + "{\"line\":" + std::to_string(p.line) +
           ",\"column\":" + std::to_string(p.column) + ",\"what\":" + JsonString(p.what) + "}";
  }
  return out + "],\"valid\":" + (r.Valid() ? "true" : "false") + "}";
}

}  // namespace

std::string FormatPlain(const orvane::Text& text, const Report& report) {
  // Without the zone's fields the plain form needs no zone.
  return FormatPlain(text, report.showZone ? mrz::Parse(text) : mrz::ParseResult(), report);
}

// Parses whatever the report's showZone says, because the JSON form always has its "mrz" member.
std::string FormatJson(std::uint64_t number, const orvane::Text& text, const Report& report) {
  return FormatJson(number, text, mrz::Parse(text), report);
}

std::string FormatPlain(const orvane::Text& text, const mrz::ParseResult& zone,
                        const Report& report) {
  std::string out;
  for (const std::string& line : DocumentLines(text)) out += Visible(line) + "\n";
  if (report.showZone) out += PlainZone(zone);
  if (report.incomplete) out += "INCOMPLETE: the reader never ended this document\n";
  if (report.verified && !report.failure.empty())
    out += "FAILED: " + Visible(report.failure) + "\n";
  return out + "\n";
}

std::string FormatJson(std::uint64_t number, const orvane::Text& text, const mrz::ParseResult& zone,
                       const Report& report) {
  std::string out = "{\"document\":" + std::to_string(number) + ",\"lines\":[";
  const auto lines = DocumentLines(text);
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "," : "") + JsonString(lines[i]);
  out += "],\"text\":" + JsonString(ToUtf8(text)) + ",\"mrz\":" + JsonZone(zone);
  if (report.incomplete) out += ",\"incomplete\":true";
  if (report.verified) {
    out += report.failure.empty() ? ",\"read\":\"good\""
                                  : ",\"read\":\"bad\",\"reason\":" + JsonString(report.failure);
  }
  return out + "}\n";
}

}  // namespace orvane_read
