// Many clients at once: each gets every document exactly once and in order,
// and one that stops reading is dropped without holding up the others.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "tests/orvane-serve/service_fixture.h"
#include "tools/orvane-serve/network_side.h"

namespace serve_test {
namespace {

constexpr std::size_t kClients = 100;
constexpr std::uint64_t kDocuments = 1000;

TEST(ServeLoad, HundredClientsThousandDocumentsAndOneThatStopsReading) {
  orvane_serve::Options o;
  // One client answers each document, which paces the simulated reader (in
  // virtual time it would scan as fast as the processor goes).
  o.answerTimeoutMs = 600000;
  o.maxClients = kClients + 1;
  o.maxQueue = 16;  // the one that stops reading is dropped after some 90 documents
  o.enableAtClients = kClients + 1;  // every client is there from the first document
  RunningService s{o};
  ASSERT_TRUE(s.Start());

  Client stalled;
  ASSERT_TRUE(stalled.Connect(s.Port(), Headers(), nullptr, 4096));  // and never reads
  std::vector<std::unique_ptr<Client>> clients;
  for (std::size_t i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<Client>());
    ASSERT_TRUE(clients.back()->Connect(s.Port()));
    clients.back()->StartReading();
  }
  Client& answerer = *clients[0];
  const auto has = [](std::uint64_t n) {
    return [n](const std::vector<std::string>& m) {
      for (auto it = m.rbegin(); it != m.rend(); ++it)
        if (IsType(*it, "document")) return DocumentNumber(*it) >= n;
      return false;
    };
  };
  // Answer each document as it comes, but never more than kLead documents
  // ahead of the slowest steady client: a reading thread that a loaded
  // machine (or a sanitizer) leaves unscheduled for a while would otherwise
  // fall behind by a queue's worth and be dropped like the one that stopped.
  constexpr std::uint64_t kLead = 4;
  for (std::uint64_t n = 1; n <= kDocuments; ++n) {
    ASSERT_TRUE(answerer.WaitUntil(has(n))) << "document " << n << " did not come";
    for (std::size_t i = 1; n > kLead && i < kClients; ++i) {
      ASSERT_TRUE(clients[i]->WaitUntil(has(n - kLead)))
          << "client " << i << " did not get document " << n - kLead;
    }
    answerer.SendText("{\"type\":\"answer\",\"document\":" + std::to_string(n) +
                      ",\"read\":\"good\"}");
  }
  for (std::size_t i = 0; i < kClients; ++i) {
    SCOPED_TRACE("client " + std::to_string(i));
    Client& c = *clients[i];
    EXPECT_FALSE(c.Ended()) << "dropped";
    ASSERT_TRUE(c.WaitUntil([](const std::vector<std::string>& m) {
      return std::any_of(m.rbegin(), m.rend(), [](const std::string& one) {
        return IsType(one, "answered") && DocumentNumber(one) == kDocuments;
      });
    }));
    std::uint64_t expected = 1;
    for (const auto& m : c.Messages()) {
      if (!IsType(m, "document") || DocumentNumber(m) > kDocuments) continue;
      ASSERT_EQ(DocumentNumber(m), expected);
      ++expected;
    }
    EXPECT_EQ(expected, kDocuments + 1);
    EXPECT_FALSE(c.Ended());
  }
  // The one that never read was dropped long before the end.
  stalled.StartReading();
  ASSERT_TRUE(stalled.WaitForEnd().has_value());
  std::size_t got = 0;
  for (const auto& m : stalled.Messages()) got += IsType(m, "document");
  EXPECT_LT(got, kDocuments);
}

// Under taskset or a container's CPU set the machine's processor count would
// start more network threads than the process can run.
TEST(ServeLoad, TheNetworkThreadsFollowTheProcessorsTheProcessMayUse) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  int first = 0;
  while (!CPU_ISSET(first, &saved)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const unsigned processors = orvane_serve::UsableProcessors();
  const unsigned threads = orvane_serve::NetworkThreads();
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(processors, 1u);
  EXPECT_EQ(threads, 2u);  // the floor
}

}  // namespace
}  // namespace serve_test
