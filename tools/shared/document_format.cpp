#include "tools/shared/document_format.h"

#include <cstdio>

#include "common/utf8.h"
#include "mrz/mrz.h"

namespace orvane_tools {
namespace {

namespace mrz = OrvaneHID::mrz;

}  // namespace

std::string DumpJson(const Json& value) {
  // The library escapes \b and \f by their short forms and leaves DEL as it
  // is; this writer has always written them as \u0008, \u000c and \u007f,
  // so they are rewritten. A backslash or DEL in the library's output is only
  // ever inside a string. Invalid UTF-8 (no text of a document holds any:
  // ToUtf8 writes U+FFFD) becomes U+FFFD instead of an exception.
  const std::string dumped = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string out;
  out.reserve(dumped.size());
  for (std::size_t i = 0; i < dumped.size(); ++i) {
    const char c = dumped[i];
    if (c == '\x7f') {
      out += "\\u007f";
    } else if (c != '\\' || i + 1 == dumped.size()) {
      out.push_back(c);
    } else {
      const char escaped = dumped[++i];
      out += escaped == 'b' ? "\\u0008" : escaped == 'f' ? "\\u000c" : std::string{c, escaped};
    }
  }
  return out;
}

std::string JsonString(const std::string& utf8) { return DumpJson(Json(utf8)); }

std::string ToUtf8(const OrvaneHID::Text& text) {
  std::string out;
  out.reserve(text.size());
  for (const wchar_t ch : text) OrvaneHID::AppendUtf8(&out, static_cast<std::uint32_t>(ch));
  return out;
}

std::vector<std::string> DocumentLines(const OrvaneHID::Text& text) {
  std::vector<std::string> lines;
  OrvaneHID::Text line;
  bool open = false;  // a line has started and not ended
  for (std::size_t i = 0; i < text.size(); ++i) {
    const wchar_t ch = text[i];
    if (ch == L'\r' || ch == L'\n') {
      if (ch == L'\r' && i + 1 < text.size() && text[i + 1] == L'\n') ++i;
      lines.push_back(ToUtf8(line));
      line.clear();
      open = false;
    } else {
      line.push_back(ch);
      open = true;
    }
  }
  if (open) lines.push_back(ToUtf8(line));
  return lines;
}

std::string Visible(const std::string& utf8) {
  std::string out;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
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
    char buf[32];
    std::snprintf(buf, sizeof buf, "  %-17s ", name.c_str());
    out += value.empty() ? "  " + name + "\n" : buf + Visible(value) + "\n";
  };
  for (const auto& [name, value] : fields) line(name, value);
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

Json JsonZone(const mrz::ParseResult& r) {
  if (!r.zone) return nullptr;
  const mrz::Zone& z = *r.zone;
  Json out = {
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
  Json& checks = out["check_digits"] = Json::object();
  for (const mrz::Check& c : z.checks) checks[mrz::CheckDigitKey(c.which)] = c.holds;
  Json& problems = out["problems"] = Json::array();
  for (const mrz::Problem& p : r.problems)
    problems.push_back({{"line", p.line}, {"column", p.column}, {"what", p.what}});
  out["valid"] = r.Valid();
  return out;
}

}  // namespace

Document MakeDocument(std::uint64_t number, const OrvaneHID::Text& text, const Report& report) {
  Document d;
  d.number = number;
  d.lines = DocumentLines(text);
  d.text = ToUtf8(text);
  d.zone = mrz::Parse(text);
  d.report = report;
  return d;
}

void AddJsonFields(const Document& d, Json* out) {
  Json& o = *out;
  o["document"] = d.number;
  o["lines"] = d.lines;
  o["text"] = d.text;
  o["mrz"] = JsonZone(d.zone);
  if (d.report.incomplete) o["incomplete"] = true;
  if (d.report.verified) {
    o["read"] = d.report.failure.empty() ? "good" : "bad";
    if (!d.report.failure.empty()) o["reason"] = d.report.failure;
  }
}

std::string FormatPlain(const Document& d) {
  std::string out;
  for (const std::string& line : d.lines) out += Visible(line) + "\n";
  if (d.report.showZone) out += PlainZone(d.zone);
  if (d.report.incomplete) out += "INCOMPLETE: the reader never ended this document\n";
  if (d.report.verified && !d.report.failure.empty())
    out += "FAILED: " + Visible(d.report.failure) + "\n";
  return out + "\n";
}

std::string FormatJson(const Document& d) {
  Json out = Json::object();
  AddJsonFields(d, &out);
  return DumpJson(out) + "\n";
}

std::string FormatPlain(const OrvaneHID::Text& text, const Report& report) {
  // Without the zone's fields the plain form needs no zone.
  if (report.showZone) return FormatPlain(MakeDocument(0, text, report));
  Document d;
  d.lines = DocumentLines(text);
  d.report = report;
  return FormatPlain(d);
}

std::string FormatJson(std::uint64_t number, const OrvaneHID::Text& text, const Report& report) {
  return FormatJson(MakeDocument(number, text, report));
}

}  // namespace orvane_tools
