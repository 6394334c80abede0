// orvane-serve's delivery time: from the reader object's DataEvent to the
// moment a WebSocket client on loopback has read the document's message,
// with 1 and with 100 clients. The service runs in this process on the
// simulated reader in virtual time, so documents come as soon as the previous
// one was answered; the benchmark answers each document only once every
// client has it, so that no delivery waits behind the one before.
//
// The clients share a few threads of their own (as one process serving many
// connections would), so that the benchmark does not measure a hundred of its
// own threads waking up. A client's time is taken as its read completes, so
// what its thread did for the clients before it is counted against the
// service, never in its favour.
//   orvane_serve_bench [--documents N] [--client-threads N]
//   (documents: default 1000 for 1 client, N/4 for 100; client threads: 4)
// Run it under `taskset -c LIST` to give it a set of processors.

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/orvane-serve/service_fixture.h"
#include "tools/orvane-serve/network_side.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

struct Figures {
  double p50 = 0, p99 = 0, max = 0;
  std::size_t samples = 0;
};

// Many WebSocket clients on a few threads, each thread with an io_context of
// its own (one shared by all would wake a thread for every completion): each
// client records when it read each document, and the benchmark waits until
// all of them have one.
class ClientPool {
 public:
  ClientPool(std::size_t count, std::uint64_t documents, unsigned threads)
      : documents_(documents),
        have_(new std::atomic<std::uint32_t>[documents + 1]()),
        answered_(new std::atomic<std::uint32_t>[documents + 1]()) {
    for (unsigned i = 0; i < threads; ++i) ios_.push_back(std::make_unique<net::io_context>(1));
    for (std::size_t i = 0; i < count; ++i)
      clients_.push_back(std::make_unique<One>(*ios_[i % threads], documents));
  }
  ~ClientPool() {
    for (auto& c : clients_)
      net::post(c->ws.get_executor(), [&c] {
        beast::error_code ec;
        beast::get_lowest_layer(c->ws).socket().close(ec);
      });
    for (std::thread& t : threads_) t.join();
  }

  bool Connect(std::uint16_t port) {
    for (auto& c : clients_) {
      beast::error_code ec;
      auto& socket = beast::get_lowest_layer(c->ws).socket();
      socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
      if (!ec) socket.set_option(tcp::no_delay(true), ec);
      c->ws.read_message_max(1 << 20);
      if (!ec) c->ws.handshake(serve_test::DefaultHost(port), "/documents", ec);
      if (ec) return false;
    }
    return true;
  }

  void Start() {
    for (auto& c : clients_) Read(*c);
    for (auto& io : ios_) threads_.emplace_back([&io] { io->run(); });
  }

  // Until every client has document n, or has been told it was answered.
  bool WaitForAll(std::uint64_t n) { return WaitFor(have_[n]); }
  bool WaitForAnswered(std::uint64_t n) { return WaitFor(answered_[n]); }

  void Answer(std::uint64_t n) {
    auto text = std::make_shared<std::string>(
        "{\"type\":\"answer\",\"document\":" + std::to_string(n) + ",\"read\":\"good\"}");
    One& c = *clients_[0];
    net::post(c.ws.get_executor(), [&c, text] {
      beast::error_code ec;
      c.ws.text(true);
      c.ws.write(net::buffer(*text), ec);
    });
  }

  // Milliseconds from each document's DataEvent to each client's read.
  std::vector<double> Delays(const std::vector<Clock::time_point>& events) const {
    std::vector<double> ms;
    for (const auto& c : clients_)
      for (std::uint64_t n = 1; n <= documents_; ++n)
        ms.push_back(std::chrono::duration<double, std::milli>(c->got[n] - events[n]).count());
    return ms;
  }

 private:
  struct One {
    One(net::io_context& io, std::uint64_t documents) : ws(io), got(documents + 1) {}
    websocket::stream<beast::tcp_stream> ws;
    beast::flat_buffer buffer;
    std::vector<Clock::time_point> got;  // by document number
    std::uint64_t last = 0;
  };

  bool WaitFor(const std::atomic<std::uint32_t>& count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, serve_test::kGuard, [&] {
      return count.load() == clients_.size() || failed_.load();
    }) && !failed_.load();
  }

  void Read(One& c) {
    c.ws.async_read(c.buffer, [this, &c](beast::error_code ec, std::size_t) {
      const auto now = Clock::now();
      if (ec) return;  // closed at the end
      const std::string text = beast::buffers_to_string(c.buffer.data());
      c.buffer.consume(c.buffer.size());
      if (serve_test::IsType(text, "document")) Got(c, serve_test::DocumentNumber(text), now);
      if (serve_test::IsType(text, "answered")) Answered(serve_test::DocumentNumber(text));
      Read(c);
    });
  }

  void Got(One& c, std::uint64_t n, Clock::time_point now) {
    if (n > documents_) return;
    if (n != c.last + 1) return Fail();
    c.last = n;
    c.got[n] = now;
    if (have_[n].fetch_add(1) + 1 == clients_.size()) Notify();
  }
  void Answered(std::uint64_t n) {
    if (n <= documents_ && answered_[n].fetch_add(1) + 1 == clients_.size()) Notify();
  }
  void Fail() {
    failed_ = true;
    Notify();
  }
  void Notify() {
    std::lock_guard<std::mutex> lock(mutex_);
    changed_.notify_all();
  }

  std::vector<std::unique_ptr<net::io_context>> ios_;
  const std::uint64_t documents_;
  std::vector<std::unique_ptr<One>> clients_;
  std::unique_ptr<std::atomic<std::uint32_t>[]> have_;      // clients that have document n
  std::unique_ptr<std::atomic<std::uint32_t>[]> answered_;  // that know it was answered
  std::atomic<bool> failed_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::thread> threads_;
};

Figures Measure(std::size_t clientCount, std::uint64_t documents, unsigned clientThreads) {
  orvane_serve::Options o;
  o.answerTimeoutMs = 600000;
  o.maxClients = static_cast<std::uint32_t>(clientCount);
  o.enableAtClients = static_cast<std::uint32_t>(clientCount);
  serve_test::RunningService s{o};
  std::vector<Clock::time_point> events(documents + 2);
  ClientPool* pool = nullptr;
  // On the reader's thread, before the document is handed over. In virtual
  // time the next document would come while the last one's answer is still
  // being sent to every client, which no person scanning is quick enough
  // for: it waits for that here, before its time is taken.
  s.Get().SetOnDataEvent([&](std::uint64_t n) {
    if (n > documents) return;
    if (n > 1) pool->WaitForAnswered(n - 1);
    events[n] = Clock::now();
  });
  if (!s.Start()) std::exit(1);
  Figures f;
  std::vector<double> ms;
  {
    ClientPool clients(clientCount, documents, clientThreads);
    pool = &clients;
    if (!clients.Connect(s.Port())) std::exit(1);
    clients.Start();
    // Leaving at once, not tearing down: the reader's thread may be waiting on the clients.
    const auto failed = [clientCount] {
      std::printf("%8zu: a client missed a document or got one out of order\n", clientCount);
      std::exit(1);
    };
    for (std::uint64_t n = 1; n <= documents; ++n) {
      if (!clients.WaitForAll(n)) failed();
      clients.Answer(n);
    }
    // The reader's thread waits for this one too; then it waits no more.
    if (!clients.WaitForAnswered(documents)) failed();
    ms = clients.Delays(events);
  }
  std::sort(ms.begin(), ms.end());
  f.samples = ms.size();
  if (ms.empty()) return f;
  f.p50 = ms[ms.size() / 2];
  f.p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  f.max = ms.back();
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t documents = 1000;
  unsigned clientThreads = 4;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--documents") == 0) {
      documents = std::strtoull(argv[i + 1], nullptr, 10);
    } else if (std::strcmp(argv[i], "--client-threads") == 0) {
      clientThreads = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
    }
  }
  documents = std::max<std::uint64_t>(documents, 4);
  clientThreads = std::max(clientThreads, 1u);
  std::printf(
      "DataEvent to a client's receipt, loopback (ms); %u processors, %u service network "
      "threads, %u client threads\n",
      orvane_serve::UsableProcessors(), orvane_serve::NetworkThreads(), clientThreads);
  std::printf("%8s %10s %8s %8s %8s\n", "clients", "samples", "p50", "p99", "max");
  for (const std::size_t clients : {std::size_t{1}, std::size_t{100}}) {
    const Figures f = Measure(clients, clients == 1 ? documents : documents / 4, clientThreads);
    std::printf("%8zu %10zu %8.3f %8.3f %8.3f\n", clients, f.samples, f.p50, f.p99, f.max);
  }
  return 0;
}
