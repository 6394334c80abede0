// HttpSession's steps: reading the request header within its time, the
// places a request takes, and the answers (the page with its own script and
// style only, the status, the preflight) or the upgrade. Nothing here builds
// a WebSocket message.
#include "tools/orvane-serve/http_session.h"

#include <boost/asio/post.hpp>
#include <utility>

#include "tools/orvane-serve/listener_limits.h"
#include "tools/orvane-serve/network_hub.h"
#include "tools/orvane-serve/page.h"
#include "tools/orvane-serve/ws_session.h"

namespace orvane_serve {

HttpSession::HttpSession(tcp::socket&& socket, std::shared_ptr<NetworkSide::Impl> hub,
                         std::size_t lane)
    : stream_(std::move(socket)), hub_(std::move(hub)), lane_(lane) {}

HttpSession::~HttpSession() {
  if (unfinished_) hub_->Unfinished().Leave(ticket_);
  if (counted_) hub_->ReleaseRequestPlace();
}

void HttpSession::Start() {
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

void HttpSession::GiveWay() {
  if (unfinished_) stream_.close();
}

void HttpSession::OnRequest(beast::error_code ec) {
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
      std::make_shared<WsSession>(stream_.release_socket(), hub_, lane_)->Start(parser_->release());
      return;
  }
}

HttpSession::Response HttpSession::Plain(http::status status, std::string body) {
  Response r{status, 11};
  r.set(http::field::cache_control, "no-store");
  r.set("X-Content-Type-Options", "nosniff");
  r.keep_alive(false);
  r.body() = std::move(body);
  r.prepare_payload();
  return r;
}

HttpSession::Response HttpSession::Busy() {
  Response r = Plain(http::status::service_unavailable, "");
  r.set(http::field::retry_after, kRetryAfter);
  return r;
}

void HttpSession::AllowOrigin(Response* r, const Decision& d) {
  r->set(http::field::vary, "Origin");
  if (!d.allowOrigin.empty()) r->set(http::field::access_control_allow_origin, d.allowOrigin);
}

void HttpSession::Respond(Response&& r) {
  auto response = std::make_shared<Response>(std::move(r));
  http::async_write(
      stream_, *response,
      [self = shared_from_this(), response](beast::error_code, std::size_t) { self->Close(); });
}

void HttpSession::Close() {
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace orvane_serve
