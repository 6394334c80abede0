// Evaluates a JavaScript expression in the page of a running headless
// Chromium through its DevTools protocol, again and again until it gives a
// non-empty string, and prints that string (exit 0), or gives up after the
// time-out (exit 1). For the browser test, which reads the service's page as
// it changes.
//   devtools_eval DEVTOOLS_PORT EXPRESSION TIMEOUT_SECONDS
// With --screenshot=FILE for the expression, it writes the page as it looks
// now to FILE (PNG) instead.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// The string after `"key":"` in a JSON text, escapes as they are.
std::string StringField(const std::string& json, const std::string& key) {
  const std::string start = "\"" + key + "\":\"";
  const auto at = json.find(start);
  if (at == std::string::npos) return "";
  std::string out;
  for (std::size_t i = at + start.size(); i < json.size(); ++i) {
    if (json[i] == '\\' && i + 1 < json.size()) {
      out += json[++i] == 'n' ? '\n' : json[i];
    } else if (json[i] == '"') {
      break;
    } else {
      out += json[i];
    }
  }
  return out;
}

// The path of the page's DevTools WebSocket, or empty.
std::string PagePath(net::io_context& io, const std::string& port) {
  beast::tcp_stream stream(io);
  beast::error_code ec;
  stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"),
                               static_cast<unsigned short>(std::stoi(port))),
                 ec);
  if (ec) return "";
  http::request<http::empty_body> req{http::verb::get, "/json/list", 11};
  req.set(http::field::host, "127.0.0.1:" + port);
  http::write(stream, req, ec);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  if (!ec) http::read(stream, buffer, res, ec);
  if (ec) return "";
  const std::string& body = res.body();
  const auto page = body.find("\"type\": \"page\"");
  if (page == std::string::npos) return "";
  // Chromium writes "key": "value" with a space; make it compact first.
  std::string compact;
  for (std::size_t i = 0; i < body.size(); ++i)
    if (!(body[i] == ' ' && i > 0 && body[i - 1] == ':')) compact += body[i];
  const std::string url = StringField(compact, "webSocketDebuggerUrl");
  const auto path = url.find("/devtools/");
  return path == std::string::npos ? "" : url.substr(path);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: devtools_eval DEVTOOLS_PORT EXPRESSION TIMEOUT_SECONDS\n");
    return 2;
  }
  const std::string port = argv[1];
  const std::string shot = "--screenshot=";
  const std::string expression = argv[2];
  const bool screenshot = expression.rfind(shot, 0) == 0;
  const std::string request =
      screenshot ? "{\"id\":1,\"method\":\"Page.captureScreenshot\",\"params\":{}}"
                 : "{\"id\":1,\"method\":\"Runtime.evaluate\",\"params\":{\"expression\":" +
                       JsonString(expression) + ",\"returnByValue\":true}}";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::stoi(argv[3]));
  net::io_context io;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string path = PagePath(io, port);
    if (!path.empty()) {
      websocket::stream<tcp::socket> ws(io);
      beast::error_code ec;
      ws.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"),
                                            static_cast<unsigned short>(std::stoi(port))),
                              ec);
      if (!ec) ws.handshake("127.0.0.1:" + port, path, ec);
      while (!ec && std::chrono::steady_clock::now() < deadline) {
        ws.write(net::buffer(request), ec);
        beast::flat_buffer buffer;
        std::string reply;
        // Events may come first; the answer carries the request's id.
        while (!ec && reply.find("\"id\":1,") == std::string::npos) {
          buffer.clear();
          ws.read(buffer, ec);
          reply = beast::buffers_to_string(buffer.data());
        }
        if (screenshot) {
          const std::string data = StringField(reply, "data");
          std::string png(beast::detail::base64::decoded_size(data.size()), '\0');
          png.resize(beast::detail::base64::decode(&png[0], data.data(), data.size()).first);
          std::FILE* f = std::fopen(expression.substr(shot.size()).c_str(), "wb");
          if (data.empty() || !f || std::fwrite(png.data(), 1, png.size(), f) != png.size()) {
            std::fprintf(stderr, "devtools_eval: no screenshot written\n");
            if (f) std::fclose(f);
            return 1;
          }
          std::fclose(f);
          return 0;
        }
        const std::string value = StringField(reply, "value");
        if (!value.empty()) {
          std::printf("%s\n", value.c_str());
          return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::fprintf(stderr, "devtools_eval: no value within the time-out\n");
  return 1;
}
