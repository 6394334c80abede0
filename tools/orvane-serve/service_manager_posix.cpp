/*
 * Refuses --service where systemd runs the service: it explains this on stderr and starts nothing.
 */
#include <cstdio>

#include "tools/orvane-serve/options.h"
#include "tools/orvane-serve/service_manager.h"

namespace orvane_serve {

// The options stay unparsed, so invalid ones get the same answer.
int RunUnderServiceManager(const std::vector<std::string>&, const std::string& program) {
  std::fprintf(stderr,
               "%s: --service is for Windows' service control manager; here systemd runs the "
               "service (orvane-serve.service)\n",
               program.c_str());
  return kExitUsage;
}

}  // namespace orvane_serve
