// The socket options a listener takes before it binds, which differ by
// system: listen_options_posix.cpp and listen_options_windows.cpp.
#pragma once

#include "tools/orvane-serve/network_names.h"

namespace orvane_serve {

// A restart may listen on a port whose old connections linger. On Windows
// the option that allows it would instead let another program bind the same
// port and take the documents; there the port is held exclusively.
void SetListenOptions(tcp::acceptor& acceptor, beast::error_code& ec);

}  // namespace orvane_serve
