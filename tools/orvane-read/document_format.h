// How orvane-read prints a document.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/orvane_types.h"

namespace orvane_read {

// The document's lines: the reader ends each line with CR (which arrives as
// CR LF); a bare LF or a trailing line end makes no empty last line.
std::vector<std::string> DocumentLines(const orvane::Text& text);

// The text as UTF-8, for the terminal.
std::string ToUtf8(const orvane::Text& text);

// Plain output: the lines, then an empty line.
std::string FormatPlain(const orvane::Text& text);

// One line of JSON: {"document":N,"lines":[...],"text":"..."}.
std::string FormatJson(std::uint64_t number, const orvane::Text& text);

}  // namespace orvane_read
