// A listener's options on Windows: the port is held exclusively.
#include "tools/orvane-serve/listen_options.h"

namespace orvane_serve {

void SetListenOptions(tcp::acceptor& acceptor, beast::error_code& ec) {
  using ExclusiveAddressUse = net::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
  acceptor.set_option(ExclusiveAddressUse(true), ec);
}

}  // namespace orvane_serve
