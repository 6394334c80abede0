// The messages of the documents WebSocket, in both directions. Everything the
// service sends is built here, and everything a client sends is judged here,
// so that the network code only moves strings. Held by
// tests/orvane-serve/protocol_test.cpp and fuzz/fuzz_serve_message.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/orvane_types.h"
#include "tools/shared/document_format.h"

namespace orvane_serve {

enum class ReaderStatus { kAbsent, kPresent, kEnabled, kLost };
const char* StatusName(ReaderStatus status);

struct StatusInfo {
  ReaderStatus reader = ReaderStatus::kAbsent;
  std::uint32_t clients = 0;
  bool answering = false;  // clients may answer documents
  std::uint32_t answerTimeoutMs = 0;
  bool verify = false;
  // Why the reader cannot be opened, while it is absent or lost.
  std::string reason;
  // Which run of the service this is: a page that sees it change knows the
  // service started again, and that its document numbers start again.
  std::string session;
  std::string started;  // when this run started, "2027-01-03T01:02:03Z"
};

// How a document was answered.
struct Answer {
  bool good = true;
  std::string reason;  // why a read is bad; empty for a good one
};

// {"type":"status","reader":"enabled","clients":1,"answering":true,...,
// "session":"...","started":"..."}, with "reason" while the reader is
// absent or lost; the
// WebSocket's status leaves the count of clients out (it would be stale).
std::string StatusMessage(const StatusInfo& status, bool withClients = true);
// What is written beside a document: with `answer` (the service answered at
// once) its verdict; whether the reader never ended it.
orvane_tools::Report AnswerReport(const Answer* answer, bool incomplete);
// {"type":"document", then the fields of orvane-read --json; with an answer
// (see AnswerReport) also "read" and "reason"; "incomplete":true for a
// document the reader never ended.
std::string DocumentMessage(const orvane_tools::Document& document);
std::string DocumentMessage(std::uint64_t number, const OrvaneHID::Text& text,
                            const Answer* answer = nullptr, bool incomplete = false);
// {"type":"answered","document":N,"read":"good"|"bad","reason":...,"by":"client"|"service"}
std::string AnsweredMessage(std::uint64_t number, const Answer& answer, bool byClient);
// {"type":"error","error":"<code>","message":"...","document":N}
std::string ErrorMessage(const std::string& code, const std::string& message,
                         std::uint64_t document = 0);

// What a client's text message asks for.
struct ClientMessage {
  enum Kind { kAnswer, kInvalid } kind = kInvalid;
  std::uint64_t document = 0;
  bool good = false;
  std::string error;    // for kInvalid: a code (malformed, unknown-type, bad-field)
  std::string message;  // and a sentence for people
};

// Judges one text message (UTF-8, already checked by the WebSocket layer).
// Never throws; any input gives an answer or a reason.
ClientMessage ParseClientMessage(std::string_view text);

}  // namespace orvane_serve
