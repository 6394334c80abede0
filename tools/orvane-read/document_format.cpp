#include "tools/orvane-read/document_format.h"

#include <cstdio>

namespace orvane_read {
namespace {

void AppendUtf8(std::string* out, std::uint32_t c) {
  if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;  // a lone surrogate half
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string JsonString(const std::string& utf8) {
  std::string out = "\"";
  for (const char ch : utf8) {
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
          out.push_back(ch);
        }
    }
  }
  return out + "\"";
}

}  // namespace

std::string ToUtf8(const orvane::Text& text) {
  std::string out;
  out.reserve(text.size());
  for (const wchar_t ch : text) AppendUtf8(&out, static_cast<std::uint32_t>(ch));
  return out;
}

std::vector<std::string> DocumentLines(const orvane::Text& text) {
  std::vector<std::string> lines;
  orvane::Text line;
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

std::string FormatPlain(const orvane::Text& text) {
  std::string out;
  for (const std::string& line : DocumentLines(text)) out += line + "\n";
  return out + "\n";
}

std::string FormatJson(std::uint64_t number, const orvane::Text& text) {
  std::string out = "{\"document\":" + std::to_string(number) + ",\"lines\":[";
  const auto lines = DocumentLines(text);
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "," : "") + JsonString(lines[i]);
  return out + "],\"text\":" + JsonString(ToUtf8(text)) + "}\n";
}

}  // namespace orvane_read
