#include "tools/orvane-serve/options.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>

#include "tools/orvane-serve/metrics_listener.h"

namespace orvane_serve {
namespace {

bool ParseNumber(const std::string& text, std::uint64_t max, std::uint64_t* value) {
  if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
  if (errno != 0 || v > max) return false;
  *value = v;
  return true;
}

// An origin as browsers send it: scheme://host[:port], nothing after.
bool PlausibleOrigin(const std::string& origin) {
  const auto scheme = origin.find("://");
  if (scheme == std::string::npos || scheme == 0) return false;
  const std::string rest = origin.substr(scheme + 3);
  return !rest.empty() && rest.find_first_of("/?# ") == std::string::npos;
}

}  // namespace

bool ParseOptions(const std::vector<std::string>& args, Options* options, std::string* error) {
  const struct {
    const char* name;
    bool Options::*flag;
  } flags[] = {
      {"--help", &Options::help},
      {"-h", &Options::help},
      {"--version", &Options::version},
      {"--simulate", &Options::simulate},
      {"--service", &Options::service},
      {"--verify", &Options::verify},
      {"--visible-light", &Options::visibleLight},
      {"--require-origin", &Options::requireOrigin},
      {"--virtual-time", &Options::virtualTime},
  };
  const struct {
    const char* name;
    std::uint64_t min, max;
    std::uint32_t Options::*u32;
  } numbers[] = {
      {"--answer-timeout", 0, 3600000, &Options::answerTimeoutMs},
      {"--max-clients", 1, 10000, &Options::maxClients},
      {"--max-message", 64, 1 << 20, &Options::maxMessageBytes},
      {"--max-queue", 1, 100000, &Options::maxQueue},
      {"--simulate-replug-after", 0, 3600000, &Options::replugAfterMs},
      {"--enable-at-clients", 1, 10000, &Options::enableAtClients},
      {"--simulate-stall-after", 1, 3600000, &Options::stallAfterMs},
  };
  // Hooks for the tests, which make sense only with the simulated reader.
  const std::vector<std::string> testHooks = {"--virtual-time", "--simulate-unplug-after",
                                              "--simulate-replug-after", "--enable-at-clients",
                                              "--simulate-stall-after"};
  bool testHook = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i], value;
    bool hasValue = false;
    if (const auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    if (std::find(testHooks.begin(), testHooks.end(), name) != testHooks.end()) testHook = true;
    bool known = false;
    for (const auto& f : flags) {
      if (name != f.name) continue;
      if (hasValue) {
        *error = name + " takes no value";
        return false;
      }
      options->*f.flag = true;
      known = true;
    }
    if (known) continue;
    const auto takeValue = [&]() {
      if (hasValue) return true;
      if (i + 1 >= args.size()) {
        *error = name + " needs a value";
        return false;
      }
      value = args[++i];
      return true;
    };
    for (const auto& n : numbers) {
      if (name != n.name) continue;
      known = true;
      std::uint64_t v = 0;
      if (!takeValue()) return false;
      if (!ParseNumber(value, n.max, &v) || v < n.min) {
        *error = name + " needs a whole number from " + std::to_string(n.min) + " to " +
                 std::to_string(n.max) + ", not '" + value + "'";
        return false;
      }
      options->*n.u32 = static_cast<std::uint32_t>(v);
    }
    if (known) continue;
    if (name == "--port") {
      std::uint64_t v = 0;
      if (!takeValue()) return false;
      if (!ParseNumber(value, 65535, &v)) {
        *error = "--port needs a port number (0 to 65535), not '" + value + "'";
        return false;
      }
      options->port = static_cast<std::uint16_t>(v);
    } else if (name == "--listen") {
      if (!takeValue()) return false;
      if (value.empty()) {
        *error = "--listen needs an address";
        return false;
      }
      options->listen = value;
    } else if (name == "--allow-origin") {
      if (!takeValue()) return false;
      if (!PlausibleOrigin(value)) {
        *error =
            "--allow-origin needs an origin such as https://desk.example.com, not '" + value + "'";
        return false;
      }
      options->allowOrigins.push_back(value);
    } else if (name == "--metrics-listen") {
      if (!takeValue()) return false;
      std::string address;
      std::uint16_t port = 0;
      if (!ParseListenAddress(value, &address, &port)) {
        *error =
            "--metrics-listen needs an IP address and a port such as 127.0.0.1:9464 or "
            "[::1]:9464, not '" +
            value + "'";
        return false;
      }
      options->metricsListen = value;
    } else if (name == "--metrics-allow") {
      if (!takeValue()) return false;
      if (!SourceAllowList().Add(value)) {
        *error =
            "--metrics-allow needs an IP address or a CIDR block such as 192.0.2.0/24, "
            "not '" +
            value + "'";
        return false;
      }
      options->metricsAllow.push_back(value);
    } else if (name == "--simulate-documents") {
      if (!takeValue()) return false;
      options->documentsFile = value;
      options->simulate = true;
    } else if (name == "--simulate-unplug-after") {
      if (!takeValue()) return false;
      if (!ParseNumber(value, std::numeric_limits<std::uint32_t>::max(), &options->unplugAfter) ||
          options->unplugAfter == 0) {
        *error = name + " needs a positive whole number, not '" + value + "'";
        return false;
      }
    } else {
      *error = "unknown option '" + args[i] + "'";
      return false;
    }
  }
  if (testHook && !options->simulate) {
    *error =
        "--virtual-time, --simulate-unplug-after, --simulate-replug-after, "
        "--enable-at-clients and --simulate-stall-after need --simulate";
    return false;
  }
  if (!options->metricsAllow.empty() && options->metricsListen.empty()) {
    *error = "--metrics-allow needs --metrics-listen";
    return false;
  }
  return true;
}

std::string UsageText(const std::string& program) {
  return "Usage: " + program +
         " [OPTION]...\n"
         "Owns the document reader and hands each scanned document to web pages over a\n"
         "WebSocket: ws://127.0.0.1:PORT/documents. http://127.0.0.1:PORT/ shows them.\n"
         "\n"
         "  --port N               the TCP port (default " +
         std::to_string(kDefaultPort) +
         ")\n"
         "  --listen ADDRESS       listen on ADDRESS instead of 127.0.0.1 (loopback)\n"
         "  --allow-origin ORIGIN  also accept pages of ORIGIN (repeatable), e.g.\n"
         "                         https://desk.example.com; by default only the service's\n"
         "                         own page\n"
         "  --require-origin       refuse requests without an Origin header\n"
         "  --answer-timeout MS    let clients answer each document within MS milliseconds\n"
         "                         (0, the default: the service answers at once)\n"
         "  --verify               answer by itself only a sound machine-readable zone as\n"
         "                         good, anything else as bad\n"
         "  --visible-light        scan with the visible-light lamp\n"
         "  --max-clients N        WebSocket clients at once (default 32)\n"
         "  --max-message BYTES    largest message a client may send (default 4096)\n"
         "  --max-queue N          messages waiting for one client before it is dropped\n"
         "                         (default 64)\n"
         "  --metrics-listen ADDRESS:PORT\n"
         "                         serve Prometheus metrics at http://ADDRESS:PORT/metrics\n"
         "                         (off by default)\n"
         "  --metrics-allow SOURCE the addresses or CIDR blocks that may scrape them\n"
         "                         (repeatable; default: loopback only)\n"
         "  --simulate             use a simulated reader\n"
         "  --simulate-documents FILE\n"
         "                         the simulated reader scans the documents of FILE\n"
         "  --service              (Windows) run as the service that the MSI installs,\n"
         "                         started by the service control manager\n"
         "  --help, --version\n"
         "\n"
         "For testing, with --simulate only:\n"
         "  --virtual-time         the simulated reader's own waits take no time\n"
         "  --simulate-unplug-after N\n"
         "                         unplug the simulated reader after document N\n"
         "  --simulate-replug-after MS\n"
         "                         and plug it in again MS milliseconds later\n"
         "  --enable-at-clients N  take the first document once N clients are connected\n"
         "  --simulate-stall-after MS\n"
         "                         the reader's thread stops turning MS milliseconds after\n"
         "                         it starts (the watchdog's test)\n";
}

}  // namespace orvane_serve
