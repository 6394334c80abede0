// The hub's work: listening and accepting, the lanes' threads, the stop,
// clients joining and leaving, and the status, documents and answers handed
// to them. What a connection does once accepted is in http_session.cpp and
// ws_session.cpp.
#include "tools/orvane-serve/network_hub.h"

#include <algorithm>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdarg>
#include <thread>
#include <utility>

#include "tools/orvane-serve/http_session.h"
#include "tools/orvane-serve/listen_options.h"
#include "tools/orvane-serve/listener_limits.h"
#include "tools/orvane-serve/ws_session.h"

namespace orvane_serve {

namespace {

// What the kernel holds for a client that does not read, so that the
// per-client queue, not the socket, decides when it is dropped.
constexpr int kSendBufferBytes = 64 * 1024;
// How many answered documents the hub remembers, so that a late answer to
// one of them is told it lost rather than that the document is unknown.
constexpr std::size_t kAnsweredKept = 8;

}  // namespace

void NetworkSide::Impl::Log(const char* format, ...) {
  if (!config_.log) return;
  va_list args;
  va_start(args, format);
  LogQueue::Stderr().VPrintf(format, args);
  va_end(args);
}

bool NetworkSide::Impl::Listen(std::string* error) {
  beast::error_code ec;
  const auto address = net::ip::make_address(config_.listen, ec);
  if (ec) {
    *error = "not an IP address: " + config_.listen;
    return false;
  }
  ec = Bind(tcp::endpoint(address, config_.port));
  if (ec) {
    *error = "cannot listen on " + config_.listen + " port " + std::to_string(config_.port) + ": " +
             ec.message();
    return false;
  }
  if (!address.is_loopback())
    Log("orvane-serve: warning: listening on %s, not loopback: documents can be reached from "
        "the network\n",
        config_.listen.c_str());
  policy_.listenAddress = address.to_string();
  policy_.port = listeners_.front()->acceptor.local_endpoint().port();
  policy_.allowOrigins = config_.allowOrigins;
  policy_.requireOrigin = config_.requireOrigin;
  // A page that names localhost may reach ::1 first: another program there
  // would be handed its requests.
  if (address == net::ip::make_address_v4("127.0.0.1") && !ListenOnIpv6Loopback(error)) {
    listeners_.clear();
    return false;
  }
  return true;
}

beast::error_code NetworkSide::Impl::Bind(const tcp::endpoint& endpoint, bool v6Only) {
  auto l = std::make_unique<Listener>(hub_);
  beast::error_code ec;
  l->acceptor.open(endpoint.protocol(), ec);
  if (!ec) SetListenOptions(l->acceptor, ec);
  // Each system has its own default for `::` (Windows takes no IPv4 there).
  if (!ec && endpoint.protocol() == tcp::v6()) l->acceptor.set_option(net::ip::v6_only(v6Only), ec);
  if (!ec) l->acceptor.bind(endpoint, ec);
  if (!ec) l->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (!ec) listeners_.push_back(std::move(l));
  return ec;
}

// Where the system has IPv6: on ::1 too, at the same port. For any free
// port (0), one free on both is looked for.
bool NetworkSide::Impl::ListenOnIpv6Loopback(std::string* error) {
  const auto v6 = net::ip::address_v6::loopback();
  for (int attempt = 0;; ++attempt) {
    const beast::error_code ec = Bind(tcp::endpoint(v6, policy_.port), true);
    if (!ec) {
      policy_.listenAddress6 = v6.to_string();
      return true;
    }
    if (ec == net::error::address_family_not_supported ||
        ec == boost::system::errc::address_not_available)
      return true;  // no IPv6 here: nothing can listen on ::1
    if (config_.port != 0 || ec != net::error::address_in_use || attempt == 16) {
      *error = "cannot listen on ::1 port " + std::to_string(policy_.port) + ": " + ec.message() +
               " (the service listens on 127.0.0.1 and ::1, so that a page that names localhost "
               "reaches it, not another program)";
      return false;
    }
    // That port is free on 127.0.0.1 only: another one.
    listeners_.clear();
    if (const auto again = Bind(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), 0))) {
      *error = "cannot listen on 127.0.0.1: " + again.message();
      return false;
    }
    policy_.port = listeners_.front()->acceptor.local_endpoint().port();
  }
}

void NetworkSide::Impl::Run(bool signals) {
  if (signals) {
    signals_.add(SIGINT);
    signals_.add(SIGTERM);
#ifdef SIGHUP
    signals_.add(SIGHUP);
#endif
    signals_.async_wait([self = shared_from_this()](beast::error_code ec, int) {
      if (!ec) self->Shutdown();
    });
  }
  for (auto& l : listeners_) Accept(*l);
  std::vector<std::thread> pool;
  lanesRunning_ = lanes_.size() - 1;
  for (std::size_t i = 1; i < lanes_.size(); ++i)
    pool.emplace_back([self = shared_from_this(), lane = lanes_[i].io.get()] {
      lane->run();
      self->LaneEnded();
    });
  io_.run();
  for (std::thread& t : pool) t.join();
}

void NetworkSide::Impl::LaneEnded() {
  if (--lanesRunning_ == 0)
    net::post(io_, [self = shared_from_this()] { self->lanes_[0].busy.reset(); });
}

void NetworkSide::Impl::Accept(Listener& listener) {
  const std::size_t lane = nextLane_++ % lanes_.size();
  listener.acceptor.async_accept(
      lanes_[lane].io->get_executor(),
      [self = shared_from_this(), lane, &listener](beast::error_code ec, tcp::socket socket) {
        if (self->stopping_) return;
        if (ec) return self->AcceptFailed(listener, ec);
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        socket.set_option(net::socket_base::send_buffer_size(kSendBufferBytes), ignored);
        std::make_shared<HttpSession>(std::move(socket), self, lane)->Start();
        self->Accept(listener);
      });
}

// Out of descriptors, most likely: the connection stays queued in the
// kernel. The oldest unfinished connection makes room, and the next accept comes
// after a pause instead of at once (it would fail the same way, in a loop).
void NetworkSide::Impl::AcceptFailed(Listener& listener, const beast::error_code& ec) {
  if (ec == net::error::operation_aborted) return;
  LogLimited("cannot accept a connection: " + ec.message());
  unfinished_.CloseOldest();
  listener.pause.expires_after(kAcceptPause);
  listener.pause.async_wait([self = shared_from_this(), &listener](beast::error_code e) {
    if (!e && !self->stopping_) self->Accept(listener);
  });
}

void NetworkSide::Impl::Shutdown() {
  if (stopping_) return;
  stopping_ = true;
  beast::error_code ignored;
  for (auto& l : listeners_) {
    l->acceptor.close(ignored);
    l->pause.cancel();
  }
  signals_.cancel(ignored);
  for (const auto& c : clients_) net::post(c->Executor(), [c] { c->Shutdown(); });
  // A connection whose request has not come would hold the stop for its
  // header's time-out.
  unfinished_.CloseAll();
  // Each lane's thread ends once its connections are closed; the hub's
  // after the others (LaneEnded).
  for (std::size_t i = 1; i < lanes_.size(); ++i)
    net::post(*lanes_[i].io, [&lane = lanes_[i]] { lane.busy.reset(); });
  if (lanes_.size() == 1) lanes_[0].busy.reset();
  pending_.reset();
  inbox_.RequestStop();
  // The sessions finish their close frames (bounded by their timers); then
  // run() returns with nothing left to do.
}

void NetworkSide::Impl::SendTo(const std::shared_ptr<WsSession>& client, const Message& m,
                               bool joining) {
  net::post(client->Executor(), [client, m, joining] { client->Send(m, joining); });
}

void NetworkSide::Impl::Join(const std::shared_ptr<WsSession>& client) {
  if (stopping_) return net::post(client->Executor(), [client] { client->Shutdown(); });
  clients_.push_back(client);
  ChangeLane(client, true);
  clientCount_ = static_cast<std::uint32_t>(clients_.size());
  inbox_.SetClients(clientCount_);
  Log("orvane-serve: a client connected (%lu connected)\n", ClientsForLog());
  // Posted in this order to its strand, so the status comes first.
  SendTo(client, statusMessage_, true);
  if (pending_ && !pending_->answered) SendTo(client, pending_->message, true);
}

void NetworkSide::Impl::Leave(const std::shared_ptr<WsSession>& client) {
  const auto it = std::find(clients_.begin(), clients_.end(), client);
  if (it == clients_.end()) return;
  clients_.erase(it);
  ChangeLane(client, false);
  clientCount_ = static_cast<std::uint32_t>(clients_.size());
  inbox_.SetClients(clientCount_);
  Log("orvane-serve: a client left (%lu connected)\n", ClientsForLog());
}

void NetworkSide::Impl::ChangeLane(const std::shared_ptr<WsSession>& client, bool join) {
  auto changed = std::make_shared<Clients>(*laneClients_[client->LaneIndex()]);
  if (join) {
    changed->push_back(client);
  } else {
    changed->erase(std::remove(changed->begin(), changed->end(), client), changed->end());
  }
  laneClients_[client->LaneIndex()] = std::move(changed);
}

void NetworkSide::Impl::Broadcast(const Message& m, const std::shared_ptr<Handover>& handover) {
  std::size_t lanes = 0;
  for (const auto& clients : laneClients_) lanes += !clients->empty();
  if (handover) {
    handover->lanes = lanes;
    if (lanes == 0) inbox_.PostDelivered(handover->number, 0);
  }
  // One handler a lane; on it, each client's Send only queues the message,
  // or starts its write at once.
  for (std::size_t i = 0; i < lanes_.size(); ++i) {
    if (laneClients_[i]->empty()) continue;
    net::post(*lanes_[i].io, [self = shared_from_this(), clients = laneClients_[i], m, handover] {
      std::uint32_t took = 0;
      for (const auto& c : *clients) took += c->Send(m);
      if (!handover) return;
      handover->clients += took;
      if (--handover->lanes == 0) self->inbox_.PostDelivered(handover->number, handover->clients);
    });
  }
}

void NetworkSide::Impl::OnStatus(ReaderStatus status) {
  status_.reader = status;
  reader_ = status;
  statusMessage_ = std::make_shared<const std::string>(StatusMessage(status_, false));
  const bool away = status == ReaderStatus::kLost || status == ReaderStatus::kAbsent;
  if (away && !status_.reason.empty()) {
    Log("orvane-serve: the reader is %s: %s ('orvane-read --list' shows what is found)\n",
        StatusName(status), status_.reason.c_str());
  } else {
    Log("orvane-serve: the reader is %s\n", StatusName(status));
  }
  if (status == ReaderStatus::kLost || status == ReaderStatus::kAbsent) pending_.reset();
  Broadcast(statusMessage_);
}

void NetworkSide::Impl::OnDocument(std::uint64_t number, const Message& m, bool awaiting) {
  Log("orvane-serve: document %llu to %lu client%s\n", static_cast<unsigned long long>(number),
      ClientsForLog(), clients_.size() == 1 ? "" : "s");
  pending_.reset();
  if (awaiting) pending_ = Pending{number, m, false};
  auto handover = std::make_shared<Handover>();
  handover->number = number;
  Broadcast(m, handover);
}

void NetworkSide::Impl::OnAnswered(std::uint64_t number, const Message& m) {
  if (pending_ && pending_->number == number) pending_.reset();  // kept no longer
  answered_.push_back(number);
  if (answered_.size() > kAnsweredKept) answered_.pop_front();
  Broadcast(m);
}

void NetworkSide::Impl::OnClientText(const std::shared_ptr<WsSession>& client,
                                     const std::string& text) {
  const ClientMessage m = ParseClientMessage(text);
  const auto error = [&client](const std::string& code, const std::string& message,
                               std::uint64_t document = 0) {
    SendTo(client, std::make_shared<const std::string>(ErrorMessage(code, message, document)));
  };
  if (m.kind == ClientMessage::kInvalid) return error(m.error, m.message);
  if (!status_.answering)
    return error("not-answering", "the service answers documents itself", m.document);
  // A losing answer may come after the winner's was already answered.
  const bool current = pending_ && pending_->number == m.document;
  if (current ? pending_->answered : WasAnswered(m.document))
    return error("already-answered", "another answer came first", m.document);
  if (!current) return error("unknown-document", "no such document awaits an answer", m.document);
  pending_->answered = true;
  inbox_.PostAnswer(m.document, m.good);
}

}  // namespace orvane_serve
