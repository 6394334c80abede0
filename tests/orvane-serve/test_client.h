// A WebSocket client of the service for the tests, on Boost.Beast: it
// connects with the headers a test chooses, then reads on a thread of its own
// into a list that the test waits on. Every wait is bounded, so a fault fails
// a test instead of hanging it.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace serve_test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

constexpr auto kGuard = std::chrono::seconds(20);  // only ever reached by a fault

struct Headers {
  std::optional<std::string> host;    // default: 127.0.0.1:PORT
  std::optional<std::string> origin;  // default: none
};

inline std::string DefaultHost(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// A plain HTTP request; returns the response (status 0 when none came).
inline http::response<http::string_body> HttpGet(std::uint16_t port, const std::string& target,
                                                 const Headers& headers = Headers(),
                                                 http::verb method = http::verb::get) {
  net::io_context io;
  beast::tcp_stream stream(io);
  http::response<http::string_body> res;
  res.result(0u);  // a response is 200 until one is read
  beast::error_code ec;
  stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return res;
  http::request<http::empty_body> req{method, target, 11};
  // An empty host leaves the header out.
  if (headers.host.value_or("x") != "")
    req.set(http::field::host, headers.host.value_or(DefaultHost(port)));
  if (headers.origin) req.set(http::field::origin, *headers.origin);
  http::write(stream, req, ec);
  beast::flat_buffer buffer;
  if (!ec) http::read(stream, buffer, res, ec);
  return res;
}

class Client {
 public:
  Client() : ws_(io_) {}
  ~Client() { Close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The handshake; false with the refusal's HTTP status in `status`. A small
  // receive buffer makes a client that does not read fill up quickly.
  bool Connect(std::uint16_t port, const Headers& headers = Headers(), int* status = nullptr,
               int receiveBuffer = 0) {
    beast::error_code ec;
    auto& socket = beast::get_lowest_layer(ws_).socket();
    socket.open(tcp::v4(), ec);
    if (receiveBuffer) socket.set_option(net::socket_base::receive_buffer_size(receiveBuffer), ec);
    socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return false;
    socket.set_option(tcp::no_delay(true), ec);
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      if (headers.origin) req.set(http::field::origin, *headers.origin);
    }));
    ws_.read_message_max(1 << 20);
    websocket::response_type res;
    ws_.handshake(res, headers.host.value_or(DefaultHost(port)), "/documents", ec);
    // A refused handshake leaves `res` empty: ask again in plain HTTP.
    if (status) *status = ec ? UpgradeStatus(port, headers) : 101;
    return !ec;
  }

  // The status of the answer to an upgrade request with these headers.
  static int UpgradeStatus(std::uint16_t port, const Headers& headers) {
    net::io_context io;
    beast::tcp_stream stream(io);
    beast::error_code ec;
    stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
    http::request<http::empty_body> req{http::verb::get, "/documents", 11};
    req.set(http::field::host, headers.host.value_or(DefaultHost(port)));
    if (headers.origin) req.set(http::field::origin, *headers.origin);
    req.set(http::field::connection, "Upgrade");
    req.set(http::field::upgrade, "websocket");
    req.set(http::field::sec_websocket_version, "13");
    req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    if (!ec) http::write(stream, req, ec);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    if (!ec) http::read(stream, buffer, res, ec);
    return ec ? 0 : static_cast<int>(res.result_int());
  }

  // Starts reading on the client's thread.
  void StartReading() {
    if (thread_.joinable()) return;
    Read();
    thread_ = std::thread([this] { io_.run(); });
  }

  void SendText(const std::string& text) { Send(text, true); }
  void SendBinary(const std::string& bytes) { Send(bytes, false); }

  // Waits until `done` holds for the messages so far (or the connection
  // ended); returns whether it holds.
  bool WaitUntil(const std::function<bool(const std::vector<std::string>&)>& done) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kGuard, [&] { return done(messages_) || ended_; }) &&
           done(messages_);
  }
  bool WaitForCount(std::size_t n) {
    return WaitUntil([n](const std::vector<std::string>& m) { return m.size() >= n; });
  }
  // Waits until the connection ends; its close code (0 for none).
  std::optional<int> WaitForEnd() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, kGuard, [&] { return ended_; })) return std::nullopt;
    return closeCode_;
  }
  std::vector<std::string> Messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  // When each message was read, for the benchmark.
  std::vector<std::chrono::steady_clock::time_point> Times() {
    std::lock_guard<std::mutex> lock(mutex_);
    return times_;
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_.size();
  }
  bool Ended() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ended_;
  }

  void Close() {
    if (thread_.joinable()) {
      net::post(io_, [this] {
        beast::error_code ec;
        beast::get_lowest_layer(ws_).socket().close(ec);
      });
      thread_.join();
    } else {
      beast::error_code ec;
      beast::get_lowest_layer(ws_).socket().close(ec);
    }
  }

 private:
  void Send(const std::string& data, bool text) {
    auto copy = std::make_shared<std::string>(data);
    const auto write = [this, copy, text] {
      beast::error_code ec;
      ws_.text(text);
      ws_.write(net::buffer(*copy), ec);  // the only writer, on the client's thread
    };
    if (thread_.joinable()) {
      net::post(io_, write);
    } else {
      write();
    }
  }

  void Read() {
    ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (ec) {
        ended_ = true;
        closeCode_ = ws_.reason().code;
        changed_.notify_all();
        return;
      }
      times_.push_back(std::chrono::steady_clock::now());
      messages_.push_back(beast::buffers_to_string(buffer_.data()));
      buffer_.consume(buffer_.size());
      changed_.notify_all();
      Read();
    });
  }

  net::io_context io_;
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> messages_;
  std::vector<std::chrono::steady_clock::time_point> times_;
  bool ended_ = false;
  int closeCode_ = 0;
};

}  // namespace serve_test
