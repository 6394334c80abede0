// orvane-serve's delivery time: from the reader object's DataEvent to the
// moment a WebSocket client on loopback has read the document's message,
// with 1 and with 100 clients. The service runs in this process on the
// simulated reader in virtual time, so documents come as soon as the previous
// one was answered; the benchmark answers each document only once every
// client has it, so that no delivery waits behind the one before.
//   orvane_serve_bench [--documents N]   (default 1000 for 1 client, N/4 for 100)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/orvane-serve/service_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
  double p50 = 0, p99 = 0, max = 0;
  std::size_t samples = 0;
};

Figures Measure(std::size_t clientCount, std::uint64_t documents) {
  orvane_serve::Options o;
  o.answerTimeoutMs = 600000;
  o.maxClients = static_cast<std::uint32_t>(clientCount);
  o.enableAtClients = static_cast<std::uint32_t>(clientCount);
  serve_test::RunningService s{o};
  std::mutex mutex;
  std::map<std::uint64_t, Clock::time_point> events;
  s.Get().SetOnDataEvent([&](std::uint64_t n) {
    const auto now = Clock::now();
    std::lock_guard<std::mutex> lock(mutex);
    events[n] = now;
  });
  if (!s.Start()) std::exit(1);
  std::vector<std::unique_ptr<serve_test::Client>> clients;
  for (std::size_t i = 0; i < clientCount; ++i) {
    clients.push_back(std::make_unique<serve_test::Client>());
    if (!clients.back()->Connect(s.Port())) std::exit(1);
    clients.back()->StartReading();
  }
  const auto hasDocument = [](std::uint64_t n) {
    return [n](const std::vector<std::string>& m) {
      for (auto it = m.rbegin(); it != m.rend(); ++it)
        if (serve_test::IsType(*it, "document")) return serve_test::DocumentNumber(*it) >= n;
      return false;
    };
  };
  for (std::uint64_t n = 1; n <= documents; ++n) {
    for (auto& c : clients)
      if (!c->WaitUntil(hasDocument(n))) std::exit(1);
    clients[0]->SendText("{\"type\":\"answer\",\"document\":" + std::to_string(n) +
                         ",\"read\":\"good\"}");
  }
  std::vector<double> ms;
  for (auto& c : clients) {
    const auto messages = c->Messages();
    const auto times = c->Times();
    for (std::size_t i = 0; i < messages.size(); ++i) {
      if (!serve_test::IsType(messages[i], "document")) continue;
      const std::uint64_t n = serve_test::DocumentNumber(messages[i]);
      if (n > documents) continue;
      std::lock_guard<std::mutex> lock(mutex);
      ms.push_back(std::chrono::duration<double, std::milli>(times[i] - events[n]).count());
    }
  }
  std::sort(ms.begin(), ms.end());
  Figures f;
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
  if (argc == 3 && std::string(argv[1]) == "--documents")
    documents = std::strtoull(argv[2], nullptr, 10);
  if (documents < 4) documents = 4;
  std::printf("DataEvent to a client's receipt, loopback (ms)\n");
  std::printf("%8s %10s %8s %8s %8s\n", "clients", "samples", "p50", "p99", "max");
  for (const std::size_t clients : {std::size_t{1}, std::size_t{100}}) {
    const Figures f = Measure(clients, clients == 1 ? documents : documents / 4);
    std::printf("%8zu %10zu %8.3f %8.3f %8.3f\n", clients, f.samples, f.p50, f.p99, f.max);
  }
  return 0;
}
