#include "tools/orvane-serve/options.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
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

bool IsOneOf(char c, const char* set) { return c != '\0' && std::strchr(set, c) != nullptr; }
bool Alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// Why `origin` is not one a browser sends (scheme://host[:port], the port
// only when not the scheme's default, written as a plain number); empty when
// it is. A page's own Origin is compared with these as written, so one that
// no browser sends would never match, and the page meant would be refused.
std::string OriginProblem(const std::string& origin) {
  const std::string example = "an origin such as https://desk.example.com";
  const auto sep = origin.find("://");
  if (sep == std::string::npos || sep == 0) return "needs " + example;
  const std::string scheme = origin.substr(0, sep);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0])) ||
      !std::all_of(scheme.begin(), scheme.end(),
                   [](char c) { return Alnum(c) || IsOneOf(c, "+.-"); }))
    return "needs " + example + ": '" + scheme + "' is not a scheme";
  std::string rest = origin.substr(sep + 3);
  if (rest.find('@') != std::string::npos)
    return "needs " + example + ": an origin has no user name or password";
  if (rest.find_first_of("/?# ") != std::string::npos) return "needs " + example + ", with no path";
  std::string host = rest, port;
  const auto colon = rest[0] == '[' ? rest.find("]:") : rest.find(':');
  if (colon != std::string::npos) {
    const auto at = rest[0] == '[' ? colon + 1 : colon;
    host = rest.substr(0, at);
    port = rest.substr(at + 1);
  }
  const bool v6 = host.size() > 2 && host.front() == '[' && host.back() == ']';
  const bool hostOk = !host.empty() && std::all_of(host.begin(), host.end(), [v6](char c) {
    return Alnum(c) || IsOneOf(c, v6 ? "[]:." : "-._");
  });
  if (!hostOk) return "needs " + example + ": '" + host + "' is not a host name";
  if (colon == std::string::npos) return "";
  std::uint64_t number = 0;
  if (!ParseNumber(port, 65535, &number) || number == 0)
    return "needs " + example + ": '" + port + "' is not a port";
  const std::string lower = [&] {
    std::string l = scheme;
    std::transform(l.begin(), l.end(), l.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return l;
  }();
  const bool defaultPort = ((lower == "http" || lower == "ws") && number == 80) ||
                           ((lower == "https" || lower == "wss") && number == 443);
  std::string sent = scheme + "://" + host;
  if (!defaultPort) sent += ":" + std::to_string(number);
  if (sent == origin) return "";
  return std::string("'") + origin + "' is not what a browser sends: a page there sends '" + sent +
         "'" + (defaultPort ? " (the default port is left out)" : "") + "; give that instead";
}
// Only where there is a service control manager to start it.
std::string ServiceUsage() {
#ifdef _WIN32
  return "  --service              run as the service that the MSI installs, started by\n"
         "                         the service control manager\n";
#else
  return "";
#endif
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
      {"--trace", &Options::trace},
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
      {"--page-keep", 0, 3600, &Options::pageKeepSeconds},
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
      if (const std::string problem = OriginProblem(value); !problem.empty()) {
        *error = "--allow-origin " + problem;
        if (problem.rfind("needs", 0) == 0) *error += ", not '" + value + "'";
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
         "  --page-keep SECONDS    how long the service's page shows a document once it\n"
         "                         is answered (default " +
         std::to_string(kDefaultPageKeepSeconds) +
         "); it shows only the newest\n"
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
         "  --trace                write the component's trace to stderr (a document as\n"
         "                         its length; ORVANE_TRACE=2: its text)\n" +
         ServiceUsage() +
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
