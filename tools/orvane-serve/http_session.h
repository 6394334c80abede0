// One HTTP request (HttpSession): the page, the status, its preflight, or the
// upgrade that hands the connection to a WsSession. Which of them a request
// may reach is decided by http_rules.h; the hub only counts and logs.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "tools/orvane-serve/http_rules.h"
#include "tools/orvane-serve/idle_gate.h"
#include "tools/orvane-serve/network_names.h"
#include "tools/orvane-serve/network_side.h"

namespace orvane_serve {

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket&& socket, std::shared_ptr<NetworkSide::Impl> hub, std::size_t lane);
  ~HttpSession();

  // On the hub's strand, as it is accepted: the IdleGate's until its request
  // header has come, which it must within kHeaderTimeout.
  void Start();

  beast::tcp_stream::executor_type Executor() { return stream_.get_executor(); }

 private:
  using Request = http::request<http::empty_body>;
  using Response = http::response<http::string_body>;

  // On its lane: another connection needs its place, or the service stops.
  // One whose request has come is answered, or upgraded and then closed.
  void GiveWay();
  void OnRequest(beast::error_code ec);

  static Response Plain(http::status status, std::string body);
  // Full: the client may try again shortly, and is told so.
  static Response Busy();
  static void AllowOrigin(Response* r, const Decision& d);
  void Respond(Response&& r);
  void Close();

  beast::tcp_stream stream_;
  std::shared_ptr<NetworkSide::Impl> hub_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  const std::size_t lane_;
  IdleGate::Ticket ticket_ = 0;
  bool unfinished_ = false;  // in the IdleGate: its header has not come; on its lane
  bool counted_ = false;     // holds one of the kMaxRequests places
};

}  // namespace orvane_serve
