// The metrics: the text format's writer, the listener's address and source
// rules, and the listener end to end beside the service on the simulated
// reader (a scrape over loopback, from allowed and refused sources).
#include "tools/orvane-serve/metrics.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tests/orvane-serve/service_fixture.h"
#include "tools/orvane-serve/listener_limits.h"
#include "tools/orvane-serve/metrics_listener.h"
#include "tools/orvane-serve/options.h"

namespace serve_test {
namespace {

using orvane_serve::Options;

// A request to the metrics' listener from `source` (a loopback address of
// this machine standing for another one); status 0 when none came back.
http::response<http::string_body> Scrape(std::uint16_t port, const std::string& target = "/metrics",
                                         const std::string& source = "127.0.0.1",
                                         http::verb method = http::verb::get) {
  net::io_context io;
  beast::tcp_stream stream(io);
  http::response<http::string_body> res;
  res.result(0u);  // a response is 200 until one is read
  beast::error_code ec;
  auto& socket = stream.socket();
  socket.open(tcp::v4(), ec);
  if (!ec) socket.bind(tcp::endpoint(net::ip::make_address(source), 0), ec);
  if (!ec) socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return res;
  http::request<http::empty_body> req{method, target, 11};
  req.set(http::field::host, "desk-17.example.com:" + std::to_string(port));  // as a fleet names it
  http::write(stream, req, ec);
  beast::flat_buffer buffer;
  if (!ec) http::read(stream, buffer, res, ec);
  return res;
}

// The value of one sample ("name{labels}"); -1 when it is not there.
double Sample(const std::string& exposition, const std::string& series) {
  const std::string key = "\n" + series + " ";
  const auto at = ("\n" + exposition).find(key);
  if (at == std::string::npos) return -1;
  return std::stod(exposition.substr(at + key.size() - 1));
}

TEST(MetricsFormat, LabelValuesAndSampleValues) {
  const struct {
    std::string in, out;
  } labels[] = {
      {"1.0.0.2", "1.0.0.2"},        {"a\\b", "a\\\\b"},           {"say \"hi\"", "say \\\"hi\\\""},
      {"two\nlines", "two\\nlines"}, {"tab\tstays", "tab\tstays"},
  };
  for (const auto& c : labels) EXPECT_EQ(orvane_serve::EscapeLabelValue(c.in), c.out) << c.in;
  EXPECT_EQ(orvane_serve::FormatValue(0.1), "0.1");
  EXPECT_EQ(orvane_serve::FormatValue(3), "3");
  EXPECT_EQ(orvane_serve::FormatValue(1798765432.25), "1798765432.25");
  EXPECT_EQ(orvane_serve::FormatValue(INFINITY), "+Inf");
}

TEST(MetricsFormat, HistogramBucketsAreCumulativeAndIncludeTheirBound) {
  orvane_serve::Histogram h({0.1, 1});
  for (const double v : {0.05, 0.1, 0.5, 1.0, 7.0}) h.Observe(v);
  std::string out;
  h.Write("t_seconds", &out);
  EXPECT_EQ(out,
            "t_seconds_bucket{le=\"0.1\"} 2\n"
            "t_seconds_bucket{le=\"1\"} 4\n"
            "t_seconds_bucket{le=\"+Inf\"} 5\n"
            "t_seconds_sum 8.65\n"
            "t_seconds_count 5\n");
}

TEST(MetricsOptions, ListenAddressesAndSources) {
  const struct {
    std::string text;
    bool ok;
    std::string address;
    std::uint16_t port;
  } listens[] = {
      {"127.0.0.1:9464", true, "127.0.0.1", 9464},
      {"0.0.0.0:0", true, "0.0.0.0", 0},
      {"[::1]:9464", true, "::1", 9464},
      {"[::]:9464", true, "::", 9464},
      {"::1:9464", false, "", 0},
      {"127.0.0.1", false, "", 0},
      {"127.0.0.1:", false, "", 0},
      {"127.0.0.1:65536", false, "", 0},
      {"localhost:9464", false, "", 0},
      {"127.0.0.1:94a", false, "", 0},
      {"[::1]9464", false, "", 0},
  };
  for (const auto& c : listens) {
    std::string address;
    std::uint16_t port = 1;
    EXPECT_EQ(orvane_serve::ParseListenAddress(c.text, &address, &port), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(address, c.address) << c.text;
    EXPECT_EQ(port, c.port) << c.text;
  }

  orvane_serve::SourceAllowList list;
  for (const char* entry : {"192.0.2.7", "10.1.0.0/16", "fd00::/8", "172.16.0.0/12"})
    EXPECT_TRUE(list.Add(entry)) << entry;
  for (const char* bad : {"", "10.1.0.0/33", "fd00::/129", "10.1.0.0/", "desk.example.com",
                          "10.1.0.0/1x", "10.1.0.0/-1"})
    EXPECT_FALSE(list.Add(bad)) << bad;
  const struct {
    const char* source;
    bool allowed;
  } sources[] = {
      {"192.0.2.7", true},        {"192.0.2.8", false},   {"10.1.255.3", true},
      {"10.2.0.1", false},        {"fd12:3456::1", true}, {"fe80::1", false},
      {"172.31.255.255", true},   {"172.32.0.0", false},  {"::ffff:10.1.2.3", true},
      {"::ffff:10.2.2.3", false}, {"127.0.0.1", false},   {"not an address", false},
  };
  for (const auto& c : sources) EXPECT_EQ(list.Allows(c.source), c.allowed) << c.source;
  const auto loopback = orvane_serve::SourceAllowList::Loopback();
  for (const char* source : {"127.0.0.1", "127.0.0.2", "::1", "::ffff:127.0.0.1"})
    EXPECT_TRUE(loopback.Allows(source)) << source;
  for (const char* source : {"192.0.2.7", "::2", "0.0.0.0"})
    EXPECT_FALSE(loopback.Allows(source)) << source;

  const struct {
    std::vector<std::string> args;
    const char* error;
  } refused[] = {
      {{"--metrics-listen", "localhost:9464"}, "--metrics-listen needs an IP address and a port"},
      {{"--metrics-listen", "127.0.0.1:9464", "--metrics-allow", "10.0.0.0/40"},
       "--metrics-allow needs an IP address or a CIDR block"},
      {{"--metrics-allow", "10.0.0.1"}, "--metrics-allow needs --metrics-listen"},
      {{"--simulate-stall-after", "100"}, "need --simulate"},
  };
  for (const auto& c : refused) {
    Options o;
    std::string error;
    EXPECT_FALSE(orvane_serve::ParseOptions(c.args, &o, &error)) << c.args[0];
    EXPECT_TRUE(Has(error, c.error)) << error;
  }
  Options o;
  std::string error;
  ASSERT_TRUE(orvane_serve::ParseOptions(
      {"--metrics-listen=[::]:9464", "--metrics-allow", "10.0.0.0/8", "--metrics-allow=::1"}, &o,
      &error))
      << error;
  EXPECT_EQ(o.metricsListen, "[::]:9464");
  EXPECT_EQ(o.metricsAllow, (std::vector<std::string>{"10.0.0.0/8", "::1"}));
}

// A document with text found nowhere else, so that a scrape holding any of it
// is plain.
const char kDistinctive[] =
    "P<UTOQUOKKAFIELD<<WINIFRED<<<<<<<<<<<<<<<<<<\n"
    "ZQ7741X896UTO6902141F3001012<<<<<<<<<<<<<<08\n";

// A file of documents for --simulate-documents, one per test (the tests
// run as processes side by side); removed with the object.
class DocumentsFile {
 public:
  explicit DocumentsFile(const std::string& content)
      : path_(::testing::TempDir() + "serve-metrics-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".txt") {
    std::ofstream(path_) << content;
  }
  ~DocumentsFile() { std::remove(path_.c_str()); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

Options MetricsOptions() {
  Options o;
  o.metricsListen = "127.0.0.1:0";
  o.metricsAllow = {"127.0.0.1"};
  return o;
}

TEST(MetricsListener, OnlyMetricsAndOnlyForAllowedSources) {
  RunningService s{MetricsOptions()};
  ASSERT_TRUE(s.Start());
  const std::uint16_t port = s.Get().MetricsPort();
  ASSERT_NE(port, 0);
  const auto scrape = Scrape(port);
  EXPECT_EQ(scrape.result_int(), 200u);
  EXPECT_EQ(scrape[http::field::content_type], "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_TRUE(Has(scrape.body(), "# TYPE orvane_reader_state gauge\n")) << scrape.body();
  EXPECT_EQ(Sample(scrape.body(), "orvane_build_info{version=\"" ORVANE_TEST_VERSION "\"}"), 1);
  EXPECT_GT(Sample(scrape.body(), "process_start_time_seconds"), 1.6e9);
  // Nothing but /metrics, and nothing but GET.
  for (const char* target : {"/", "/status", "/documents", "/metrics/", "/metrics.json", "/x"})
    EXPECT_EQ(Scrape(port, target).result_int(), 404u) << target;
  EXPECT_EQ(Scrape(port, "/metrics?name[]=x").result_int(), 200u);
  EXPECT_EQ(Scrape(port, "/metrics", "127.0.0.1", http::verb::post).result_int(), 405u);
  // Another machine, not on --metrics-allow.
  const auto refused = Scrape(port, "/metrics", "127.0.0.2");
  EXPECT_EQ(refused.result_int(), 403u);
  EXPECT_EQ(refused.body(), "");
  EXPECT_EQ(Sample(Scrape(port).body(),
                   "orvane_connections_refused_total{listener=\"metrics\",reason=\"source\"}"),
            1);
  // The documents' listener serves no metrics.
  EXPECT_EQ(HttpGet(s.Port(), "/metrics").result_int(), 404u);
}

TEST(MetricsListener, IdleConnectionsDoNotShutAScraperOut) {
  RunningService s{MetricsOptions()};
  ASSERT_TRUE(s.Start());
  const std::uint16_t port = s.Get().MetricsPort();
  net::io_context io;
  std::vector<tcp::socket> idle;
  // Past the room for connections whose request has not come the oldest
  // give way, as on the documents' listener: one byte does not make a
  // scraper.
  for (std::size_t i = 0; i < orvane_serve::kUnfinishedScrapes + 16; ++i) {
    idle.emplace_back(io);
    idle.back().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    if (i % 2) net::write(idle.back(), net::buffer("G", 1));
  }
  const auto scrape = Scrape(port);
  EXPECT_EQ(scrape.result_int(), 200u);
  EXPECT_GE(Sample(scrape.body(),
                   "orvane_connections_refused_total{listener=\"metrics\",reason=\"idle\"}"),
            16);
}

// Scrapes whose request never ends, as many as there are request places:
// not requests yet, so they take none of the places, and the oldest give way
// to a scraper, as on the documents' listener.
TEST(MetricsListener, UnendingScrapesTakeNoRequestPlace) {
  RunningService s{MetricsOptions()};
  ASSERT_TRUE(s.Start());
  const std::uint16_t port = s.Get().MetricsPort();
  net::io_context io;
  std::vector<tcp::socket> slow;
  const std::string start = "GET /metrics HTTP/1.1\r\n";  // and never the rest
  for (std::uint32_t i = 0; i < orvane_serve::kMaxRequests; ++i) {
    slow.emplace_back(io);
    slow.back().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    net::write(slow.back(), net::buffer(start));
  }
  const auto scrape = Scrape(port);
  ASSERT_EQ(scrape.result_int(), 200u);
  EXPECT_EQ(Sample(scrape.body(),
                   "orvane_connections_refused_total{listener=\"metrics\",reason=\"limit\"}"),
            0);
  EXPECT_GE(Sample(scrape.body(),
                   "orvane_connections_refused_total{listener=\"metrics\",reason=\"idle\"}"),
            orvane_serve::kMaxRequests - orvane_serve::kUnfinishedScrapes);
}

// The documents' listener counts the unfinished connections that gave way,
// and those past their header's time, as refused for being idle.
TEST(MetricsListener, CountsTheDocumentsListenersIdleConnections) {
  RunningService s{MetricsOptions()};
  ASSERT_TRUE(s.Start());
  net::io_context io;
  std::vector<tcp::socket> silent;
  for (std::size_t i = 0; i < kTestUnfinishedPlaces + 16; ++i) {
    silent.emplace_back(io);
    silent.back().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), s.Port()));
  }
  // The first 16 gave way: closed, and counted before that.
  for (std::size_t i = 0; i < 16; ++i) {
    char byte = 0;
    beast::error_code ec;
    silent[i].read_some(net::buffer(&byte, 1), ec);
    ASSERT_EQ(ec, net::error::eof) << i;
  }
  EXPECT_GE(Sample(Scrape(s.Get().MetricsPort()).body(),
                   "orvane_connections_refused_total{listener=\"documents\",reason=\"idle\"}"),
            16);
}

// Documents, answers, the reader lost and back; not a byte of a document.
TEST(MetricsListener, CountsDocumentsAnswersAndTheReaderNeverItsText) {
  DocumentsFile file(kDistinctive);
  Options o = MetricsOptions();
  o.documentsFile = file.Path();
  o.unplugAfter = 2;
  o.replugAfterMs = 2500;  // longer than the retry: one open fails meanwhile
  o.answerTimeoutMs = 600000;
  RunningService s{o};
  ASSERT_TRUE(s.Start());
  const std::uint16_t port = s.Get().MetricsPort();
  Client c;
  ASSERT_TRUE(c.Connect(s.Port()));
  c.StartReading();
  // Answered by the client: good, bad, good.
  const char* reads[] = {"good", "bad", "good"};
  for (std::uint64_t n = 1; n <= 3; ++n) {
    ASSERT_TRUE(c.WaitUntil([n](const std::vector<std::string>& m) {
      return std::count_if(m.begin(), m.end(), [](const std::string& x) {
               return IsType(x, "document");
             }) >= static_cast<long>(n);
    }));
    if (n == 1) {
      const std::string waiting = Scrape(port).body();
      EXPECT_EQ(Sample(waiting, "orvane_reader_state{state=\"waiting\"}"), 1) << waiting;
      EXPECT_EQ(Sample(waiting, "orvane_clients_connected"), 1);
    }
    c.SendText("{\"type\":\"answer\",\"document\":" + std::to_string(n) + ",\"read\":\"" +
               reads[n - 1] + "\"}");
  }
  ASSERT_TRUE(c.WaitUntil([](const std::vector<std::string>& m) {
    return std::count_if(m.begin(), m.end(),
                         [](const std::string& x) { return IsType(x, "answered"); }) >= 3;
  }));
  std::string body;
  for (int i = 0; i < 2000; ++i) {  // the answer reaches the metrics as it reaches the reader
    body = Scrape(port).body();
    if (Sample(body, "orvane_answers_total{result=\"good\",by=\"client\"}") >= 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The fourth may be out by now, awaiting its answer.
  const double delivered = Sample(body, "orvane_documents_delivered_total");
  EXPECT_GE(delivered, 3) << body;
  EXPECT_EQ(Sample(body, "orvane_answers_total{result=\"good\",by=\"client\"}"), 2) << body;
  EXPECT_EQ(Sample(body, "orvane_answers_total{result=\"bad\",by=\"client\"}"), 1) << body;
  EXPECT_EQ(Sample(body, "orvane_answers_total{result=\"good\",by=\"policy\"}"), 0) << body;
  EXPECT_EQ(Sample(body, "orvane_document_answer_seconds_count"), 3) << body;
  EXPECT_EQ(Sample(body, "orvane_document_delivery_seconds_count"), delivered) << body;
  EXPECT_EQ(Sample(body, "orvane_documents_incomplete_total"), 0) << body;
  // Unplugged after the second, back before the third.
  EXPECT_EQ(Sample(body, "orvane_reader_opens_total"), 2) << body;
  EXPECT_GE(Sample(body, "orvane_reader_open_failures_total{reason=\"nothing\"}"), 1) << body;
  // No line, zone field or fragment of the document.
  for (const char* part : {"QUOKKA", "WINIFRED", "ZQ7741X89", "690214", "P<UTO"})
    EXPECT_FALSE(Has(body, part)) << part << " in:\n" << body;
}

// Who answered: the policy at once (here --verify, on a zone whose check
// digit fails: bad), or the policy once the clients' time ran out.
TEST(MetricsListener, AnswersByThePolicyAndByTheTimeOut) {
  const struct {
    std::uint32_t answerTimeoutMs;
    const char* series;
  } cases[] = {
      {0, "orvane_answers_total{result=\"bad\",by=\"policy\"}"},
      {50, "orvane_answers_total{result=\"bad\",by=\"timeout\"}"},
  };
  for (const auto& c : cases) {
    DocumentsFile file(
        "P<UTOERIKSSON<<ANNA<MARIA<<<<<<<<<<<<<<<<<<<\n"
        "L898902C36UTO7408123F1204159ZE184226B<<<<<10\n");
    Options o = MetricsOptions();
    o.documentsFile = file.Path();
    o.verify = true;
    o.answerTimeoutMs = c.answerTimeoutMs;
    RunningService s{o};
    ASSERT_TRUE(s.Start());
    Client client;
    ASSERT_TRUE(client.Connect(s.Port()));
    client.StartReading();
    std::string body;
    for (int i = 0; i < 2000 && Sample(body, c.series) < 2; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      body = Scrape(s.Get().MetricsPort()).body();
    }
    EXPECT_GE(Sample(body, c.series), 2) << c.series << "\n" << body;
    EXPECT_EQ(Sample(body, "orvane_answers_total{result=\"good\",by=\"client\"}"), 0);
  }
}

TEST(MetricsListener, RefusedConnectionsOfTheDocumentsListenerByReason) {
  Options o = MetricsOptions();
  o.maxClients = 1;
  RunningService s{o};
  ASSERT_TRUE(s.Start());
  EXPECT_EQ(
      HttpGet(s.Port(), "/status", Headers{std::nullopt, "https://evil.example"}).result_int(),
      403u);
  EXPECT_EQ(HttpGet(s.Port(), "/status",
                    Headers{"rebound.example:" + std::to_string(s.Port()), std::nullopt})
                .result_int(),
            403u);
  Client first, second;
  ASSERT_TRUE(first.Connect(s.Port()));
  int status = 0;
  EXPECT_FALSE(second.Connect(s.Port(), Headers(), &status));
  const std::string body = Scrape(s.Get().MetricsPort()).body();
  for (const char* reason : {"origin", "host", "limit"})
    EXPECT_GE(Sample(body, std::string("orvane_connections_refused_total{listener=\"documents\","
                                       "reason=\"") +
                               reason + "\"}"),
              1)
        << reason << "\n"
        << body;
  EXPECT_EQ(Sample(body,
                   "orvane_connections_refused_total{listener=\"documents\","
                   "reason=\"idle\"}"),
            0);
}

}  // namespace
}  // namespace serve_test
