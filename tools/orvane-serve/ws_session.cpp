// WsSession's steps: the WebSocket handshake and its time-outs, the queue a
// slow client is dropped by, the writes, the reads and the close. Nothing
// here parses a client's message; the hub does.
#include "tools/orvane-serve/ws_session.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "tools/orvane-serve/network_hub.h"

namespace orvane_serve {

namespace {

// How long a dropped client has to take its close frame before its
// connection is simply cut.
constexpr auto kCloseTimeout = std::chrono::seconds(2);

}  // namespace

WsSession::WsSession(tcp::socket&& socket, std::shared_ptr<NetworkSide::Impl> hub, std::size_t lane)
    : ws_(std::move(socket)), hub_(std::move(hub)), closeTimer_(ws_.get_executor()), lane_(lane) {}

WsSession::~WsSession() { hub_->ReleaseClientPlace(); }

void WsSession::Start(http::request<http::empty_body> request) {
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

bool WsSession::Send(const Message& m, bool joining) {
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

void WsSession::Close(websocket::close_code code, const char* reason) {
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

void WsSession::Shutdown() { Close(websocket::close_code::going_away, "the service stops"); }

void WsSession::Write() {
  ws_.text(true);
  ws_.async_write(net::buffer(*queue_.front()),
                  [self = shared_from_this()](beast::error_code ec, std::size_t) {
                    self->queue_.pop_front();
                    if (self->joinBacklog_ > 0) --self->joinBacklog_;
                    if (ec) return self->Leave();
                    if (!self->queue_.empty() && !self->closing_) self->Write();
                  });
}

void WsSession::Read() {
  ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    self->OnRead(ec);
  });
}

void WsSession::OnRead(beast::error_code ec) {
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

void WsSession::Leave() {
  if (!joined_) return;
  joined_ = false;
  hub_->PostLeave(shared_from_this());
}

}  // namespace orvane_serve
