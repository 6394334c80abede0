// One WebSocket client (WsSession): its queue of messages, written in order,
// its reads of the client's messages, which go to the hub, and its close.
// It decides nothing about documents or answers; the hub does.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <deque>
#include <memory>

#include "tools/orvane-serve/network_names.h"
#include "tools/orvane-serve/network_side.h"

namespace orvane_serve {

// One WebSocket client: a queue of messages that it reads in order, and its
// messages to the service.
class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(tcp::socket&& socket, std::shared_ptr<NetworkSide::Impl> hub, std::size_t lane);
  ~WsSession();

  beast::tcp_stream::executor_type Executor() { return ws_.get_executor(); }
  std::size_t LaneIndex() const { return lane_; }

  void Start(http::request<http::empty_body> request);

  // `joining`: the status and the pending document a client gets as it
  // joins, which do not count against its limit. False when the message will
  // never reach the client: it is leaving, or is dropped by this one.
  bool Send(const Message& m, bool joining = false);
  void Close(websocket::close_code code, const char* reason);
  void Shutdown();

 private:
  void Write();
  void Read();
  void OnRead(beast::error_code ec);
  void Leave();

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

}  // namespace orvane_serve
