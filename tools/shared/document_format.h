// A document as the tools write it: its fields, made once per document, and
// the forms written from them (orvane-read's plain output and --json line,
// orvane-serve's "document" message). Held by
// tests/orvane-read/document_format_test.cpp.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/orvane_types.h"
#include "mrz/mrz.h"

namespace orvane_tools {

// The document's lines: the reader ends each line with CR (which arrives as
// CR LF); a bare LF or a trailing line end makes no empty last line.
std::vector<std::string> DocumentLines(const OrvaneHID::Text& text);

// The text as UTF-8, for the terminal.
std::string ToUtf8(const OrvaneHID::Text& text);

// JSON keeping the order its members were added in.
using Json = nlohmann::ordered_json;

// A value as one line of JSON text, without line end. Strings get only
// JSON's escapes, so the text stays exact: a control character other than
// \n, \r, \t, and DEL, as \u00xx; other UTF-8 as it is.
std::string DumpJson(const Json& value);

// A JSON string literal of UTF-8 text, as DumpJson writes it.
std::string JsonString(const std::string& utf8);

// UTF-8 text made safe for a terminal: every control character (C0, DEL and
// C1) is shown as \xHH, and a backslash as \\, so that nothing a document
// holds can drive the terminal and the escapes stay unambiguous.
std::string Visible(const std::string& utf8);

// What is printed beside a document's text.
struct Report {
  bool showZone = false;    // plain output: the zone's fields (--mrz)
  bool verified = false;    // --verify: the read was judged, `failure` says how
  std::string failure;      // why the read failed; empty for a good read
  bool incomplete = false;  // the reader never ended the document: cut at the hold bound
};

// Why an incomplete document is a bad read.
inline const char kIncompleteReason[] = "the document is incomplete: the reader never ended it";

// One document's fields, made once: its lines and text as UTF-8 and its
// zone parsed, with what is printed beside them.
struct Document {
  std::uint64_t number = 0;
  std::vector<std::string> lines;
  std::string text;
  OrvaneHID::mrz::ParseResult zone;
  Report report;
};

// The fields of the `number`th document read; the zone is parsed here, and
// only here. The caller may then judge the read into `report`.
Document MakeDocument(std::uint64_t number, const OrvaneHID::Text& text,
                      const Report& report = Report());

// Adds the fields of orvane-read --json, in their order, to the object `out`:
// "document":N,"lines":[...],"text":"...","mrz":{...}|null, with
// "incomplete":true for a document cut short, and "read":"good"|"bad" (and
// "reason" for a bad one) when verified.
void AddJsonFields(const Document& document, Json* out);

// Plain output: the lines (each made Visible), then with showZone the
// zone's fields, with a failed verification a FAILED line, then an empty line.
std::string FormatPlain(const Document& document);

// One line of JSON: the object of AddJsonFields.
std::string FormatJson(const Document& document);

// The same, the document made from its text.
std::string FormatPlain(const OrvaneHID::Text& text, const Report& report = Report());
std::string FormatJson(std::uint64_t number, const OrvaneHID::Text& text,
                       const Report& report = Report());

}  // namespace orvane_tools
