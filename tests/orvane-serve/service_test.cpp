// The service end to end over loopback: a Beast client against the service on
// the simulated reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/orvane-serve/service_fixture.h"
#include "tools/orvane-serve/descriptors.h"
#include "tools/orvane-serve/idle_gate.h"
#include "tools/orvane-serve/listener_limits.h"
#include "tools/orvane-serve/network_side.h"

namespace serve_test {
namespace {

using orvane_serve::Options;

std::vector<std::string> OfType(const std::vector<std::string>& messages, const std::string& type) {
  std::vector<std::string> out;
  for (const auto& m : messages)
    if (IsType(m, type)) out.push_back(m);
  return out;
}

auto DocumentsAtLeast(std::size_t n) {
  return [n](const std::vector<std::string>& m) { return OfType(m, "document").size() >= n; };
}

auto AnsweredAtLeast(std::size_t n) {
  return [n](const std::vector<std::string>& m) { return OfType(m, "answered").size() >= n; };
}

// A file of documents for --simulate-documents; removed with the object.
class DocumentsFile {
 public:
  explicit DocumentsFile(const std::string& content) {
    path_ = ::testing::TempDir() + "serve-documents-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".txt";
    std::ofstream(path_) << content;
  }
  ~DocumentsFile() { std::remove(path_.c_str()); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

const char kPassport[] =
    "P<UTOERIKSSON<<ANNA<MARIA<<<<<<<<<<<<<<<<<<<\n"
    "L898902C36UTO7408122F1204159ZE184226B<<<<<10\n";
// The same with the date of birth's check digit wrong.
const char kBrokenPassport[] =
    "P<UTOERIKSSON<<ANNA<MARIA<<<<<<<<<<<<<<<<<<<\n"
    "L898902C36UTO7408123F1204159ZE184226B<<<<<10\n";

TEST(ServeDocuments, StatusFirstThenEveryDocumentOnceInOrder) {
  RunningService s{Options()};
  ASSERT_TRUE(s.Start());
  Client c;
  ASSERT_TRUE(c.Connect(s.Port()));
  c.StartReading();
  ASSERT_TRUE(c.WaitUntil(DocumentsAtLeast(4)));
  const auto messages = c.Messages();
  ASSERT_TRUE(IsType(messages[0], "status")) << messages[0];
  // The reader is enabled for this client before the first document.
  std::size_t enabledAt = messages.size(), firstDocumentAt = messages.size();
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (IsType(messages[i], "status") && Has(messages[i], "\"reader\":\"enabled\"") &&
        enabledAt == messages.size())
      enabledAt = i;
    if (IsType(messages[i], "document") && firstDocumentAt == messages.size()) firstDocumentAt = i;
  }
  EXPECT_LT(enabledAt, firstDocumentAt);
  const auto documents = OfType(messages, "document");
  for (std::size_t i = 0; i < documents.size(); ++i)
    EXPECT_EQ(DocumentNumber(documents[i]), i + 1) << documents[i];
  // orvane-read --json's fields, answered at once by the policy.
  EXPECT_TRUE(Has(documents[0],
                  "\"lines\":[\"P<UTOERIKSSON<<ANNA<MARIA<<<<<<<<<<<<<<<<<<<\","
                  "\"L898902C36UTO7408122F1204159ZE184226B<<<<<10\"]"))
      << documents[0];
  EXPECT_TRUE(Has(documents[0], "\"primary_identifier\":\"ERIKSSON\"")) << documents[0];
  EXPECT_TRUE(Has(documents[0], "\"document_number\":\"L898902C3\"")) << documents[0];
  EXPECT_TRUE(Has(documents[0], "\"text\":\"P<UTO")) << documents[0];
  EXPECT_TRUE(Has(documents[0], "\"read\":\"good\"")) << documents[0];
}

TEST(ServeDocuments, StatusOverHttpAndThePage) {
  RunningService s{Options()};
  ASSERT_TRUE(s.Start());
  Client c;
  ASSERT_TRUE(c.Connect(s.Port()));
  c.StartReading();
  ASSERT_TRUE(c.WaitUntil(DocumentsAtLeast(1)));
  const auto status = HttpGet(s.Port(), "/status");
  EXPECT_EQ(status.result_int(), 200u);
  EXPECT_EQ(status[http::field::content_type], "application/json");
  EXPECT_TRUE(IsType(status.body(), "status")) << status.body();
  EXPECT_TRUE(Has(status.body(), "\"clients\":1")) << status.body();
  EXPECT_TRUE(Has(status.body(), "\"answering\":false")) << status.body();
  // Which run of the service: the same on the WebSocket and over HTTP.
  const auto session = status.body().find("\"session\":\"");
  ASSERT_NE(session, std::string::npos) << status.body();
  EXPECT_TRUE(Has(c.Messages()[0], status.body().substr(session, 30))) << c.Messages()[0];
  EXPECT_TRUE(Has(status.body(), "\"started\":\"20")) << status.body();

  const auto page = HttpGet(s.Port(), "/");
  EXPECT_EQ(page.result_int(), 200u);
  EXPECT_EQ(page[http::field::content_type], "text/html; charset=utf-8");
  EXPECT_TRUE(Has(page.body(), "<title>Document reader</title>"));
  // Self-contained: nothing is loaded from anywhere.
  EXPECT_FALSE(Has(page.body(), "src=")) << "the page loads something";
  EXPECT_FALSE(Has(page.body(), "<link"));
  // Its script and style run by a nonce of this response alone.
  const std::string csp(page["Content-Security-Policy"]);
  EXPECT_TRUE(Has(csp, "default-src 'none'"));
  EXPECT_FALSE(Has(csp, "unsafe-inline")) << csp;
  const auto at = csp.find("script-src 'nonce-");
  ASSERT_NE(at, std::string::npos) << csp;
  const std::string nonce = csp.substr(at + 18, csp.find('\'', at + 18) - at - 18);
  EXPECT_GE(nonce.size(), 22u);
  EXPECT_TRUE(Has(page.body(), "<script nonce=\"" + nonce + "\">"));
  EXPECT_TRUE(Has(page.body(), "<style nonce=\"" + nonce + "\">"));
  EXPECT_FALSE(Has(HttpGet(s.Port(), "/").body(), nonce));

  EXPECT_EQ(HttpGet(s.Port(), "/nothing").result_int(), 404u);
  EXPECT_EQ(HttpGet(s.Port(), "/documents").result_int(), 426u);  // not an upgrade
  EXPECT_EQ(HttpGet(s.Port(), "/status", Headers(), http::verb::post).result_int(), 405u);
}

TEST(ServeAnswers, TheFirstAnswerWinsAndTheNextDocumentWaitsForIt) {
  Options o;
  o.answerTimeoutMs = 600000;  // never reached: the clients answer
  RunningService s{o};
  ASSERT_TRUE(s.Start());
  Client a, b;
  ASSERT_TRUE(a.Connect(s.Port()));
  ASSERT_TRUE(b.Connect(s.Port()));
  a.StartReading();
  b.StartReading();
  ASSERT_TRUE(a.WaitUntil(DocumentsAtLeast(1)));
  ASSERT_TRUE(b.WaitUntil(DocumentsAtLeast(1)));
  const std::string first = OfType(a.Messages(), "document")[0];
  EXPECT_EQ(DocumentNumber(first), 1u);
  EXPECT_FALSE(Has(first, "\"read\"")) << "answered before a client could: " << first;
  EXPECT_TRUE(Has(OfType(a.Messages(), "status").back(), "\"answering\":true"));

  a.SendText(R"({"type":"answer","document":1,"read":"bad"})");
  ASSERT_TRUE(a.WaitUntil(AnsweredAtLeast(1)));
  b.SendText(R"({"type":"answer","document":1,"read":"good"})");
  ASSERT_TRUE(
      b.WaitUntil([](const std::vector<std::string>& m) { return !OfType(m, "error").empty(); }));
  for (Client* c : {&a, &b}) {
    const auto answered = OfType(c->Messages(), "answered");
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_TRUE(Has(answered[0], "\"document\":1,\"read\":\"bad\"")) << answered[0];
    EXPECT_TRUE(Has(answered[0], "\"by\":\"client\"")) << answered[0];
  }
  // Lost, even though the winner's answer came back before this one arrived.
  const std::string late = OfType(b.Messages(), "error")[0];
  EXPECT_TRUE(Has(late, "already-answered")) << late;
  EXPECT_EQ(DocumentNumber(late), 1u);

  // Only now comes the next document; an answer for one not sent is refused.
  ASSERT_TRUE(a.WaitUntil(DocumentsAtLeast(2)));
  EXPECT_EQ(DocumentNumber(OfType(a.Messages(), "document")[1]), 2u);
  a.SendText(R"({"type":"answer","document":7,"read":"good"})");
  ASSERT_TRUE(
      a.WaitUntil([](const std::vector<std::string>& m) { return !OfType(m, "error").empty(); }));
  EXPECT_TRUE(Has(OfType(a.Messages(), "error")[0], "unknown-document"));
}

// Answered at once (no --answer-timeout): good only once a client got it.
TEST(ServeAnswers, ADocumentThatReachedNobodyIsAnsweredBad) {
  RunningService s{Options()};
  Client a;
  std::atomic<bool> gone{false};
  std::atomic<bool> reading{false};
  // The client leaves after the DataEvent, before the document goes out: the
  // reader's side still counts it. The event may come as soon as the client
  // is connected, so its close waits until the client reads on its own thread.
  s.Get().SetOnDataEvent([&](std::uint64_t number) {
    if (number != 1) return;
    for (int i = 0; i < 2000 && !reading; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    a.Close();
    for (int i = 0; i < 2000 && !gone; ++i) {
      gone = Has(HttpGet(s.Port(), "/status").body(), "\"clients\":0");
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  ASSERT_TRUE(s.Start());
  ASSERT_TRUE(a.Connect(s.Port()));
  a.StartReading();
  reading = true;
  const auto shown = [&s](const std::string& what) {
    for (int i = 0; i < 2000; ++i) {
      if (Has(s.Display(), what)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  };
  ASSERT_TRUE(shown("red light on")) << s.Display();
  ASSERT_TRUE(gone);
  EXPECT_FALSE(Has(s.Display(), "green light on")) << s.Display();
  // The normal case: the document a client got is answered good.
  Client b;
  ASSERT_TRUE(b.Connect(s.Port()));
  b.StartReading();
  ASSERT_TRUE(b.WaitUntil(DocumentsAtLeast(1)));
  EXPECT_TRUE(shown("green light on")) << s.Display();
}

// The only client stops reading and is dropped by the document that
// overflows its queue: that document reached nobody, so it is answered bad.
TEST(ServeAnswers, TheDocumentThatDropsTheOnlyClientIsAnsweredBad) {
#ifdef _WIN32
  // The drop needs the client's socket buffers full, thousands of documents;
  // under Wine the simulated reader scans on the system's timers, 1.5 s apart.
  GTEST_SKIP() << "needs the simulated reader on virtual time";
#endif
  Options o;
  o.maxQueue = 1;
  RunningService s{o};
  ASSERT_TRUE(s.Start());
  Client a;
  ASSERT_TRUE(a.Connect(s.Port(), Headers(), nullptr, 2048));  // and never reads
  bool gone = false;
  for (int i = 0; i < 4000 && !gone; ++i) {
    gone = Has(HttpGet(s.Port(), "/status").body(), "\"clients\":0");
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(gone);
  // Nothing is scanned once nobody is connected: the last signal is that
  // document's, once it has come.
  std::string d;
  for (int i = 0; i < 400; ++i) {
    d = s.Display();
    const auto beep = d.rfind("beep");
    if (beep != std::string::npos && beep > d.rfind("is scanned")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const std::string last = d.substr(d.rfind("is scanned"));
  EXPECT_TRUE(Has(last, "beep beep beep")) << last;
}

TEST(ServeAnswers, WithoutAnAnswerThePolicyAnswersAfterTheTimeOut) {
  const DocumentsFile file(std::string(kPassport) + "\n" + kBrokenPassport);
  for (const bool verify : {false, true}) {
    SCOPED_TRACE(verify ? "--verify" : "no --verify");
    Options o;
    o.answerTimeoutMs = 30;
    o.verify = verify;
    o.documentsFile = file.Path();
    RunningService s{o};
    ASSERT_TRUE(s.Start());
    Client c;
    ASSERT_TRUE(c.Connect(s.Port()));
    c.StartReading();
    ASSERT_TRUE(c.WaitUntil(AnsweredAtLeast(2)))
        << c.Messages().size() << " " << c.Messages().back() << " " << c.WaitForEnd().value_or(-1);
    const auto answered = OfType(c.Messages(), "answered");
    EXPECT_TRUE(Has(answered[0], "\"document\":1,\"read\":\"good\",\"by\":\"service\""))
        << answered[0];
    if (verify) {
      EXPECT_TRUE(
          Has(answered[1], "\"document\":2,\"read\":\"bad\",\"reason\":\"the date of birth"))
          << answered[1];
    } else {
      EXPECT_TRUE(Has(answered[1], "\"document\":2,\"read\":\"good\",\"by\":\"service\""))
          << answered[1];
    }
  }
}

TEST(ServeAnswers, RefusedWhenTheServiceAnswersItself) {
  RunningService s{Options()};
  ASSERT_TRUE(s.Start());
  Client c;
  ASSERT_TRUE(c.Connect(s.Port()));
  c.StartReading();
  ASSERT_TRUE(c.WaitUntil(DocumentsAtLeast(1)));
  c.SendText(R"({"type":"answer","document":1,"read":"bad"})");
  ASSERT_TRUE(
      c.WaitUntil([](const std::vector<std::string>& m) { return !OfType(m, "error").empty(); }));
  EXPECT_TRUE(Has(OfType(c.Messages(), "error")[0], "\"error\":\"not-answering\""));
}

TEST(ServeReader, UnpluggedAndPluggedInAgainEveryDocumentOnce) {
  Options o;
  o.unplugAfter = 2;
  RunningService s{o};
  ASSERT_TRUE(s.Start());
  Client c;
  ASSERT_TRUE(c.Connect(s.Port()));
  c.StartReading();
  ASSERT_TRUE(c.WaitUntil(DocumentsAtLeast(5)));
  const auto messages = c.Messages();
  std::vector<std::uint64_t> numbers;
  std::vector<std::string> afterSecond;  // the statuses between documents 2 and 3
  for (const auto& m : messages) {
    if (IsType(m, "document")) numbers.push_back(DocumentNumber(m));
    if (IsType(m, "status") && numbers.size() == 2) afterSecond.push_back(m);
  }
  for (std::size_t i = 0; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], i + 1);
  ASSERT_GE(afterSecond.size(), 2u);
  EXPECT_TRUE(std::any_of(afterSecond.begin(), afterSecond.end(),
                          [](const std::string& m) { return Has(m, "\"reader\":\"lost\""); }));
  EXPECT_TRUE(Has(afterSecond.back(), "\"reader\":\"enabled\"")) << afterSecond.back();
  // While away, the status says why; once back, no longer.
  EXPECT_TRUE(std::any_of(afterSecond.begin(), afterSecond.end(), [](const std::string& m) {
    return Has(m, "\"reason\":\"the simulated reader is unplugged\"");
  }));
  EXPECT_FALSE(Has(afterSecond.back(), "reason"));
}

TEST(ServeReader, DisabledWhileNobodyIsConnected) {
  RunningService s{Options()};
  ASSERT_TRUE(s.Start());
  {
    Client c;
    ASSERT_TRUE(c.Connect(s.Port()));
    c.StartReading();
    ASSERT_TRUE(c.WaitUntil(DocumentsAtLeast(1)));
  }
  // The reader is disabled again once the client has left.
  std::string status;
  for (int i = 0; i < 2000; ++i) {
    status = HttpGet(s.Port(), "/status").body();
    if (Has(status, "\"reader\":\"present\"")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(Has(status, "\"reader\":\"present\",\"clients\":0")) << status;
  // A new client sees the numbering go on: nothing was scanned meanwhile
  // that it would have missed.
  Client d;
  ASSERT_TRUE(d.Connect(s.Port()));
  d.StartReading();
  ASSERT_TRUE(d.WaitUntil(DocumentsAtLeast(1)));
  const auto first = DocumentNumber(OfType(d.Messages(), "document")[0]);
  EXPECT_GE(first, 2u);
}

// A stop closes every connection, whichever lane it is on, and ends. Lanes
// are dealt to the connections in turn, from the hub's. An upgrade whose
// header has not all come is closed without an answer; a client that got in
// is sent a close frame with 1001, going away.
TEST(ServeStop, EveryConnectionIsClosedOnEveryLane) {
  for (const int before : {0, 1}) {  // 0: on the hub's lane; 1: on the next one
    SCOPED_TRACE(before);
    RunningService s{Options()};
    ASSERT_TRUE(s.Start());
    for (int i = 0; i < before; ++i) ASSERT_EQ(HttpGet(s.Port(), "/status").result_int(), 200u);
    const tcp::endpoint at(net::ip::make_address("127.0.0.1"), s.Port());
    net::io_context io;
    tcp::socket upgrade(io);
    upgrade.connect(at);
    // The upgrade but for its last line.
    const std::string request = "GET /documents HTTP/1.1\r\nHost: " + DefaultHost(s.Port()) +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                "Sec-WebSocket-Version: 13\r\n";
    net::write(upgrade, net::buffer(request));
    Client client;
    ASSERT_TRUE(client.Connect(s.Port()));
    client.StartReading();
    ASSERT_TRUE(client.WaitUntil(
        [](const std::vector<std::string>& m) { return !m.empty() && IsType(m[0], "status"); }));
    // A request on every lane is answered only after each has read what came before.
    for (unsigned i = 0; i < orvane_serve::NetworkThreads(); ++i)
      ASSERT_EQ(HttpGet(s.Port(), "/status").result_int(), 200u);
    s.Get().Stop();
    std::string got;
    std::array<char, 512> chunk;
    std::function<void()> read = [&] {
      upgrade.async_read_some(net::buffer(chunk), [&](beast::error_code ec, std::size_t n) {
        got.append(chunk.data(), n);
        if (!ec) read();
      });
    };
    read();
    io.run_for(std::chrono::seconds(5));
    upgrade.close();  // so that a failing stop is not held by this connection
    EXPECT_EQ(got, "");
    EXPECT_EQ(client.WaitForEnd(), std::optional<int>(1001));
    EXPECT_TRUE(s.StopWithin(std::chrono::seconds(5)));
  }
}

// Every socket sends its WebSocket upgrade, then every answer is read: each
// header comes at once, as a burst of pages sends it, whatever time the
// answers take to read.
std::vector<http::response<http::string_body>> UpgradeAll(std::vector<tcp::socket>& sockets,
                                                          std::uint16_t port) {
  http::request<http::empty_body> req{http::verb::get, "/documents", 11};
  req.set(http::field::host, DefaultHost(port));
  req.set(http::field::connection, "Upgrade");
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::sec_websocket_version, "13");
  req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  for (auto& socket : sockets) {
    beast::error_code ec;
    http::write(socket, req, ec);
    EXPECT_FALSE(ec) << ec.message();
  }
  std::vector<http::response<http::string_body>> answers;
  for (auto& socket : sockets) {
    beast::error_code ec;
    beast::flat_buffer buffer;
    answers.emplace_back();
    http::read(socket, buffer, answers.back(), ec);
    EXPECT_FALSE(ec) << ec.message() << " at answer " << answers.size();
  }
  return answers;
}

// The first bytes of a request, as connections that are not clients send
// them: nothing, one byte, a header that never ends.
const char* const kUnfinishedRequests[] = {"", "G", "GET /status HTTP/1.1\r\nHost: x\r\n"};

std::vector<tcp::socket> OpenUnfinished(net::io_context& io, std::uint16_t port, std::size_t count,
                                        const std::string& sent) {
  std::vector<tcp::socket> sockets;
  for (std::size_t i = 0; i < count; ++i) {
    sockets.emplace_back(io);
    sockets.back().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    if (!sent.empty()) net::write(sockets.back(), net::buffer(sent));
  }
  return sockets;
}

// A connection whose request has not all come does not hold the stop for
// any time-out, on any lane.
TEST(ServeStop, AnUnfinishedConnectionDoesNotHoldTheStop) {
  for (const std::string sent : kUnfinishedRequests) {
    SCOPED_TRACE("sent: " + sent);
    RunningService s{Options()};
    ASSERT_TRUE(s.Start());
    net::io_context io;
    auto unfinished = OpenUnfinished(io, s.Port(), orvane_serve::NetworkThreads(), sent);
    ASSERT_EQ(HttpGet(s.Port(), "/status").result_int(), 200u);  // all taken by now
    EXPECT_TRUE(s.StopWithin(std::chrono::seconds(5)));
  }
}

// Connections that are not clients yet (a page's preconnect links make a
// browser hold many silent ones; anyone can send a byte now and then) keep
// nobody out: past the room for them the oldest gives way, whether it sent
// nothing or part of a header.
TEST(ServeCapacity, UnfinishedRequestsKeepNobodyOut) {
  for (const std::string sent : kUnfinishedRequests) {
    SCOPED_TRACE("sent: " + sent);
    RunningService s{Options()};
    ASSERT_TRUE(s.Start());
    net::io_context io;
    auto unfinished = OpenUnfinished(io, s.Port(), kTestUnfinishedPlaces + 16, sent);
    Client client;
    ASSERT_TRUE(client.Connect(s.Port()));
    client.StartReading();
    EXPECT_TRUE(client.WaitUntil(
        [](const std::vector<std::string>& m) { return !m.empty() && IsType(m[0], "status"); }));
    EXPECT_EQ(HttpGet(s.Port(), "/").result_int(), 200u);
    EXPECT_EQ(HttpGet(s.Port(), "/status").result_int(), 200u);
    // The first one gave way: closed, without a word.
    char byte = 0;
    beast::error_code ec;
    unfinished.front().read_some(net::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, net::error::eof);
  }
}

// Many connections opened at once, before any of them sends its handshake
// (a page opened in many tabs): each up to --max-clients gets in, and each
// beyond gets a 503 with Retry-After, never a reset.
TEST(ServeCapacity, ABurstOfConnectsAllGetAnAnswer) {
  for (const std::uint32_t limit : {100u, 60u}) {
    SCOPED_TRACE("--max-clients " + std::to_string(limit));
    Options o;
    o.maxClients = limit;
    RunningService s{o};
    ASSERT_TRUE(s.Start());
    net::io_context io;
    std::vector<tcp::socket> sockets;
    for (int i = 0; i < 100; ++i) {
      sockets.emplace_back(io);
      sockets.back().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), s.Port()));
    }
    std::uint32_t in = 0, busy = 0;
    for (const auto& res : UpgradeAll(sockets, s.Port())) {
      if (res.result_int() == 101) ++in;
      if (res.result_int() == 503 && res[http::field::retry_after] != "") ++busy;
    }
    EXPECT_EQ(in, limit);
    EXPECT_EQ(busy, 100 - limit);
  }
}

// A burst beyond the old fixed room (384) with the room for clients: where
// the descriptors allow, every connection gets its answer, none is closed
// unanswered.
TEST(ServeCapacity, ABurstAsLargeAsTheDescriptorsAllowIsAnswered) {
  if (orvane_serve::RaiseDescriptorLimit() < 8192) GTEST_SKIP() << "too few descriptors here";
  Options o;
  o.maxClients = 1000;
  o.unfinishedPlaces =
      orvane_serve::UnfinishedPlaces(orvane_serve::RaiseDescriptorLimit(), o.maxClients, false);
  RunningService s{o};
  ASSERT_TRUE(s.Start());
  net::io_context io;
  auto sockets = OpenUnfinished(io, s.Port(), 600, "");
  std::uint32_t in = 0;
  for (const auto& res : UpgradeAll(sockets, s.Port())) in += res.result_int() == 101;
  EXPECT_EQ(in, 600u);
}

bool HasIpv6Loopback() {
  net::io_context io;
  tcp::acceptor probe(io);
  beast::error_code ec;
  probe.open(tcp::v6(), ec);
  if (!ec) probe.bind(tcp::endpoint(net::ip::address_v6::loopback(), 0), ec);
  return !ec;
}

// On loopback the service is on ::1 as well as 127.0.0.1, so that no other
// program there takes the requests of pages that name localhost; if ::1's
// port is taken, it says so and does not start.
TEST(ServeListen, OnBothLoopbackAddresses) {
  if (!HasIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback here";
  {
    RunningService s{Options()};
    ASSERT_TRUE(s.Start());
    net::io_context io;
    beast::tcp_stream stream(io);
    stream.connect(tcp::endpoint(net::ip::address_v6::loopback(), s.Port()));
    http::request<http::empty_body> req{http::verb::get, "/status", 11};
    req.set(http::field::host, "[::1]:" + std::to_string(s.Port()));
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    EXPECT_EQ(res.result_int(), 200u) << res.body();
  }
  // A port taken on ::1 only (free on 127.0.0.1, which another test's
  // connections may be using).
  net::io_context io;
  tcp::acceptor taken(io);
  std::uint16_t port = 0;
  for (int i = 0; i < 100 && port == 0; ++i) {
    taken = tcp::acceptor(io, tcp::endpoint(net::ip::address_v6::loopback(), 0));
    tcp::acceptor v4(io);
    beast::error_code ec;
    v4.open(tcp::v4(), ec);
    v4.set_option(net::socket_base::reuse_address(true), ec);
    v4.bind(tcp::endpoint(net::ip::make_address("127.0.0.1"), taken.local_endpoint().port()), ec);
    if (!ec) port = taken.local_endpoint().port();
  }
  ASSERT_NE(port, 0);
  Options o;
  o.simulate = true;
  o.port = port;
  orvane_serve::Service service(o, nullptr, false);
  std::string error;
  int code = 0;
  EXPECT_FALSE(service.Start(&error, &code));
  EXPECT_TRUE(Has(error, "cannot listen on ::1 port " + std::to_string(port))) << error;
  EXPECT_EQ(code, 1);
}

// On `::`, IPv4 clients get in too.
TEST(ServeListen, AllAddressesOfIpv6TakeIpv4Too) {
  if (!HasIpv6Loopback()) GTEST_SKIP() << "no IPv6 here";
  Options o;
  o.listen = "::";
  RunningService s{o};
  ASSERT_TRUE(s.Start());
  EXPECT_EQ(HttpGet(s.Port(), "/status").result_int(), 200u);
}

// Who may connect: origins and Host headers, for the WebSocket and /status.
TEST(ServeSecurity, OriginAndHostRules) {
  Options o;
  o.allowOrigins = {"https://desk.example.com"};
  RunningService s{o};
  ASSERT_TRUE(s.Start());
  const std::string port = std::to_string(s.Port());
  const struct {
    std::optional<std::string> origin;
    std::optional<std::string> host;
    int status;  // of the WebSocket handshake
  } cases[] = {
      {std::nullopt, std::nullopt, 101},                // not from a browser
      {"http://127.0.0.1:" + port, std::nullopt, 101},  // the service's own page
      {"http://localhost:" + port, "localhost:" + port, 101},
      {"https://desk.example.com", std::nullopt, 101},
      {"https://DESK.example.com", std::nullopt, 101},
      {"http://desk.example.com", std::nullopt, 403},
      {"https://desk.example.com.evil.example", std::nullopt, 403},
      {"https://evil.example", std::nullopt, 403},
      {"null", std::nullopt, 403},
      {"http://127.0.0.1:1", std::nullopt, 403},
      {"http://localhost:" + port, std::nullopt, 403},  // not the page's own origin
      {std::nullopt, "evil.example:" + port, 403},      // DNS rebinding
      {std::nullopt, "localhost.evil.example:" + port, 403},
      {std::nullopt, "127.0.0.1:1", 403},
      {std::nullopt, "127.0.0.1", 403},
      {std::nullopt, "127.0.0.2:" + port, 403},
      {"http://evil.example:" + port, "evil.example:" + port, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("Origin " + c.origin.value_or("(none)") + ", Host " +
                 c.host.value_or("(default)"));
    Client client;
    int status = 0;
    const bool connected = client.Connect(s.Port(), Headers{c.host, c.origin}, &status);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(connected, c.status == 101);
    const auto http = HttpGet(s.Port(), "/status", Headers{c.host, c.origin});
    EXPECT_EQ(static_cast<int>(http.result_int()), c.status == 101 ? 200 : 403);
    if (c.status == 403) {
      EXPECT_EQ(http.body(), "");  // nothing but the refusal
    }
  }
  // Another allowed origin may read the status.
  const auto cross =
      HttpGet(s.Port(), "/status", Headers{std::nullopt, "https://desk.example.com"});
  EXPECT_EQ(cross[http::field::access_control_allow_origin], "https://desk.example.com");
  // A request without Host is refused, as is the page for another Host.
  EXPECT_EQ(HttpGet(s.Port(), "/status", Headers{std::string(), std::nullopt}).result_int(), 403u);
  EXPECT_EQ(HttpGet(s.Port(), "/", Headers{"evil.example:" + port, std::nullopt}).result_int(),
            403u);
}

TEST(ServeSecurity, RequireOriginRefusesClientsWithoutOne) {
  Options o;
  o.requireOrigin = true;
  RunningService s{o};
  ASSERT_TRUE(s.Start());
  int status = 0;
  Client without;
  EXPECT_FALSE(without.Connect(s.Port(), Headers(), &status));
  EXPECT_EQ(status, 403);
  Client own;
  EXPECT_TRUE(
      own.Connect(s.Port(), Headers{std::nullopt, "http://127.0.0.1:" + std::to_string(s.Port())}));
  EXPECT_EQ(HttpGet(s.Port(), "/status").result_int(), 403u);
}

// The smallest queue still lets a client join while a document awaits an
// answer: it is sent the status and that document at once.
TEST(ServeSecurity, TheSmallestQueueTakesAJoiningClient) {
  Options o;
  o.maxQueue = 1;
  o.answerTimeoutMs = 600000;
  RunningService s{o};
  ASSERT_TRUE(s.Start());
  Client a;
  ASSERT_TRUE(a.Connect(s.Port()));
  a.StartReading();
  ASSERT_TRUE(a.WaitUntil(DocumentsAtLeast(1)));
  Client b;
  ASSERT_TRUE(b.Connect(s.Port()));
  b.StartReading();
  ASSERT_TRUE(b.WaitUntil(DocumentsAtLeast(1))) << "dropped: " << b.Ended();
  a.SendText(R"({"type":"answer","document":1,"read":"good"})");
  ASSERT_TRUE(b.WaitUntil(AnsweredAtLeast(1)));
  EXPECT_FALSE(b.Ended());
}

TEST(ServeSecurity, ClientsBeyondTheLimitAreRefused) {
  Options o;
  o.maxClients = 2;
  RunningService s{o};
  ASSERT_TRUE(s.Start());
  Client a, b, c;
  ASSERT_TRUE(a.Connect(s.Port()));
  ASSERT_TRUE(b.Connect(s.Port()));
  int status = 0;
  EXPECT_FALSE(c.Connect(s.Port(), Headers(), &status));
  EXPECT_EQ(status, 503);
  a.Close();
  // Its place is free again once the service has seen it go.
  bool connected = false;
  for (int i = 0; i < 400 && !connected; ++i) {
    Client d;
    connected = d.Connect(s.Port());
    if (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(connected);
}

// Every bad input gets an error message or a close with its code, and the
// service goes on serving the others.
TEST(ServeSecurity, BadInputGetsAnErrorOrTheRightCloseCode) {
  Options o;
  o.answerTimeoutMs = 600000;  // answers are taken, so each refusal is about the message
  RunningService s{o};
  ASSERT_TRUE(s.Start());
  Client witness;
  ASSERT_TRUE(witness.Connect(s.Port()));
  witness.StartReading();
  ASSERT_TRUE(witness.WaitUntil(DocumentsAtLeast(1)));

  const struct {
    const char* text;
    const char* error;
  } errors[] = {
      {"{", "malformed"},
      {"", "malformed"},
      {"[1,2]", "malformed"},
      {"{\"type\":\"answer\",\"document\":1,\"read\":\"good\"} x", "malformed"},
      {"{\"type\":\"answer\",\"type\":\"answer\",\"document\":1,\"read\":\"good\"}", "malformed"},
      {"{\"type\":\"subscribe\"}", "unknown-type"},
      {"{\"type\":\"answer\",\"document\":\"1\",\"read\":\"good\"}", "bad-field"},
      {"{\"type\":\"answer\",\"document\":1.5,\"read\":\"good\"}", "bad-field"},
      {"{\"type\":\"answer\",\"document\":1,\"read\":\"perhaps\"}", "bad-field"},
  };
  {
    Client c;
    ASSERT_TRUE(c.Connect(s.Port()));
    c.StartReading();
    for (const auto& e : errors) c.SendText(e.text);
    ASSERT_TRUE(c.WaitUntil([&](const std::vector<std::string>& m) {
      return OfType(m, "error").size() >= std::size(errors);
    }));
    const auto replies = OfType(c.Messages(), "error");
    for (std::size_t i = 0; i < std::size(errors); ++i)
      EXPECT_TRUE(Has(replies[i], std::string("\"error\":\"") + errors[i].error + "\""))
          << errors[i].text << " -> " << replies[i];
    EXPECT_FALSE(c.Ended());
  }

  const struct {
    const char* what;
    std::string data;
    bool text;
    int closeCode;
  } closes[] = {
      {"binary", "{\"type\":\"answer\"}", false, 1003},
      {"too large", std::string(5000, 'x'), true, 1009},
      {"invalid UTF-8", "{\"type\":\"\xC3\x28\"}", true, 1007},
      {"overlong UTF-8", "{\"type\":\"\xC0\xAF\"}", true, 1007},
  };
  for (const auto& c : closes) {
    SCOPED_TRACE(c.what);
    Client bad;
    ASSERT_TRUE(bad.Connect(s.Port()));
    bad.StartReading();
    c.text ? bad.SendText(c.data) : bad.SendBinary(c.data);
    EXPECT_EQ(bad.WaitForEnd().value_or(-1), c.closeCode);
  }
  // The witness was served throughout, and is still.
  const std::size_t before = OfType(witness.Messages(), "document").size();
  const std::uint64_t last = DocumentNumber(OfType(witness.Messages(), "document").back());
  witness.SendText("{\"type\":\"answer\",\"document\":" + std::to_string(last) +
                   ",\"read\":\"good\"}");
  EXPECT_TRUE(witness.WaitUntil(DocumentsAtLeast(before + 1)));
  EXPECT_FALSE(witness.Ended());
}

}  // namespace
}  // namespace serve_test
