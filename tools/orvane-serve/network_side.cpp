#include "tools/orvane-serve/network_side.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#ifdef _WIN32
#include <windows.h>  // after Asio, which wants winsock2.h first
#else
#include <sched.h>
#endif

#include "tools/orvane-serve/idle_gate.h"
#include "tools/orvane-serve/listener_limits.h"
#include "tools/orvane-serve/log.h"
#include "tools/orvane-serve/page.h"

namespace orvane_serve {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Message = std::shared_ptr<const std::string>;

namespace {

// How long a dropped client has to take its close frame before its
// connection is simply cut.
constexpr auto kCloseTimeout = std::chrono::seconds(2);
// Refusals logged in each window; the rest are counted.
constexpr std::uint32_t kRefusalsLogged = 20;
constexpr std::uint64_t kRefusalWindowMs = 60000;
// What the kernel holds for a client that does not read, so that the
// per-client queue, not the socket, decides when it is dropped.
constexpr int kSendBufferBytes = 64 * 1024;
// How many answered documents the hub remembers, so that a late answer to
// one of them is told it lost rather than that the document is unknown.
constexpr std::size_t kAnsweredKept = 8;

}  // namespace

class WsSession;
class HttpSession;

// The hub: the clients, the document they may answer, the status. Its state
// is touched only on its strand. The connections are dealt out to a few
// lanes, each an io_context with a thread of its own, so that a document is
// written to many clients at once while the hub hands a message over once a
// lane, not once a client; and a write's completion runs on the thread that
// wrote, without waking another (with one io_context on many threads, those
// wake-ups were most of the time a broadcast took). The first lane is also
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

// One WebSocket client: a queue of messages that it reads in order, and its
// messages to the service.
class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(tcp::socket&& socket, std::shared_ptr<NetworkSide::Impl> hub, std::size_t lane)
      : ws_(std::move(socket)),
        hub_(std::move(hub)),
        closeTimer_(ws_.get_executor()),
        lane_(lane) {}
  ~WsSession() { hub_->ReleaseClientPlace(); }

  beast::tcp_stream::executor_type Executor() { return ws_.get_executor(); }
  std::size_t LaneIndex() const { return lane_; }

  void Start(http::request<http::empty_body> request) {
    request_ = std::move(request);
    websocket::stream_base::timeout timeout =
        websocket::stream_base::timeout::suggested(beast::role_type::server);
    timeout.handshake_timeout = std::chrono::seconds(5);
    timeout.idle_timeout = std::chrono::seconds(60);  // pings a silent client, drops a dead one
    ws_.set_option(timeout);
    ws_.read_message_max(hub_->Config().maxMessageBytes);
    ws_.auto_fragment(false);
    ws_.async_accept(request_, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      self->joined_ = true;
      self->hub_->PostJoin(self);
      self->Read();
    });
  }

  // `joining`: the status and the pending document a client gets as it
  // joins, which do not count against its limit. False when the message will
  // never reach the client: it is leaving, or is dropped by this one.
  bool Send(const Message& m, bool joining = false) {
    if (closing_ || !joined_) return false;
    if (joining) ++joinBacklog_;
    // The message being written is not waiting (nor are the join's).
    if (!joining && queue_.size() - joinBacklog_ > hub_->Config().maxQueue) {
      // It does not read: the others must not wait for it, nor must its
      // backlog grow without bound.
      hub_->Log("orvane-serve: a client that does not read was dropped\n");
      Close(websocket::close_code::policy_error, "too slow: messages were not read");
      return false;
    }
    queue_.push_back(m);
    if (queue_.size() == 1) Write();
    return true;
  }

  void Close(websocket::close_code code, const char* reason) {
    if (closing_) return;
    closing_ = true;
    // What is not being written now will never be.
    if (!queue_.empty()) queue_.erase(queue_.begin() + 1, queue_.end());
    joinBacklog_ = std::min<std::size_t>(joinBacklog_, queue_.size());
    Leave();
    closeTimer_.expires_after(kCloseTimeout);
    closeTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) beast::get_lowest_layer(self->ws_).close();
    });
    ws_.async_close(websocket::close_reason(code, reason),
                    [self = shared_from_this()](beast::error_code) { self->closeTimer_.cancel(); });
  }

  void Shutdown() { Close(websocket::close_code::going_away, "the service stops"); }

 private:
  void Write() {
    ws_.text(true);
    ws_.async_write(net::buffer(*queue_.front()),
                    [self = shared_from_this()](beast::error_code ec, std::size_t) {
                      self->queue_.pop_front();
                      if (self->joinBacklog_ > 0) --self->joinBacklog_;
                      if (ec) return self->Leave();
                      if (!self->queue_.empty() && !self->closing_) self->Write();
                    });
  }

  void Read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->OnRead(ec);
    });
  }

  void OnRead(beast::error_code ec) {
    // Too large (1009) and invalid UTF-8 (1007) are closed by the WebSocket
    // layer with their codes; a close, a reset or a time-out ends here too.
    if (ec) return Leave();
    if (closing_) return;
    if (!ws_.got_text())
      return Close(websocket::close_code::unknown_data, "binary messages are not understood");
    const std::string text = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    hub_->PostClientText(shared_from_this(), text);
    Read();
  }

  void Leave() {
    if (!joined_) return;
    joined_ = false;
    hub_->PostLeave(shared_from_this());
  }

  websocket::stream<beast::tcp_stream> ws_;
  std::shared_ptr<NetworkSide::Impl> hub_;
  http::request<http::empty_body> request_;  // the upgrade, until it is answered
  net::steady_timer closeTimer_;
  beast::flat_buffer buffer_;
  std::deque<Message> queue_;    // its front is being written
  std::size_t joinBacklog_ = 0;  // of the queue's first messages, sent as it joined
  const std::size_t lane_;
  bool joined_ = false;
  bool closing_ = false;
};

// One HTTP request: the page, the status, or the upgrade to a client.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket&& socket, std::shared_ptr<NetworkSide::Impl> hub, std::size_t lane)
      : stream_(std::move(socket)), hub_(std::move(hub)), lane_(lane) {}
  ~HttpSession() {
    if (unfinished_) hub_->Unfinished().Leave(ticket_);
    if (counted_) hub_->ReleaseRequestPlace();
  }

  // On the hub's strand, as it is accepted: the IdleGate's until its request
  // header has come, which it must within kHeaderTimeout.
  void Start() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(0);
    unfinished_ = true;
    ticket_ = hub_->Unfinished().Enter([weak = weak_from_this()] {
      if (auto self = weak.lock()) net::post(self->Executor(), [self] { self->GiveWay(); });
    });
    stream_.expires_after(kHeaderTimeout);
    http::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnRequest(ec); });
  }

  beast::tcp_stream::executor_type Executor() { return stream_.get_executor(); }

 private:
  using Request = http::request<http::empty_body>;
  using Response = http::response<http::string_body>;

  // On its lane: another connection needs its place, or the service stops.
  // One whose request has come is answered, or upgraded and then closed.
  void GiveWay() {
    if (unfinished_) stream_.close();
  }

  void OnRequest(beast::error_code ec) {
    // Given way already, yet its header came first: it is served.
    if (unfinished_) hub_->Unfinished().Leave(ticket_);
    unfinished_ = false;
    // Its header never ended (one that gave way is counted by the IdleGate).
    if (ec == beast::error::timeout) hub_->Refused(Refusal::kIdle);
    if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
        ec == net::error::operation_aborted || ec == net::error::bad_descriptor)
      return Close();
    // The answer, from here on, has a time of its own.
    stream_.expires_after(kRequestTimeout);
    if (ec) return Respond(Plain(http::status::bad_request, ""));
    counted_ = hub_->TakeRequestPlace();
    if (!counted_) {
      hub_->LogRefusal("a request with 503: " + std::to_string(kMaxRequests) +
                       " requests are under way");
      hub_->Refused(Refusal::kLimit);
      return Respond(Busy());
    }
    const Request& req = parser_->get();
    RequestFacts facts;
    facts.method = std::string(req.method_string());
    facts.target = std::string(req.target());
    if (const auto h = req.find(http::field::host); h != req.end())
      facts.host = std::string(h->value());
    if (const auto o = req.find(http::field::origin); o != req.end())
      facts.origin = std::string(o->value());
    facts.upgrade = websocket::is_upgrade(req);
    beast::error_code ignored;
    const auto local = stream_.socket().local_endpoint(ignored);
    if (!ignored) facts.localAddress = local.address().to_string();
    // Two Host or Origin headers are refused: which one would count?
    if (req.count(http::field::host) > 1 || req.count(http::field::origin) > 1) facts.host.reset();
    const Decision d = Decide(hub_->Policy(), facts);
    switch (d.route) {
      case Route::kRefuse:
        if (d.status == 403) {
          hub_->LogRefusal(std::string(req.method_string()) + " " +
                           QuoteForLog(std::string(req.target()), 60) + ": " + d.why);
          hub_->Refused(facts.host && HostAllowed(hub_->Policy(), *facts.host, facts.localAddress)
                            ? Refusal::kOrigin
                            : Refusal::kHost);
        }
        return Respond(Plain(static_cast<http::status>(d.status), ""));
      case Route::kPage: {
        // Only the page's own script and style run: markup that ever got
        // into it could not bring its own.
        const std::string nonce = NewNonce();
        Response r = Plain(http::status::ok, PageHtml(nonce, hub_->Config().pageKeepSeconds));
        r.set(http::field::content_type, "text/html; charset=utf-8");
        r.set("Content-Security-Policy",
              "default-src 'none'; script-src 'nonce-" + nonce + "'; style-src 'nonce-" + nonce +
                  "'; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; "
                  "form-action 'none'");
        r.set("X-Frame-Options", "DENY");
        r.set("Referrer-Policy", "no-referrer");
        return Respond(std::move(r));
      }
      case Route::kStatus: {
        Response r = Plain(http::status::ok, hub_->StatusJson());
        r.set(http::field::content_type, "application/json");
        AllowOrigin(&r, d);
        return Respond(std::move(r));
      }
      case Route::kStatusPreflight: {
        Response r = Plain(http::status::no_content, "");
        AllowOrigin(&r, d);
        r.set(http::field::access_control_allow_methods, "GET");
        // Chromium asks before a public page reaches a loopback address.
        if (req.find("Access-Control-Request-Private-Network") != req.end())
          r.set("Access-Control-Allow-Private-Network", "true");
        return Respond(std::move(r));
      }
      case Route::kDocuments:
        if (!hub_->TakeClientPlace()) {
          hub_->LogRefusal("a client with 503: --max-clients " +
                           std::to_string(hub_->Config().maxClients) + " are connected");
          hub_->Refused(Refusal::kLimit);
          return Respond(Busy());
        }
        stream_.expires_never();  // the WebSocket has time-outs of its own
        // The session stays on this connection's lane.
        std::make_shared<WsSession>(stream_.release_socket(), hub_, lane_)
            ->Start(parser_->release());
        return;
    }
  }

  static Response Plain(http::status status, std::string body) {
    Response r{status, 11};
    r.set(http::field::cache_control, "no-store");
    r.set("X-Content-Type-Options", "nosniff");
    r.keep_alive(false);
    r.body() = std::move(body);
    r.prepare_payload();
    return r;
  }

  // Full: the client may try again shortly, and is told so.
  static Response Busy() {
    Response r = Plain(http::status::service_unavailable, "");
    r.set(http::field::retry_after, kRetryAfter);
    return r;
  }

  static void AllowOrigin(Response* r, const Decision& d) {
    r->set(http::field::vary, "Origin");
    if (!d.allowOrigin.empty()) r->set(http::field::access_control_allow_origin, d.allowOrigin);
  }

  void Respond(Response&& r) {
    auto response = std::make_shared<Response>(std::move(r));
    http::async_write(
        stream_, *response,
        [self = shared_from_this(), response](beast::error_code, std::size_t) { self->Close(); });
  }

  void Close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  beast::tcp_stream stream_;
  std::shared_ptr<NetworkSide::Impl> hub_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  const std::size_t lane_;
  IdleGate::Ticket ticket_ = 0;
  bool unfinished_ = false;  // in the IdleGate: its header has not come; on its lane
  bool counted_ = false;     // holds one of the kMaxRequests places
};

// A restart may listen on a port whose old connections linger. On Windows
// that option would instead let another program bind the same port and take
// the documents; there the port is held exclusively.
namespace {
void SetListenOptions(tcp::acceptor& acceptor, beast::error_code& ec) {
#ifdef _WIN32
  using ExclusiveAddressUse = net::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
  acceptor.set_option(ExclusiveAddressUse(true), ec);
#else
  acceptor.set_option(net::socket_base::reuse_address(true), ec);
#endif
}
}  // namespace

unsigned UsableProcessors() {
  // The processors this process may run on: under taskset or a container's
  // CPU set they are fewer than the machine has.
#ifdef _WIN32
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
    unsigned count = 0;
    for (; process != 0; process &= process - 1) ++count;
    return count;
  }
#else
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<unsigned>(CPU_COUNT(&set));
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

unsigned NetworkThreads() { return std::max(2u, std::min(8u, UsableProcessors() / 2)); }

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

NetworkSide::NetworkSide(const NetworkConfig& config, ReaderInbox& inbox)
    : impl_(std::make_shared<Impl>(config, inbox)) {}
NetworkSide::~NetworkSide() { impl_->Drain(); }
bool NetworkSide::Listen(std::string* error) { return impl_->Listen(error); }
std::uint16_t NetworkSide::Port() const { return impl_->Port(); }
bool NetworkSide::OnIpv6Loopback() const { return impl_->OnIpv6Loopback(); }
void NetworkSide::Run(bool signals) { impl_->Run(signals); }
void NetworkSide::Stop() { impl_->Stop(); }
void NetworkSide::Status(ReaderStatus status) { impl_->PostStatus(status); }
void NetworkSide::WhyAbsent(std::string reason) { impl_->PostWhyAbsent(std::move(reason)); }
void NetworkSide::Document(std::uint64_t number, std::string message, bool awaitingAnswer) {
  impl_->PostDocument(number, std::move(message), awaitingAnswer);
}
void NetworkSide::Answered(std::uint64_t number, std::string message) {
  impl_->PostAnswered(number, std::move(message));
}

}  // namespace orvane_serve
