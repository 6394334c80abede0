// The messages and the request rules as plain functions.
#include "tools/orvane-serve/protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tools/orvane-serve/http_rules.h"
#include "tools/orvane-serve/listener_limits.h"
#include "tools/orvane-serve/options.h"
#include "tools/orvane-serve/reader_side.h"

namespace orvane_serve {
namespace {

// Runs each text through ParseClientMessage and pins which of three error codes it earns. A
// missing or non-string type counts as malformed, as does broken JSON; a well-formed message of
// another type is unknown-type; a known type with a missing or out-of-range field is bad-field.
// Unknown extra fields such as "note" are accepted. The largest document number is 2^53 =
// 9007199254740992, up to which a double holds every whole number; one more is refused, and so are
// 0, -1 and 1e2.
TEST(ServeProtocol, ClientMessages) {
  const struct {
    const char* text;
    const char* error;  // empty: an answer
    // This and `good` are compared only in rows that expect an answer, so the 0 and false in the
    // refused rows are fillers, not expected results.
    std::uint64_t document;
    bool good;
  } cases[] = {
      {R"({"type":"answer","document":3,"read":"good"})", "", 3, true},
      {R"( { "read" : "bad" , "document" : 12 , "type" : "answer" } )", "", 12, false},
      {R"({"type":"answer","document":9007199254740992,"read":"good"})", "", 9007199254740992u,
       true},
      {R"({"type":"answer","document":1,"read":"good","note":{"a":[1,2,{"b":null}]}})", "", 1,
       true},
      {R"({"type":"\u0061nswer","document":1,"read":"good"})", "", 1, true},
      {R"({"type":"answer","document":9007199254740993,"read":"good"})", "bad-field", 0, false},
      {R"({"type":"answer","document":0,"read":"good"})", "bad-field", 0, false},
      {R"({"type":"answer","document":-1,"read":"good"})", "bad-field", 0, false},
      {R"({"type":"answer","document":1e2,"read":"good"})", "bad-field", 0, false},
      {R"({"type":"answer","document":1,"read":"GOOD"})", "bad-field", 0, false},
      {R"({"type":"answer","read":"good"})", "bad-field", 0, false},
      {R"({"type":"ping"})", "unknown-type", 0, false},
      {R"({"type":1})", "malformed", 0, false},
      {R"({"document":1})", "malformed", 0, false},
      {R"("answer")", "malformed", 0, false},
      {R"({"type":"answer",})", "malformed", 0, false},
      {R"({"type":"answer" "document":1})", "malformed", 0, false},
      {R"({"type":"answer","document":01,"read":"good"})", "malformed", 0, false},
      {R"({"type":"answer","document":1,"read":"good"}{})", "malformed", 0, false},
      {R"({"type":"an\swer"})", "malformed", 0, false},
      {R"({"type":"\ud800"})", "malformed", 0, false},
      {"{\"type\":\"a\nb\"}", "malformed", 0, false},
      {R"({"a":[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]})", "malformed", 0, false},
      {"", "malformed", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const ClientMessage m = ParseClientMessage(c.text);
    EXPECT_EQ(m.error, c.error);
    // Ties the kind to the error code: a "ping" gives "unknown-type" and so must not be of kind
    // kAnswer, while an empty code must come with kAnswer.
    EXPECT_EQ(m.kind == ClientMessage::kAnswer, std::string(c.error).empty());
    if (m.kind == ClientMessage::kAnswer) {
      EXPECT_EQ(m.document, c.document);
      EXPECT_EQ(m.good, c.good);
    } else {
      // A refusal also carries a text for people; its wording is left free, only the code is
      // fixed.
      EXPECT_FALSE(m.message.empty());
    }
  }
}

// What the JSON library alone would let through: a key given twice (it keeps
// the last), at the top or deeper, nesting past 16 levels below the message,
// anything after a NUL byte (where it stops reading), and a byte order mark
// before the message (which it skips).
TEST(ServeProtocol, WhatTheJsonLibraryAloneWouldTakeIsRefused) {
  const auto nested = [](int levels) {
    return R"({"type":"answer","document":1,"read":"good","x":)" + std::string(levels, '[') +
           std::string(levels, ']') + "}";
  };
  const struct {
    std::string text;
    const char* error;
  } cases[] = {
      {R"({"type":"ping","type":"answer","document":1,"read":"good"})", "malformed"},
      {R"({"type":"answer","document":1,"read":"bad","read":"good"})", "malformed"},
      {R"({"type":"answer","document":1,"read":"good","x":{"a":1,"a":2}})", "malformed"},
      {R"({"type":"answer","document":1,"read":"good","x":[{"a":1},{"a":2}]})", ""},
      {R"({"type":"answer","document":1,"read":"good","x":{"type":{"type":1}}})", ""},
      {nested(16), ""},
      {nested(17), "malformed"},
      {nested(100000), "malformed"},
      {std::string(R"({"type":"answer","document":1,"read":"good"})") + '\0', "malformed"},
      {std::string(R"({"type":"answer","document":1,"read":"good"})") + '\0' + "x", "malformed"},
      {std::string(R"({"type":"answer","document":1,"read":"good"})", 10) + '\0', "malformed"},
      {std::string("\xEF\xBB\xBF") + R"({"type":"answer","document":1,"read":"good"})",
       "malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    EXPECT_EQ(ParseClientMessage(c.text).error, c.error);
  }
}

// A number too large for a double is JSON all the same: the library alone
// would call the whole message malformed. Text that is not JSON stays so.
TEST(ServeProtocol, ANumberBeyondADoubleIsANumber) {
  const struct {
    std::string text;
    const char* error;
    const char* message;
  } cases[] = {
      {R"({"type":"answer","document":1,"read":"good","x":1e400})", "", ""},
      {R"({"type":"answer","document":1,"read":"good","x":[-1e400,)" + std::string(4000, '7') +
           "]}",
       "", ""},
      {R"({"s":"\"1e400","type":"answer","document":1,"read":"good","x":1E+400})", "", ""},
      {R"({"type":"answer","document":1e400,"read":"good"})", "bad-field",
       "\"document\" must be the document's number"},
      {R"({"type":"ping","x":-1e400})", "unknown-type",
       "the only message a client sends is \"answer\""},
      {std::string(4000, '1'), "malformed", "a message is a JSON object with a \"type\""},
      {R"({"type":1e400})", "malformed", "a message is a JSON object with a \"type\""},
      {R"({"type":"answer","document":1,"read":"good","x":01e400})", "malformed",
       "the message is not valid JSON"},
      {R"({"type":"answer","document":1,"read":"good","x":1e400e5})", "malformed",
       "the message is not valid JSON"},
      {R"({"type":"answer","document":1,"read":"good","x":1.e400})", "malformed",
       "the message is not valid JSON"},
      {R"({"type":"answer","document":1,"read":"good","x":1e400,"read":"bad"})", "malformed",
       "the message is not valid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    const ClientMessage m = ParseClientMessage(c.text);
    EXPECT_EQ(m.error, c.error);
    EXPECT_EQ(m.message, c.message);
  }
}

// The service's own answer: an incomplete document is bad, with --verify
// or without; a sound zone is good.
TEST(ServeProtocol, AnIncompleteDocumentIsNeverAnsweredGood) {
  const OrvaneHID::Text zone =
      L"P<UTOERIKSSON<<ANNA<MARIA<<<<<<<<<<<<<<<<<<<\r\nL898902C36UTO7408122F1204159ZE184226B<<<<<"
      L"10\r\n";
  for (const bool verify : {false, true}) {
    EXPECT_TRUE(PolicyAnswer(verify, zone).good);
    const Answer cut = PolicyAnswer(verify, zone, true);
    EXPECT_FALSE(cut.good);
    EXPECT_NE(cut.reason.find("incomplete"), std::string::npos);
  }
}

TEST(ServeProtocol, OutgoingMessages) {
  const OrvaneHID::Text text = L"A\"B\\C\x01\rline 2\r";
  const std::string document = DocumentMessage(4, text);
  EXPECT_EQ(document,
            "{\"type\":\"document\",\"document\":4,\"lines\":[\"A\\\"B\\\\C\\u0001\",\"line 2\"],"
            "\"text\":\"A\\\"B\\\\C\\u0001\\rline 2\\r\",\"mrz\":null}");
  const Answer bad{false, "the \"zone\" fails"};
  EXPECT_EQ(DocumentMessage(4, text, &bad).substr(document.size() - 1),
            ",\"read\":\"bad\",\"reason\":\"the \\\"zone\\\" fails\"}");
  EXPECT_EQ(DocumentMessage(4, text, nullptr, true).substr(document.size() - 1),
            ",\"incomplete\":true}");
  EXPECT_EQ(AnsweredMessage(4, Answer{true, ""}, true),
            "{\"type\":\"answered\",\"document\":4,\"read\":\"good\",\"by\":\"client\"}");
  StatusInfo status;
  status.reader = ReaderStatus::kLost;
  status.clients = 2;
  status.answering = true;
  status.answerTimeoutMs = 5000;
  status.session = "5e55";
  status.started = "2027-01-03T01:02:03Z";
  status.reason = "no reader found: \"x\"";
  EXPECT_EQ(StatusMessage(status),
            "{\"type\":\"status\",\"reader\":\"lost\",\"clients\":2,\"answering\":true,"
            "\"answer_timeout_ms\":5000,\"verify\":false,\"reason\":\"no reader found: \\\"x\\\"\","
            "\"session\":\"5e55\",\"started\":\"2027-01-03T01:02:03Z\"}");
  // The reason only while the reader is away.
  status.reader = ReaderStatus::kEnabled;
  EXPECT_EQ(StatusMessage(status, false).find("reason"), std::string::npos);
}

TEST(ServeRules, HostHeaders) {
  const struct {
    const char* listen;
    const char* host;
    bool allowed;
    const char* local = "";  // where the connection arrived
  } cases[] = {
      {"127.0.0.1", "127.0.0.1:8000", true},
      {"127.0.0.1", "localhost:8000", true},
      {"127.0.0.1", "LOCALHOST:8000", true},
      {"127.0.0.1", "127.0.0.1:8001", false},
      {"127.0.0.1", "127.0.0.1", false},
      {"127.0.0.1", "127.0.0.1:", false},
      {"127.0.0.1", "127.0.0.1:08000", true},
      {"127.0.0.1", "127.0.0.1:8000x", false},
      {"127.0.0.1", "example.com:8000", false},
      {"127.0.0.1", "127.0.0.1.nip.io:8000", false},
      {"127.0.0.1", "[::1]:8000", false},
      {"127.0.0.1", ":8000", false},
      {"127.0.0.1", "", false},
      {"::1", "[::1]:8000", true},
      {"::1", "localhost:8000", true},
      {"::1", "[::1:8000", false},
      {"192.0.2.7", "192.0.2.7:8000", true},
      {"192.0.2.7", "localhost:8000", false},
      {"192.0.2.7", "desk.example.com:8000", false},
      {"0.0.0.0", "192.0.2.9:8000", true, "192.0.2.9"},
      {"0.0.0.0", "192.0.2.9:8000", false, "192.0.2.7"},
      {"0.0.0.0", "192.0.2.9:8000", false},
      {"0.0.0.0", "localhost:8000", true, "127.0.0.1"},
      {"0.0.0.0", "127.0.0.1:8000", true, "127.0.0.1"},
      {"0.0.0.0", "127.0.0.1:8000", true, "192.0.2.9"},
      {"0.0.0.0", "desk.example.com:8000", false, "192.0.2.9"},
      {"::", "localhost:8000", true, "::ffff:127.0.0.1"},
      {"::", "[::1]:8000", true, "::1"},
      {"::", "192.0.2.9:8000", true, "::ffff:192.0.2.9"},
      {"::", "[2001:db8::5]:8000", false, "2001:db8::6"},
      {"0.0.0.0", "127.0.0.1.nip.io:8000", false, "127.0.0.1"},
      // A scope id is no browser's.
      {"::1", "[::1%zzz]:8000", false},
      {"127.0.0.1", "[::1%1]:8000", false},
      {"::", "[::1%lo]:8000", false, "::1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.listen) + " / " + c.host + " / " + c.local);
    AccessPolicy p;
    p.listenAddress = c.listen;
    p.port = 8000;
    EXPECT_EQ(HostAllowed(p, c.host, c.local), c.allowed);
  }
}

// Every row in the table shares one policy and a valid Host, so a refusal there comes from the
// method, target, origin or upgrade alone. The query is ignored in matching "/", but the path must
// be exact: //documents is a 404.
TEST(ServeRules, Decisions) {
  AccessPolicy p;
  p.listenAddress = "127.0.0.1";
  p.port = 8000;
  p.allowOrigins = {"https://desk.example.com"};
  const std::string host = "127.0.0.1:8000";
  const struct {
    const char* method;
    const char* target;
    // nullopt means that the request has no Origin header, which this policy accepts.
    std::optional<std::string> origin;
    bool upgrade;
    Route route;
    int status;
    const char* allowOrigin;
  } cases[] = {
      {"GET", "/", std::nullopt, false, Route::kPage, 200, ""},
      {"GET", "/?x=1", "https://evil.example", false, Route::kPage, 200, ""},  // navigation
      {"GET", "/status", std::nullopt, false, Route::kStatus, 200, ""},
      {"GET", "/status", "http://127.0.0.1:8000", false, Route::kStatus, 200, ""},
      {"GET", "/status", "https://desk.example.com", false, Route::kStatus, 200,
       "https://desk.example.com"},
      {"GET", "/status", "https://evil.example", false, Route::kRefuse, 403, ""},
      {"OPTIONS", "/status", "https://desk.example.com", false, Route::kStatusPreflight, 200,
       "https://desk.example.com"},
      {"OPTIONS", "/status", "https://evil.example", false, Route::kRefuse, 403, ""},
      {"GET", "/documents", std::nullopt, true, Route::kDocuments, 200, ""},
      {"GET", "/documents", "https://evil.example", true, Route::kRefuse, 403, ""},
      {"GET", "/documents", std::nullopt, false, Route::kRefuse, 426, ""},
      {"POST", "/documents", std::nullopt, true, Route::kRefuse, 405, ""},
      {"DELETE", "/", std::nullopt, false, Route::kRefuse, 405, ""},
      {"GET", "/other", std::nullopt, false, Route::kRefuse, 404, ""},
      {"GET", "//documents", std::nullopt, true, Route::kRefuse, 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.origin.value_or("-"));
    const Decision d = Decide(p, RequestFacts{c.method, c.target, host, c.origin, c.upgrade, ""});
    EXPECT_EQ(d.route, c.route);
    EXPECT_EQ(d.status, c.status);
    EXPECT_EQ(d.allowOrigin, c.allowOrigin);
  }
  // Without Host, or with another, nothing is served.
  EXPECT_EQ(Decide(p, RequestFacts{"GET", "/", std::nullopt, std::nullopt, false, ""}).status, 403);
  // The same GET of "/" gets 200 in the table, so the foreign Host alone turns it into 403.
  EXPECT_EQ(
      Decide(p, RequestFacts{"GET", "/", "evil.example:8000", std::nullopt, false, ""}).status,
      403);
}

// Each refusal says why, with the refused value quoted and bounded for the
// log, and points out the localhost and 127.0.0.1 mix-up.
TEST(ServeRules, RefusalsSayWhy) {
  AccessPolicy p;
  p.listenAddress = "127.0.0.1";
  p.port = 8000;
  p.allowOrigins = {"http://127.0.0.1:3000"};
  const struct {
    std::optional<std::string> host, origin;
    const char* why;  // a part of it
  } cases[] = {
      {std::nullopt, std::nullopt, "no Host header"},
      {"evil.example:8000", std::nullopt, "Host \"evil.example:8000\" is not"},
      {"127.0.0.1:8000", "https://evil.example", "Origin \"https://evil.example\" is not allowed"},
      {"127.0.0.1:8000", "http://localhost:3000", "localhost and 127.0.0.1 make different origins"},
      {"127.0.0.1:8000", "http://localhost:8000", "localhost and 127.0.0.1 make different origins"},
      {"127.0.0.1:8000", "http://e\n\x01\"vil", "Origin \"http://e\\x0a\\x01\\x22vil\""},
      {"127.0.0.1:8000", "http://" + std::string(300, 'a'), "... (307 bytes)"},
      // Through the hints too, nothing raw and nothing unbounded; a scope id
      // is no browser's, so these are not loopback.
      {"127.0.0.1:8000", "http://[::1%\x1b[2K\x9b" + std::string(300, 'B') + "]:3000",
       "Origin \"http://[::1%\\x1b[2K\\x9bBBB"},
      {"127.0.0.1:8000", "http://[::1%\x1bX]:8000", "Origin \"http://[::1%\\x1bX]:8000\" is not"},
  };
  for (const auto& c : cases) {
    const Decision d = Decide(p, RequestFacts{"GET", "/documents", c.host, c.origin, true, ""});
    EXPECT_EQ(d.status, 403);
    EXPECT_NE(d.why.find(c.why), std::string::npos) << d.why;
    EXPECT_LT(d.why.size(), 600u);
    EXPECT_TRUE(std::all_of(d.why.begin(), d.why.end(), [](char ch) {
      return static_cast<unsigned char>(ch) >= 0x20 && static_cast<unsigned char>(ch) < 0x7f;
    })) << d.why;
  }
  // An unrelated origin gets no hint.
  EXPECT_EQ(Decide(p, RequestFacts{"GET", "/status", "127.0.0.1:8000", "http://localhost:4000",
                                   false, ""})
                .why.find("different origins"),
            std::string::npos);
}

TEST(ServeRules, LogRateLeavesOutTheRestAndCountsThem) {
  LogRate rate(2, 1000);
  std::uint64_t dropped = 0;
  EXPECT_TRUE(rate.Allow(0, &dropped));
  EXPECT_TRUE(rate.Allow(10, &dropped));
  EXPECT_FALSE(rate.Allow(20, &dropped));
  EXPECT_FALSE(rate.Allow(999, &dropped));
  EXPECT_EQ(dropped, 0u);
  EXPECT_TRUE(rate.Allow(1000, &dropped));
  EXPECT_EQ(dropped, 2u);
}

// The room for unfinished connections is what the descriptors leave once
// every request place and client has its own, within bounds.
TEST(ServeLimits, UnfinishedPlacesFollowTheDescriptors) {
  const struct {
    std::uint64_t descriptors;
    std::uint32_t maxClients;
    bool metrics;
    std::size_t places;
  } cases[] = {
      {1024, 32, false, 1024 - 64 - 256 - 32},
      {1024, 32, true, 1024 - 64 - 256 - 32 - 256 - 64},
      {256, 32, false, 16},  // none to spare: some all the same
      {1u << 20, 1000, true, kUnfinishedConnections},
      {UINT64_MAX, 32, false, kUnfinishedConnections},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.descriptors);
    EXPECT_EQ(UnfinishedPlaces(c.descriptors, c.maxClients, c.metrics), c.places);
  }
}

// Covers both spellings, `--name value` and `--name=value`, and an option given twice: the two
// origins add up in the order given.
TEST(ServeOptions, CommandLine) {
  Options o;
  std::string error;
  ASSERT_TRUE(ParseOptions({"--port", "9000", "--allow-origin=https://a.example", "--allow-origin",
                            "http://b.example:81", "--answer-timeout", "5000", "--verify",
                            "--simulate-documents", "f.txt", "--require-origin"},
                           &o, &error))
      << error;
  EXPECT_EQ(o.port, 9000);
  EXPECT_EQ(o.allowOrigins, (std::vector<std::string>{"https://a.example", "http://b.example:81"}));
  EXPECT_EQ(o.answerTimeoutMs, 5000u);
  // No separate switch asks for simulation here: --simulate-documents turns it on as well as
  // naming the file.
  EXPECT_TRUE(o.verify && o.simulate && o.requireOrigin);
  EXPECT_EQ(o.documentsFile, "f.txt");
  // Defaults are read from fresh Options, since `o` has been changed by the parse above.
  EXPECT_EQ(Options().port, kDefaultPort);
  EXPECT_EQ(Options().listen, "127.0.0.1");
  // Each list is a whole command line that must fail by itself. Some hold a bad value, such as
  // 65536, one past the highest port; others, such as --virtual-time, are refused when given
  // alone, and --verify takes no value.
  for (const std::vector<std::string>& bad :
       std::vector<std::vector<std::string>>{{"--port", "65536"},
                                             {"--port"},
                                             {"--port", "-1"},
                                             {"--allow-origin", "desk.example"},
                                             {"--allow-origin", "https://a.example/path"},
                                             {"--max-clients", "0"},
                                             {"--answer-timeout", "x"},
                                             {"--verify=1"},
                                             {"--virtual-time"},
                                             {"--simulate-unplug-after", "3"},
                                             {"--simulate-replug-after", "10"},
                                             {"--enable-at-clients", "2"},
                                             {"--enable-at-clients", "1"},
                                             {"--bogus"}}) {
    Options ignored;
    // Without clearing, a message left by the previous row would satisfy the check below even if
    // this parse failed silently.
    error.clear();
    EXPECT_FALSE(ParseOptions(bad, &ignored, &error)) << bad[0];
    EXPECT_FALSE(error.empty());
  }
}

// Only origins a browser sends: any other would never match a page's Origin,
// and the page meant would be refused without a word.
TEST(ServeOptions, AllowOriginTakesOnlyWhatBrowsersSend) {
  const struct {
    const char* origin;
    const char* error;  // a part of it; nullptr: taken
  } cases[] = {
      {"https://desk.example.com", nullptr},
      {"http://127.0.0.1:8000", nullptr},
      {"http://[::1]:8000", nullptr},
      {"chrome-extension://abcdef", nullptr},
      {"https://desk.example.com:443",
       "a page there sends 'https://desk.example.com' (the default"},
      {"https://desk2.example.com:0443", "sends 'https://desk2.example.com'"},
      {"http://desk.example.com:80", "sends 'http://desk.example.com'"},
      {"http://x:08080", "sends 'http://x:8080'"},
      {"*://x", "'*' is not a scheme"},
      {"https://a:b@x", "no user name or password"},
      {"https://*.example.com", "not a host name"},
      {"https://x:", "'' is not a port"},
      {"https://x:0", "'0' is not a port"},
      {"https://x:65536", "not a port"},
      {"https://", "not a host name"},
      {"https://x/", "with no path"},
      // As a browser writes them, or refused where none would send them.
      {"http://[::1]", nullptr},
      {"http://[0:0::1]:8000", "sends 'http://[::1]:8000'"},
      {"http://[::FFFF:127.0.0.1]", "sends 'http://[::ffff:7f00:1]'"},
      {"http://[2001:db8:0:0:1:0:0:1]", "sends 'http://[2001:db8::1:0:0:1]'"},
      {"http://[::1%eth0]", "not a host name"},
      {"http://127.1:8000", "sends 'http://127.0.0.1:8000'"},
      {"http://0x7f000001", "sends 'http://127.0.0.1'"},
      {"http://0177.0.0.1", "sends 'http://127.0.0.1'"},
      {"http://256.0.0.1", "not a host name"},
      {"http://[zz]", "not a host name"},
      {"http://[]]", "not a host name"},
      {"http://.", "not a host name"},
      {"http://-", "not a host name"},
      {"http://_", "not a host name"},
      {"http://a..b", "not a host name"},
      {"http://-a.example", "not a host name"},
      {"http://my_host.example", nullptr},
      {"HTTP://x:80", "sends 'http://x' (the default"},
      {"https://Desk.Example.com", "sends 'https://desk.example.com'"},
      {"ws://127.0.0.1:8000", "never ws://"},
      {"wss://desk.example.com", "never wss://"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    Options o;
    std::string error;
    EXPECT_EQ(ParseOptions({"--allow-origin", c.origin}, &o, &error), c.error == nullptr);
    if (c.error) {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
}

}  // namespace
}  // namespace orvane_serve
