// orvane-serve under the system's service manager (--service): on Windows the
// service control manager, whose STOP and SHUTDOWN end it as Ctrl-C does.
#pragma once

#include <string>
#include <vector>

namespace orvane_serve {

// Runs the service for the service manager; `args` are the command line's
// options (besides --service), to which the start parameters are added. The
// process's exit code: not started by the service manager is a failure.
int RunUnderServiceManager(const std::vector<std::string>& args, const std::string& program);

}  // namespace orvane_serve
