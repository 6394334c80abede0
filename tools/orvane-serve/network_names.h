// The short names the network side's files use for Boost.Asio and
// Boost.Beast, and the shared message every client's queue holds. Internal to
// tools/orvane-serve; declares nothing of its own beyond these names.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <memory>
#include <string>

namespace orvane_serve {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
// One message, written to many clients without a copy.
using Message = std::shared_ptr<const std::string>;

}  // namespace orvane_serve
