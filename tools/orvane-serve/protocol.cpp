#include "tools/orvane-serve/protocol.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "tools/shared/document_format.h"

namespace orvane_serve {

using orvane_tools::DumpJson;
using orvane_tools::Json;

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
  // Reached only by a value outside the enum, since each enumerator returns above.
  return "absent";
}

std::string StatusMessage(const StatusInfo& s, bool withClients) {
  Json out = {{"type", "status"}, {"reader", StatusName(s.reader)}};
  if (withClients) out["clients"] = s.clients;
  out["answering"] = s.answering;
  out["answer_timeout_ms"] = s.answerTimeoutMs;
  out["verify"] = s.verify;
  if (!s.reason.empty() && s.reader != ReaderStatus::kPresent && s.reader != ReaderStatus::kEnabled)
    out["reason"] = s.reason;
  out["session"] = s.session;
  out["started"] = s.started;
  return DumpJson(out);
}

orvane_tools::Report AnswerReport(const Answer* answer, bool incomplete) {
  orvane_tools::Report report;
  report.incomplete = incomplete;
  if (answer) {
    report.verified = true;
    report.failure = answer->good ? "" : answer->reason;
  }
  return report;
}

std::string DocumentMessage(const orvane_tools::Document& document) {
  Json out = {{"type", "document"}};
  orvane_tools::AddJsonFields(document, &out);
  return DumpJson(out);
}

std::string DocumentMessage(std::uint64_t number, const OrvaneHID::Text& text, const Answer* answer,
                            bool incomplete) {
  return DocumentMessage(
      orvane_tools::MakeDocument(number, text, AnswerReport(answer, incomplete)));
}

std::string AnsweredMessage(std::uint64_t number, const Answer& answer, bool byClient) {
  Json out = {{"type", "answered"}, {"document", number}, {"read", answer.good ? "good" : "bad"}};
  if (!answer.good && !answer.reason.empty()) out["reason"] = answer.reason;
  out["by"] = byClient ? "client" : "service";
  return DumpJson(out);
}

std::string ErrorMessage(const std::string& code, const std::string& message,
                         std::uint64_t document) {
  Json out = {{"type", "error"}, {"error", code}, {"message", message}};
  if (document) out["document"] = document;
  return DumpJson(out);
}

namespace {

// Bounds of a client's message beyond what the JSON library checks: nesting
// stays shallow, and a key given twice is refused (parsers disagree on which
// one holds). Kept by the parser's callback, one set of keys per open object
// or array; once broken, nothing more of the message is kept.
class Strictness {
 public:
  static constexpr int kMaxDepth = 16;  // below the message itself, at 0

  bool Holds() const { return holds_; }

  bool operator()(int depth, Json::parse_event_t event, Json& parsed) {
    if (!holds_) return false;
    switch (event) {
      case Json::parse_event_t::object_start:
      case Json::parse_event_t::array_start:
        holds_ = depth <= kMaxDepth;
        if (holds_) keys_.emplace_back();
        break;
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        keys_.pop_back();
        break;
      case Json::parse_event_t::key:
        holds_ = keys_.back().insert(parsed.get<std::string>()).second;
        break;
      case Json::parse_event_t::value:
        holds_ = depth <= kMaxDepth;
        break;
    }
    return holds_;
  }

 private:
  bool holds_ = true;
  std::vector<std::set<std::string>> keys_;
};

// A JSON number token, by the grammar: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsNumberToken(std::string_view t) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i > from;
  };
  const auto skip = [&](const char* any) {
    if (i < t.size() && std::strchr(any, t[i])) return ++i, true;
    return false;
  };
  skip("-");
  if (!skip("0") && !digits()) return false;
  if (skip(".") && !digits()) return false;
  if (skip("eE") && (skip("+-"), !digits())) return false;
  return i == t.size();
}

// The text with each number too large for a double (1e400, four thousand
// digits) written as the largest one of its sign; false when there is none.
// The library refuses such a number as an overflow, where the grammar allows
// it: a field that holds one is judged as a number out of its range, and a
// field nobody reads stays harmless. Only whole number tokens outside strings
// change, so no text that is not JSON becomes JSON.
bool WithFiniteNumbers(std::string_view text, std::string* out) {
  bool changed = false, inString = false;
  out->clear();
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (inString || (c != '-' && (c < '0' || c > '9'))) {
      if (c == '"') inString = !inString;
      const std::size_t step = inString && c == '\\' && i + 1 < text.size() ? 2 : 1;
      out->append(text.substr(i, step));
      i += step;
      continue;
    }
    const std::size_t end = std::min(text.find_first_not_of("-+.eE0123456789", i), text.size());
    const std::string token(text.substr(i, end - i));
    if (IsNumberToken(token) && std::isinf(std::strtod(token.c_str(), nullptr))) {
      out->append(c == '-' ? "-1.7976931348623157e308" : "1.7976931348623157e308");
      changed = true;
    } else {
      out->append(token);
    }
    i = end;
  }
  return changed;
}

bool ParseJsonAsGiven(std::string_view text, Json* out) {
  Strictness strictness;
  *out = Json::parse(text.begin(), text.end(), std::ref(strictness), false);
  return !out->is_discarded() && strictness.Holds();
}

// The message as JSON; false for text that is not, or that breaks the bounds.
// The library reports a failure as a discarded value, never by an exception.
bool ParseJson(std::string_view text, Json* out) {
  // The library ends its input at a NUL byte, which JSON allows nowhere: a
  // message would be read only up to it. It skips a byte order mark at the
  // start, which a JSON text sent over a network may not have (RFC 8259, 8.1).
  if (text.find('\0') != std::string_view::npos || text.rfind("\xEF\xBB\xBF", 0) == 0) return false;
  if (ParseJsonAsGiven(text, out)) return true;
  std::string finite;
  return WithFiniteNumbers(text, &finite) && ParseJsonAsGiven(finite, out);
}

// A whole number up to 2^53, the integers every JSON reader agrees on.
bool WholeNumber(const Json& value, std::uint64_t* number) {
  if (!value.is_number_unsigned()) return false;
  *number = value.get<std::uint64_t>();
  return *number <= (std::uint64_t{1} << 53);
}

// The kind is left at its default, kInvalid.
ClientMessage Invalid(const char* code, const std::string& message) {
  ClientMessage m;
  m.error = code;
  m.message = message;
  return m;
}

}  // namespace

ClientMessage ParseClientMessage(std::string_view text) {
  Json root;
  if (!ParseJson(text, &root)) return Invalid("malformed", "the message is not valid JSON");
  if (!root.is_object()) return Invalid("malformed", "a message is a JSON object with a \"type\"");
  const auto type = root.find("type");
  if (type == root.end() || !type->is_string())
    return Invalid("malformed", "a message is a JSON object with a \"type\"");
  if (*type != "answer")
    return Invalid("unknown-type", "the only message a client sends is \"answer\"");
  const auto document = root.find("document");
  std::uint64_t number = 0;
  if (document == root.end() || !WholeNumber(*document, &number) || number == 0)
    return Invalid("bad-field", "\"document\" must be the document's number");
  const auto read = root.find("read");
  if (read == root.end() || !read->is_string() || (*read != "good" && *read != "bad"))
    return Invalid("bad-field", "\"read\" must be \"good\" or \"bad\"");
  ClientMessage m;
  m.kind = ClientMessage::kAnswer;
  m.document = number;
  m.good = *read == "good";
  return m;
}

}  // namespace orvane_serve
