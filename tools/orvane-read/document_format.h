// How orvane-read prints a document.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/orvane_types.h"
#include "mrz/mrz.h"

namespace orvane_read {

// The document's lines: the reader ends each line with CR (which arrives as
// CR LF); a bare LF or a trailing line end makes no empty last line.
std::vector<std::string> DocumentLines(const orvane::Text& text);

// The text as UTF-8, for the terminal.
std::string ToUtf8(const orvane::Text& text);

// A JSON string literal of UTF-8 text: only JSON's escapes, so it stays exact.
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

// Plain output: the lines (each made Visible), then with showZone the
// zone's fields, with a failed verification a FAILED line, then an empty line.
std::string FormatPlain(const orvane::Text& text, const Report& report = Report());

// One line of JSON: {"document":N,"lines":[...],"text":"...","mrz":{...}|null},
// with "incomplete":true for a document cut short, and "read":"good"|"bad"
// (and "reason" for a bad one) when verified.
std::string FormatJson(std::uint64_t number, const orvane::Text& text,
                       const Report& report = Report());

// The same for a caller that has parsed the text's zone already (zone is
// orvane::mrz::Parse(text)), so that each document's zone is parsed once.
std::string FormatPlain(const orvane::Text& text, const orvane::mrz::ParseResult& zone,
                        const Report& report);
std::string FormatJson(std::uint64_t number, const orvane::Text& text,
                       const orvane::mrz::ParseResult& zone, const Report& report);

}  // namespace orvane_read
