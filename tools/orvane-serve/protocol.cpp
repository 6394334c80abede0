#include "tools/orvane-serve/protocol.h"

#include <map>
#include <memory>
#include <vector>

#include "common/utf8.h"
#include "tools/orvane-read/document_format.h"

namespace orvane_serve {

using orvane_read::JsonString;

const char* StatusName(ReaderStatus status) {
  switch (status) {
    case ReaderStatus::kAbsent:
      return "absent";
    case ReaderStatus::kPresent:
      return "present";
    case ReaderStatus::kEnabled:
      return "enabled";
    case ReaderStatus::kLost:
      return "lost";
  }
  return "absent";
}

std::string StatusMessage(const StatusInfo& s, bool withClients) {
  return std::string("{\"type\":\"status\",\"reader\":\"") + StatusName(s.reader) + "\"" +
         (withClients ? ",\"clients\":" + std::to_string(s.clients) : std::string()) +
         ",\"answering\":" + (s.answering ? "true" : "false") +
         ",\"answer_timeout_ms\":" + std::to_string(s.answerTimeoutMs) +
         ",\"verify\":" + (s.verify ? "true" : "false") +
         (s.reason.empty() || s.reader == ReaderStatus::kPresent ||
                  s.reader == ReaderStatus::kEnabled
              ? std::string()
              : ",\"reason\":" + JsonString(s.reason)) +
         ",\"session\":" + JsonString(s.session) + ",\"started\":" + JsonString(s.started) + "}";
}

std::string DocumentMessage(std::uint64_t number, const orvane::Text& text, const Answer* answer,
                            bool incomplete) {
  orvane_read::Report report;
  report.incomplete = incomplete;
  if (answer) {
    report.verified = true;
    report.failure = answer->good ? "" : answer->reason;
  }
  std::string json = orvane_read::FormatJson(number, text, report);
  // One object per line there; one object per message here.
  while (!json.empty() && json.back() == '\n') json.pop_back();
  return "{\"type\":\"document\"," + json.substr(1);
}

std::string AnsweredMessage(std::uint64_t number, const Answer& answer, bool byClient) {
  std::string out = "{\"type\":\"answered\",\"document\":" + std::to_string(number) +
                    ",\"read\":" + (answer.good ? "\"good\"" : "\"bad\"");
  if (!answer.good && !answer.reason.empty()) out += ",\"reason\":" + JsonString(answer.reason);
  return out + ",\"by\":" + (byClient ? "\"client\"" : "\"service\"") + "}";
}

std::string ErrorMessage(const std::string& code, const std::string& message,
                         std::uint64_t document) {
  std::string out =
      "{\"type\":\"error\",\"error\":" + JsonString(code) + ",\"message\":" + JsonString(message);
  if (document) out += ",\"document\":" + std::to_string(document);
  return out + "}";
}

namespace {

// A strict reader of RFC 8259 JSON, only as much of it as the messages need:
// values are kept, except that numbers keep only whether they are a whole
// number and its value. Nesting is bounded, so no input runs it out of stack.
struct Value {
  enum Type { kNull, kBool, kNumber, kString, kArray, kObject } type = kNull;
  bool boolean = false;
  bool whole = false;  // a number without fraction or exponent, in range
  std::uint64_t number = 0;
  std::string string;
  std::vector<Value> items;
  std::map<std::string, Value> members;
};

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool Document(Value* value) {
    SkipSpace();
    if (!ParseValue(value, 0)) return false;
    SkipSpace();
    return at_ == text_.size();
  }

 private:
  static constexpr int kMaxDepth = 16;

  bool More() const { return at_ < text_.size(); }
  char Peek() const { return text_[at_]; }

  void SkipSpace() {
    while (More() && (Peek() == ' ' || Peek() == '\t' || Peek() == '\n' || Peek() == '\r')) ++at_;
  }

  bool Literal(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  bool ParseValue(Value* v, int depth) {
    if (!More() || depth > kMaxDepth) return false;
    switch (Peek()) {
      case '{':
        v->type = Value::kObject;
        return ParseObject(v, depth);
      case '[':
        v->type = Value::kArray;
        return ParseArray(v, depth);
      case '"':
        v->type = Value::kString;
        return ParseString(&v->string);
      case 't':
        v->type = Value::kBool;
        v->boolean = true;
        return Literal("true");
      case 'f':
        v->type = Value::kBool;
        return Literal("false");
      case 'n':
        return Literal("null");
      default:
        v->type = Value::kNumber;
        return ParseNumber(v);
    }
  }

  bool ParseObject(Value* v, int depth) {
    ++at_;  // {
    SkipSpace();
    if (More() && Peek() == '}') return ++at_, true;
    for (;;) {
      SkipSpace();
      std::string key;
      if (!More() || Peek() != '"' || !ParseString(&key)) return false;
      SkipSpace();
      if (!More() || Peek() != ':') return false;
      ++at_;
      SkipSpace();
      Value member;
      if (!ParseValue(&member, depth + 1)) return false;
      // A key given twice is ambiguous: parsers disagree on which one holds.
      if (!v->members.emplace(std::move(key), std::move(member)).second) return false;
      SkipSpace();
      if (!More()) return false;
      if (Peek() == '}') return ++at_, true;
      if (Peek() != ',') return false;
      ++at_;
    }
  }

  bool ParseArray(Value* v, int depth) {
    ++at_;  // [
    SkipSpace();
    if (More() && Peek() == ']') return ++at_, true;
    for (;;) {
      SkipSpace();
      v->items.emplace_back();
      if (!ParseValue(&v->items.back(), depth + 1)) return false;
      SkipSpace();
      if (!More()) return false;
      if (Peek() == ']') return ++at_, true;
      if (Peek() != ',') return false;
      ++at_;
    }
  }

  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool ParseHex4(std::uint32_t* unit) {
    if (text_.size() - at_ < 4) return false;
    *unit = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = Hex(text_[at_++]);
      if (h < 0) return false;
      *unit = *unit * 16 + static_cast<std::uint32_t>(h);
    }
    return true;
  }

  // The escape after a backslash; a lone surrogate half is refused.
  bool ParseEscape(std::string* out) {
    if (!More()) return false;
    const char c = text_[at_++];
    switch (c) {
      case '"':
      case '\\':
      case '/':
        out->push_back(c);
        return true;
      case 'b':
        out->push_back('\b');
        return true;
      case 'f':
        out->push_back('\f');
        return true;
      case 'n':
        out->push_back('\n');
        return true;
      case 'r':
        out->push_back('\r');
        return true;
      case 't':
        out->push_back('\t');
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    std::uint32_t unit = 0;
    if (!ParseHex4(&unit)) return false;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      std::uint32_t low = 0;
      if (!Literal("\\u") || !ParseHex4(&low) || low < 0xDC00 || low > 0xDFFF) return false;
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    orvane::AppendUtf8(out, unit);
    return true;
  }

  bool ParseString(std::string* out) {
    ++at_;  // "
    while (More()) {
      const auto c = static_cast<unsigned char>(text_[at_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;  // control characters must be escaped
      if (c == '\\') {
        if (!ParseEscape(out)) return false;
      } else {
        out->push_back(static_cast<char>(c));  // UTF-8 was checked by the WebSocket layer
      }
    }
    return false;
  }

  bool ParseNumber(Value* v) {
    const std::size_t start = at_;
    if (More() && Peek() == '-') ++at_;
    if (!More()) return false;
    if (Peek() == '0') {
      ++at_;
    } else if (Peek() >= '1' && Peek() <= '9') {
      while (More() && Peek() >= '0' && Peek() <= '9') ++at_;
    } else {
      return false;
    }
    const std::size_t intEnd = at_;
    bool fraction = false;
    if (More() && Peek() == '.') {
      ++at_;
      if (!More() || Peek() < '0' || Peek() > '9') return false;
      while (More() && Peek() >= '0' && Peek() <= '9') ++at_;
      fraction = true;
    }
    if (More() && (Peek() == 'e' || Peek() == 'E')) {
      ++at_;
      if (More() && (Peek() == '+' || Peek() == '-')) ++at_;
      if (!More() || Peek() < '0' || Peek() > '9') return false;
      while (More() && Peek() >= '0' && Peek() <= '9') ++at_;
      fraction = true;
    }
    // Whole numbers up to 2^53, the integers every JSON reader agrees on.
    const std::string_view digits = text_.substr(start, intEnd - start);
    if (fraction || digits[0] == '-' || digits.size() > 16) return true;
    std::uint64_t n = 0;
    for (const char d : digits) n = n * 10 + static_cast<std::uint64_t>(d - '0');
    if (n > (std::uint64_t{1} << 53)) return true;
    v->whole = true;
    v->number = n;
    return true;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

ClientMessage Invalid(const char* code, const std::string& message) {
  ClientMessage m;
  m.error = code;
  m.message = message;
  return m;
}

}  // namespace

ClientMessage ParseClientMessage(std::string_view text) {
  Value root;
  if (!Reader(text).Document(&root)) return Invalid("malformed", "the message is not valid JSON");
  if (root.type != Value::kObject)
    return Invalid("malformed", "a message is a JSON object with a \"type\"");
  const auto type = root.members.find("type");
  if (type == root.members.end() || type->second.type != Value::kString)
    return Invalid("malformed", "a message is a JSON object with a \"type\"");
  if (type->second.string != "answer")
    return Invalid("unknown-type", "the only message a client sends is \"answer\"");
  const auto document = root.members.find("document");
  if (document == root.members.end() || document->second.type != Value::kNumber ||
      !document->second.whole || document->second.number == 0)
    return Invalid("bad-field", "\"document\" must be the document's number");
  const auto read = root.members.find("read");
  if (read == root.members.end() || read->second.type != Value::kString ||
      (read->second.string != "good" && read->second.string != "bad"))
    return Invalid("bad-field", "\"read\" must be \"good\" or \"bad\"");
  ClientMessage m;
  m.kind = ClientMessage::kAnswer;
  m.document = document->second.number;
  m.good = read->second.string == "good";
  return m;
}

}  // namespace orvane_serve
