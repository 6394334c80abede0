// A listener's options where the system is POSIX: the port is reused at once.
#include "tools/orvane-serve/listen_options.h"

namespace orvane_serve {

void SetListenOptions(tcp::acceptor& acceptor, beast::error_code& ec) {
  acceptor.set_option(net::socket_base::reuse_address(true), ec);
}

}  // namespace orvane_serve
