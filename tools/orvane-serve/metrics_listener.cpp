#include "tools/orvane-serve/metrics_listener.h"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "tools/orvane-serve/idle_gate.h"
#include "tools/orvane-serve/listener_limits.h"
#include "tools/orvane-serve/log.h"

namespace orvane_serve {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

std::optional<net::ip::address> AddressOf(const std::string& text) {
  beast::error_code ec;
  const auto a = net::ip::make_address(text, ec);
  if (ec) return std::nullopt;
  return a;
}

// IPv6 bytes; IPv4 as ::ffff:a.b.c.d.
net::ip::address_v6::bytes_type Bytes(const net::ip::address& a) {
  if (a.is_v4()) return net::ip::make_address_v6(net::ip::v4_mapped, a.to_v4()).to_bytes();
  return a.to_v6().to_bytes();
}

}  // namespace

bool ParseListenAddress(const std::string& text, std::string* address, std::uint16_t* port) {
  std::string host, digits;
  if (!text.empty() && text[0] == '[') {
    const auto close = text.find("]:");
    if (close == std::string::npos) return false;
    host = text.substr(1, close - 1);
    digits = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    host = text.substr(0, colon);
    digits = text.substr(colon + 1);
    if (host.find(':') != std::string::npos) return false;  // IPv6 goes in brackets
  }
  if (digits.empty() || digits.size() > 5 ||
      digits.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const unsigned long p = std::stoul(digits);
  if (p > 65535) return false;
  const auto a = AddressOf(host);
  if (!a) return false;
  *address = a->to_string();
  *port = static_cast<std::uint16_t>(p);
  return true;
}

SourceAllowList SourceAllowList::Loopback() {
  SourceAllowList list;
  list.Add("127.0.0.0/8");
  list.Add("::1");
  return list;
}

bool SourceAllowList::Add(const std::string& entry) {
  const auto slash = entry.find('/');
  const auto a = AddressOf(entry.substr(0, slash));
  if (!a) return false;
  const unsigned width = a->is_v4() ? 32 : 128;
  unsigned prefix = width;
  if (slash != std::string::npos) {
    const std::string digits = entry.substr(slash + 1);
    if (digits.empty() || digits.size() > 3 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
      return false;
    prefix = static_cast<unsigned>(std::stoul(digits));
    if (prefix > width) return false;
  }
  Block b{};
  const auto bytes = Bytes(*a);
  std::memcpy(b.bytes, bytes.data(), sizeof b.bytes);
  b.prefix = prefix + (128 - width);
  blocks_.push_back(b);
  return true;
}

bool SourceAllowList::Allows(const std::string& address) const {
  const auto a = AddressOf(address);
  if (!a) return false;
  const auto bytes = Bytes(*a);
  return std::any_of(blocks_.begin(), blocks_.end(), [&](const Block& b) {
    const unsigned whole = b.prefix / 8, rest = b.prefix % 8;
    if (std::memcmp(b.bytes, bytes.data(), whole) != 0) return false;
    if (rest == 0) return true;
    const unsigned mask = (0xffu << (8 - rest)) & 0xffu;
    return (b.bytes[whole] & mask) == (bytes[whole] & mask);
  });
}

std::string MetricsLine(const std::string& program, const std::string& address,
                        std::uint16_t port) {
  const std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
  return program + ": metrics at http://" + host + ":" + std::to_string(port) + "/metrics\n";
}

class MetricsSession;

class MetricsListener::Impl : public std::enable_shared_from_this<MetricsListener::Impl> {
 public:
  Impl(const MetricsListenerConfig& config, Metrics& metrics)
      : config_(config),
        metrics_(metrics),
        acceptor_(io_),
        pause_(io_),
        unfinished_([this] { metrics_.Refused(Listener::kMetrics, Refusal::kIdle); },
                    kUnfinishedScrapes) {}

  bool Listen(std::string* error);
  std::uint16_t Port() const { return port_; }
  void Start() {
    Accept();
    thread_ = std::thread([self = shared_from_this()] { self->io_.run(); });
  }
  void Stop();

  Metrics& GetMetrics() { return metrics_; }
  const SourceAllowList& Allow() const { return config_.allow; }
  IdleGate& Unfinished() { return unfinished_; }
  // Requests under way; false (and not counted) when there are too many.
  bool TakeRequestPlace() {
    if (requests_ >= kMaxRequests) return false;
    ++requests_;
    return true;
  }
  void ReleaseRequestPlace() { --requests_; }
  void Closed(MetricsSession* session);

 private:
  void Accept();
  void Shutdown();
  void Admit(tcp::socket socket);

  const MetricsListenerConfig config_;
  Metrics& metrics_;
  net::io_context io_{1};
  tcp::acceptor acceptor_;
  net::steady_timer pause_;  // after a failed accept
  std::thread thread_;
  std::uint16_t port_ = 0;
  // The connections, for the stop; the io_context's thread only, as is
  // requests_.
  std::vector<std::shared_ptr<MetricsSession>> sessions_;
  std::uint32_t requests_ = 0;
  IdleGate unfinished_;  // connections whose request header has not come
  bool stopping_ = false;
};

// One connection: one request, one response, closed.
class MetricsSession : public std::enable_shared_from_this<MetricsSession> {
 public:
  MetricsSession(tcp::socket&& socket, std::shared_ptr<MetricsListener::Impl> listener)
      : stream_(std::move(socket)), listener_(std::move(listener)) {}
  ~MetricsSession() {
    if (unfinished_) listener_->Unfinished().Leave(ticket_);
    if (counted_) listener_->ReleaseRequestPlace();
  }

  // The IdleGate's until its request header has come, as on the documents'
  // listener.
  void Start() {
    beast::error_code ec;
    const auto remote = stream_.socket().remote_endpoint(ec);
    allowed_ = !ec && listener_->Allow().Allows(remote.address().to_string());
    unfinished_ = true;
    ticket_ = listener_->Unfinished().Enter([weak = weak_from_this()] {
      if (auto self = weak.lock())
        net::post(self->stream_.get_executor(), [self] { self->GiveWay(); });
    });
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(0);
    stream_.expires_after(kHeaderTimeout);
    http::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnRequest(ec); });
  }

  // Closed as the service stops.
  void Drop() {
    beast::error_code ignored;
    stream_.socket().close(ignored);
  }

 private:
  // Another connection needs its place, or the service stops.
  void GiveWay() {
    if (unfinished_) Drop();
  }

  void OnRequest(beast::error_code ec) {
    Metrics& metrics = listener_->GetMetrics();
    // Given way already, yet its header came first: it is served.
    if (unfinished_) listener_->Unfinished().Leave(ticket_);
    unfinished_ = false;
    // Its header never ended (one that gave way is counted by the IdleGate).
    if (ec == beast::error::timeout) metrics.Refused(Listener::kMetrics, Refusal::kIdle);
    if (ec == beast::error::timeout || ec == http::error::end_of_stream ||
        ec == net::error::operation_aborted || ec == net::error::bad_descriptor)
      return End();
    stream_.expires_after(kRequestTimeout);  // for the answer
    if (ec) return Respond(http::status::bad_request, "");
    counted_ = listener_->TakeRequestPlace();
    if (!counted_) {
      metrics.Refused(Listener::kMetrics, Refusal::kLimit);
      return Respond(http::status::service_unavailable, "");
    }
    if (!allowed_) {
      metrics.Refused(Listener::kMetrics, Refusal::kSource);
      return Respond(http::status::forbidden, "");
    }
    const auto& req = parser_->get();
    const std::string target(req.target());
    if (target.substr(0, target.find('?')) != "/metrics")
      return Respond(http::status::not_found, "");
    if (req.method() != http::verb::get) return Respond(http::status::method_not_allowed, "");
    Respond(http::status::ok, metrics.Exposition(), "text/plain; version=0.0.4; charset=utf-8");
  }

  void Respond(http::status status, std::string body, const char* type = nullptr) {
    auto r = std::make_shared<http::response<http::string_body>>(status, 11);
    r->set(http::field::cache_control, "no-store");
    r->set("X-Content-Type-Options", "nosniff");
    if (type) r->set(http::field::content_type, type);
    if (status == http::status::method_not_allowed) r->set(http::field::allow, "GET");
    if (status == http::status::service_unavailable) r->set(http::field::retry_after, kRetryAfter);
    r->keep_alive(false);
    r->body() = std::move(body);
    r->prepare_payload();
    http::async_write(stream_, *r, [self = shared_from_this(), r](beast::error_code, std::size_t) {
      beast::error_code ignored;
      self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      self->End();
    });
  }

  void End() {
    if (ended_) return;
    ended_ = true;
    // The close after the shutdown lets the response's last bytes go first.
    listener_->Closed(this);
  }

  beast::tcp_stream stream_;
  std::shared_ptr<MetricsListener::Impl> listener_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  IdleGate::Ticket ticket_ = 0;
  bool unfinished_ = false;  // in the IdleGate: its header has not come
  bool counted_ = false;     // holds one of the kMaxRequests places
  bool allowed_ = false;
  bool ended_ = false;
};

bool MetricsListener::Impl::Listen(std::string* error) {
  beast::error_code ec;
  const auto address = net::ip::make_address(config_.address, ec);
  if (ec) {
    *error = "not an IP address: " + config_.address;
    return false;
  }
  const tcp::endpoint endpoint(address, config_.port);
  acceptor_.open(endpoint.protocol(), ec);
#ifndef _WIN32
  // On Windows this would let another program bind the same port.
  if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
#endif
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    *error = "cannot listen for metrics on " + config_.address + " port " +
             std::to_string(config_.port) + ": " + ec.message();
    return false;
  }
  port_ = acceptor_.local_endpoint().port();
  return true;
}

void MetricsListener::Impl::Accept() {
  acceptor_.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
    if (self->stopping_) return;
    if (!ec) {
      self->Admit(std::move(socket));
      return self->Accept();
    }
    // Out of descriptors, most likely: as on the documents' listener, the
    // oldest unfinished connection makes room and the next accept waits a little.
    self->unfinished_.CloseOldest();
    self->pause_.expires_after(kAcceptPause);
    self->pause_.async_wait([self](beast::error_code e) {
      if (!e && !self->stopping_) self->Accept();
    });
  });
}

void MetricsListener::Impl::Admit(tcp::socket socket) {
  auto session = std::make_shared<MetricsSession>(std::move(socket), shared_from_this());
  sessions_.push_back(session);
  session->Start();
}

void MetricsListener::Impl::Closed(MetricsSession* session) {
  const auto it = std::find_if(sessions_.begin(), sessions_.end(),
                               [session](const auto& s) { return s.get() == session; });
  if (it != sessions_.end()) sessions_.erase(it);
}

void MetricsListener::Impl::Shutdown() {
  if (stopping_) return;
  stopping_ = true;
  beast::error_code ignored;
  acceptor_.close(ignored);
  pause_.cancel();
  unfinished_.CloseAll();
  for (const auto& s : sessions_) s->Drop();
  sessions_.clear();
}

void MetricsListener::Impl::Stop() {
  // Not serving (never started, or stopped already): nothing else runs here.
  if (!thread_.joinable()) return Shutdown();
  net::post(io_, [self = shared_from_this()] { self->Shutdown(); });
  thread_.join();
}

MetricsListener::MetricsListener(const MetricsListenerConfig& config, Metrics& metrics)
    : impl_(std::make_shared<Impl>(config, metrics)) {}
MetricsListener::~MetricsListener() { Stop(); }
bool MetricsListener::Listen(std::string* error) { return impl_->Listen(error); }
std::uint16_t MetricsListener::Port() const { return impl_->Port(); }
void MetricsListener::Start() { impl_->Start(); }
void MetricsListener::Stop() { impl_->Stop(); }

}  // namespace orvane_serve
