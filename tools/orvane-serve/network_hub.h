// The hub of the network side (NetworkSide::Impl): the clients and their
// lanes, the listeners, the document clients may answer, the status, and the
// log lines of the network side. It holds no session's own logic: a
// WebSocket client is a WsSession (ws_session.h), a request an HttpSession
// (http_session.h). Behaviour: tests/orvane-serve/service_test.cpp.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "tools/orvane-serve/idle_gate.h"
#include "tools/orvane-serve/log.h"
#include "tools/orvane-serve/network_names.h"
#include "tools/orvane-serve/network_side.h"

namespace orvane_serve {

class WsSession;
class HttpSession;

// The hub: the clients, the document they may answer, the status. Its state
// is touched only on its strand. The connections are dealt out to a few
// lanes, each an io_context with a thread of its own, so that a document is
// written to many clients at once while the hub hands a message over once a
// lane, not once a client; and a write's completion runs on the thread that
// wrote, without waking another (bench/RESULTS.md). The first lane is also
// the hub's, the acceptor's and the signals'.
class NetworkSide::Impl : public std::enable_shared_from_this<NetworkSide::Impl> {
 public:
  Impl(const NetworkConfig& config, ReaderInbox& inbox)
      : config_(config),
        inbox_(inbox),
        io_(MakeLanes(lanes_)),
        hub_(net::make_strand(io_)),
        signals_(hub_),
        unfinished_([this] { Refused(Refusal::kIdle); }, config.unfinishedPlaces) {
    laneClients_.resize(lanes_.size(), std::make_shared<const Clients>());
    status_ = config.status;
    statusMessage_ = std::make_shared<const std::string>(StatusMessage(status_, false));
    reader_ = status_.reader;
  }

  bool Listen(std::string* error);
  void Run(bool signals);
  // What was posted after run() returned (the reader's last status, the
  // sessions' last handlers), run now, so nothing is left holding this.
  void Drain() {
    for (auto& lane : lanes_) {
      lane.busy.reset();
      lane.io->restart();
      lane.io->run();
    }
  }
  void Stop() {
    net::post(hub_, [self = shared_from_this()] { self->Shutdown(); });
  }

  // From the reader: moved onto this thread.
  void PostWhyAbsent(std::string reason) {
    net::post(hub_, [self = shared_from_this(), reason = std::move(reason)] {
      self->status_.reason = reason;
      std::lock_guard<std::mutex> lock(self->reasonMutex_);
      self->reason_ = reason;
    });
  }
  void PostStatus(ReaderStatus status) {
    net::post(hub_, [self = shared_from_this(), status] { self->OnStatus(status); });
  }
  void PostDocument(std::uint64_t number, std::string message, bool awaiting) {
    auto m = std::make_shared<const std::string>(std::move(message));
    net::post(hub_, [self = shared_from_this(), number, m, awaiting] {
      self->OnDocument(number, m, awaiting);
    });
  }
  void PostAnswered(std::uint64_t number, std::string message) {
    auto m = std::make_shared<const std::string>(std::move(message));
    net::post(hub_, [self = shared_from_this(), number, m] { self->OnAnswered(number, m); });
  }

  // For the sessions, from their strands: moved onto the hub's.
  void PostJoin(std::shared_ptr<WsSession> client) {
    net::post(hub_, [self = shared_from_this(), client] { self->Join(client); });
  }
  void PostLeave(std::shared_ptr<WsSession> client) {
    net::post(hub_, [self = shared_from_this(), client] { self->Leave(client); });
  }
  void PostClientText(std::shared_ptr<WsSession> client, std::string text) {
    net::post(hub_, [self = shared_from_this(), client, text = std::move(text)] {
      self->OnClientText(client, text);
    });
  }
  // Requests under way; false (and not counted) when there are too many.
  bool TakeRequestPlace() {
    if (++requests_ <= kMaxRequests) return true;
    --requests_;
    return false;
  }
  void ReleaseRequestPlace() { --requests_; }
  IdleGate& Unfinished() { return unfinished_; }
  // Takes a place for a client that is about to upgrade, if there is one.
  bool TakeClientPlace() {
    if (++places_ <= config_.maxClients) return true;
    --places_;
    return false;
  }
  void ReleaseClientPlace() { --places_; }
  const NetworkConfig& Config() const { return config_; }
  void Refused(Refusal why) {
    if (config_.metrics) config_.metrics->Refused(orvane_serve::Listener::kDocuments, why);
  }
  const AccessPolicy& Policy() const { return policy_; }
  std::string StatusJson() const {
    StatusInfo s = config_.status;
    s.reader = reader_.load();
    s.clients = clientCount_.load();
    std::lock_guard<std::mutex> lock(reasonMutex_);
    s.reason = reason_;
    return StatusMessage(s);
  }
  void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // A refused request, at most a few lines a minute: a page can send many.
  void LogRefusal(const std::string& what) { LogLimited("refused " + what); }
  // A line of a kind that can come many times a second (refusals, failed
  // accepts): those past the limit are counted, and the count said later.
  void LogLimited(const std::string& line) {
    std::uint64_t dropped = 0;
    bool allowed = false;
    {
      std::lock_guard<std::mutex> lock(refusalsMutex_);
      const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now().time_since_epoch());
      allowed = refusals_.Allow(static_cast<std::uint64_t>(now.count()), &dropped);
    }
    if (dropped)
      Log("orvane-serve: %llu more refused requests or failed accepts were not logged\n",
          static_cast<unsigned long long>(dropped));
    if (allowed) Log("orvane-serve: %s\n", line.c_str());
  }
  // Windows' C library knows no %zu.
  unsigned long ClientsForLog() const { return static_cast<unsigned long>(clients_.size()); }
  std::uint16_t Port() const { return policy_.port; }
  bool OnIpv6Loopback() const { return !policy_.listenAddress6.empty(); }

 private:
  struct Listener {
    explicit Listener(net::strand<net::io_context::executor_type>& hub)
        : acceptor(hub), pause(hub) {}
    tcp::acceptor acceptor;
    net::steady_timer pause;  // after a failed accept
  };
  // `v6Only`: an IPv6 listener that takes no IPv4 (`::` takes both).
  beast::error_code Bind(const tcp::endpoint& endpoint, bool v6Only = false);
  bool ListenOnIpv6Loopback(std::string* error);
  void Accept(Listener& listener);
  void AcceptFailed(Listener& listener, const beast::error_code& ec);
  void Shutdown();
  void Join(const std::shared_ptr<WsSession>& client);
  void Leave(const std::shared_ptr<WsSession>& client);
  void OnClientText(const std::shared_ptr<WsSession>& client, const std::string& text);
  static void SendTo(const std::shared_ptr<WsSession>& client, const Message& m,
                     bool joining = false);
  // A document's hand-over to the lanes: the last lane to take it tells the
  // reader, which scans the next one only then, so that no lane falls behind.
  struct Handover {
    std::uint64_t number = 0;
    std::atomic<std::uint32_t> clients{0};  // whose queue took it, added up by the lanes
    std::atomic<std::size_t> lanes{0};
  };
  void Broadcast(const Message& m, const std::shared_ptr<Handover>& handover = nullptr);
  void OnStatus(ReaderStatus status);
  void OnDocument(std::uint64_t number, const Message& m, bool awaiting);
  void OnAnswered(std::uint64_t number, const Message& m);

  struct Lane {
    std::unique_ptr<net::io_context> io;
    // Keeps its thread running while it has no connection, until Shutdown;
    // the hub's, until the other lanes have ended, since their sessions'
    // last messages (a join, a leave) are handled on the hub.
    std::optional<net::executor_work_guard<net::io_context::executor_type>> busy;
  };
  static net::io_context& MakeLanes(std::vector<Lane>& lanes) {
    for (unsigned i = 0; i < NetworkThreads(); ++i) {
      lanes.push_back(Lane{std::make_unique<net::io_context>(1), std::nullopt});
      lanes.back().busy.emplace(lanes.back().io->get_executor());
    }
    return *lanes.front().io;
  }
  void LaneEnded();
  bool WasAnswered(std::uint64_t number) const {
    return std::find(answered_.begin(), answered_.end(), number) != answered_.end();
  }
  using Clients = std::vector<std::shared_ptr<WsSession>>;
  void ChangeLane(const std::shared_ptr<WsSession>& client, bool join);

  struct Pending {
    std::uint64_t number = 0;
    Message message;
    bool answered = false;  // a client's answer went to the reader
  };

  // Refusals logged in each window; the rest are counted.
  static constexpr std::uint32_t kRefusalsLogged = 20;
  static constexpr std::uint64_t kRefusalWindowMs = 60000;

  const NetworkConfig config_;
  ReaderInbox& inbox_;
  std::vector<Lane> lanes_;  // constructed before io_, which is the first one's
  net::io_context& io_;
  net::strand<net::io_context::executor_type> hub_;
  // 127.0.0.1 and ::1 on loopback, else the one address.
  std::vector<std::unique_ptr<Listener>> listeners_;
  net::signal_set signals_;
  AccessPolicy policy_;
  StatusInfo status_;
  Message statusMessage_;
  Clients clients_;
  // Each lane's clients, replaced (not changed) when one joins or leaves, so
  // that a message posted to a lane takes the list along without a copy.
  std::vector<std::shared_ptr<const Clients>> laneClients_;
  std::size_t nextLane_ = 0;  // on the hub's strand, where Accept runs
  std::atomic<ReaderStatus> reader_;
  std::atomic<std::uint32_t> clientCount_{0};
  std::atomic<std::uint32_t> places_{0};  // clients and upgrades under way
  std::atomic<std::uint32_t> requests_{0};
  IdleGate unfinished_;  // connections whose request header has not come
  mutable std::mutex reasonMutex_;
  std::string reason_;  // status_.reason, for StatusJson on any lane
  std::mutex refusalsMutex_;
  LogRate refusals_{kRefusalsLogged, kRefusalWindowMs};
  std::optional<Pending> pending_;            // the document clients may still answer
  std::deque<std::uint64_t> answered_;        // the last few answered documents
  std::atomic<std::size_t> lanesRunning_{0};  // besides the hub's
  bool stopping_ = false;
};

}  // namespace orvane_serve
