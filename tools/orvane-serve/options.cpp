#include "tools/orvane-serve/options.h"

#include <algorithm>
#include <boost/asio/ip/address_v6.hpp>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "tools/orvane-serve/metrics_listener.h"
#include "tools/shared/command_line.h"

namespace orvane_serve {
namespace {

using orvane_tools::CommandLine;
using orvane_tools::CommandOption;

bool ParseNumber(const std::string& text, std::uint64_t max, std::uint64_t* value) {
  return orvane_tools::ParseWholeNumber(text, max, value, 12);
}

bool IsOneOf(char c, const char* set) { return c != '\0' && std::strchr(set, c) != nullptr; }
bool Alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// An IPv6 address as a browser writes it in an origin: eight groups in
// lower-case hex, the longest run of two or more zero groups (the first of
// equals) as "::", never a dotted IPv4 tail.
std::string BrowserIpv6(const boost::asio::ip::address_v6::bytes_type& bytes) {
  unsigned groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = (bytes[2 * i] << 8) | bytes[2 * i + 1];
  int best = -1, bestLength = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > bestLength) best = i, bestLength = j - i;
    i = j == i ? i + 1 : j;
  }
  std::string out;
  char piece[8];
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += bestLength - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(piece, sizeof piece, "%x", groups[i]);
    out += piece;
  }
  return out;
}

// A host that a browser reads as IPv4 (its last label a number: "127.1",
// "0x7f000001", "0177.0.0.1"), as it writes it: four decimal bytes. Empty
// when the host is no such number; "-" when it is but out of range.
std::string BrowserIpv4(const std::string& host) {
  std::vector<std::string> parts;
  for (std::size_t start = 0;;) {
    const auto dot = host.find('.', start);
    parts.push_back(host.substr(start, dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();  // "1.2.3.4."
  const auto number = [](const std::string& p, std::uint64_t* v) {
    if (p.empty()) return false;
    int base = 10;
    std::string digits = p;
    if (p.size() > 1 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
      base = 16, digits = p.substr(2);
    } else if (p.size() > 1 && p[0] == '0') {
      base = 8, digits = p.substr(1);
    }
    const char* allowed = base == 16  ? "0123456789abcdefABCDEF"
                          : base == 8 ? "01234567"
                                      : "0123456789";
    if (digits.size() > 16 || digits.find_first_not_of(allowed) != std::string::npos) return false;
    *v = digits.empty() ? 0 : std::strtoull(digits.c_str(), nullptr, base);
    return true;
  };
  std::uint64_t last = 0;
  if (!number(parts.back(), &last)) return "";
  if (parts.size() > 4) return "-";
  std::uint64_t value = 0;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    std::uint64_t v = 0;
    if (!number(parts[i], &v) || v > 255) return "-";
    value = (value << 8) | v;
  }
  const unsigned lastBits = 8 * static_cast<unsigned>(5 - parts.size());
  if (last >= (std::uint64_t{1} << lastBits)) return "-";
  value = (value << lastBits) | last;
  return std::to_string(value >> 24) + "." + std::to_string((value >> 16) & 255) + "." +
         std::to_string((value >> 8) & 255) + "." + std::to_string(value & 255);
}

// `host` as a browser writes it in an origin; empty when no browser would
// take it as a host.
std::string BrowserHost(const std::string& host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    const std::string inner = host.substr(1, host.size() - 2);
    if (inner.find('%') != std::string::npos) return "";  // a scope id is no page's
    boost::system::error_code ec;
    const auto a = boost::asio::ip::make_address_v6(inner, ec);
    return ec ? "" : "[" + BrowserIpv6(a.to_bytes()) + "]";
  }
  const std::string lower = Lower(host);
  const std::string v4 = BrowserIpv4(lower);
  if (!v4.empty()) return v4 == "-" ? "" : v4;
  // Names: labels of letters, digits, '-' and '_', none empty, none that
  // starts or ends with '-', each with a letter or digit.
  std::size_t start = 0;
  for (;;) {
    const auto dot = lower.find('.', start);
    const std::string label = lower.substr(start, dot - start);
    if (label.empty() || label.front() == '-' || label.back() == '-' ||
        !std::all_of(label.begin(), label.end(),
                     [](char c) { return Alnum(c) || IsOneOf(c, "-_"); }) ||
        !std::any_of(label.begin(), label.end(), Alnum))
      return "";
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return lower;
}

// Why `origin` is not one a browser sends (scheme://host[:port], in lower
// case, the port only when not the scheme's default, written as a plain
// number, an address as a browser writes it); empty when it is. A page's own
// Origin is compared with these as written, so one that no browser sends
// would never match, and the page meant would be refused.
std::string OriginProblem(const std::string& origin) {
  const std::string example = "an origin such as https://desk.example.com";
  const auto sep = origin.find("://");
  if (sep == std::string::npos || sep == 0) return "needs " + example;
  const std::string scheme = origin.substr(0, sep);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0])) ||
      !std::all_of(scheme.begin(), scheme.end(),
                   [](char c) { return Alnum(c) || IsOneOf(c, "+.-"); }))
    return "needs " + example + ": '" + scheme + "' is not a scheme";
  const std::string lower = Lower(scheme);
  // A WebSocket's Origin is its page's.
  if (lower == "ws" || lower == "wss")
    return "needs " + example + ": a page's origin is never " + lower +
           "://, the page that opens "
           "the WebSocket has an http:// or https:// one";
  std::string rest = origin.substr(sep + 3);
  if (rest.find('@') != std::string::npos)
    return "needs " + example + ": an origin has no user name or password";
  if (rest.find_first_of("/?# ") != std::string::npos) return "needs " + example + ", with no path";
  std::string host = rest, port;
  const auto colon = !rest.empty() && rest[0] == '[' ? rest.find("]:") : rest.find(':');
  if (colon != std::string::npos) {
    const auto at = rest[0] == '[' ? colon + 1 : colon;
    host = rest.substr(0, at);
    port = rest.substr(at + 1);
  }
  const std::string browserHost = BrowserHost(host);
  if (browserHost.empty()) return "needs " + example + ": '" + host + "' is not a host name";
  std::uint64_t number = 0;
  if (colon != std::string::npos && (!ParseNumber(port, 65535, &number) || number == 0))
    return "needs " + example + ": '" + port + "' is not a port";
  const bool defaultPort = (lower == "http" && number == 80) || (lower == "https" && number == 443);
  std::string sent = lower + "://" + browserHost;
  if (colon != std::string::npos && !defaultPort) sent += ":" + std::to_string(number);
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

// An option with a value, refused with "NAME " + what `take` says.
CommandOption Valued(const char* name,
                     std::function<bool(const std::string& value, std::string* why)> take) {
  const std::string option = name;
  return {name, nullptr,
          [option, take](const std::string& value, std::string* error) {
            std::string why;
            if (take(value, &why)) return true;
            *error = option + why;
            return false;
          },
          option + " needs a value"};
}

// A whole number from `min` to `max`.
CommandOption Number(const char* name, std::uint64_t min, std::uint64_t max,
                     std::uint32_t* target) {
  return Valued(name, [min, max, target](const std::string& value, std::string* why) {
    std::uint64_t v = 0;
    if (!ParseNumber(value, max, &v) || v < min) {
      *why = " needs a whole number from " + std::to_string(min) + " to " + std::to_string(max) +
             ", not '" + value + "'";
      return false;
    }
    *target = static_cast<std::uint32_t>(v);
    return true;
  });
}

}  // namespace

bool ParseOptions(const std::vector<std::string>& args, Options* options, std::string* error) {
  // Hooks for the tests, which make sense only with the simulated reader.
  bool testHook = false;
  const auto flag = [](const char* name, bool* target, bool* hook = nullptr) {
    return CommandOption{name,
                         [target, hook] {
                           *target = true;
                           if (hook) *hook = true;
                         },
                         nullptr, ""};
  };
  const auto hook = [&testHook](CommandOption option) {
    auto take = option.value;
    option.value = [&testHook, take](const std::string& value, std::string* error) {
      testHook = true;
      return take(value, error);
    };
    return option;
  };
  Options& o = *options;
  CommandLine line;
  line.sayFlagTakesNoValue = true;
  line.options = {
      flag("--help", &o.help),
      flag("-h", &o.help),
      flag("--version", &o.version),
      flag("--simulate", &o.simulate),
      flag("--service", &o.service),
      flag("--verify", &o.verify),
      flag("--visible-light", &o.visibleLight),
      flag("--trace", &o.trace),
      flag("--wait-for-silence", &o.waitForSilence),
      flag("--require-origin", &o.requireOrigin),
      flag("--virtual-time", &o.virtualTime, &testHook),
      Number("--answer-timeout", 0, 3600000, &o.answerTimeoutMs),
      Number("--max-clients", 1, 10000, &o.maxClients),
      Number("--max-message", 64, 1 << 20, &o.maxMessageBytes),
      Number("--max-queue", 1, 100000, &o.maxQueue),
      Number("--page-keep", 0, 3600, &o.pageKeepSeconds),
      hook(Number("--simulate-replug-after", 0, 3600000, &o.replugAfterMs)),
      hook(Number("--enable-at-clients", 1, 10000, &o.enableAtClients)),
      hook(Number("--simulate-stall-after", 1, 3600000, &o.stallAfterMs)),
      Valued("--port",
             [&o](const std::string& value, std::string* why) {
               std::uint64_t v = 0;
               if (!ParseNumber(value, 65535, &v)) {
                 *why = " needs a port number (0 to 65535), not '" + value + "'";
                 return false;
               }
               o.port = static_cast<std::uint16_t>(v);
               return true;
             }),
      Valued("--listen",
             [&o](const std::string& value, std::string* why) {
               if (value.empty()) {
                 *why = " needs an address";
                 return false;
               }
               o.listen = value;
               return true;
             }),
      Valued("--allow-origin",
             [&o](const std::string& value, std::string* why) {
               if (const std::string problem = OriginProblem(value); !problem.empty()) {
                 *why = " " + problem;
                 if (problem.rfind("needs", 0) == 0) *why += ", not '" + value + "'";
                 return false;
               }
               o.allowOrigins.push_back(value);
               return true;
             }),
      Valued("--metrics-listen",
             [&o](const std::string& value, std::string* why) {
               std::string address;
               std::uint16_t port = 0;
               if (!ParseListenAddress(value, &address, &port)) {
                 *why =
                     " needs an IP address and a port such as 127.0.0.1:9464 or [::1]:9464, "
                     "not '" +
                     value + "'";
                 return false;
               }
               o.metricsListen = value;
               return true;
             }),
      Valued("--metrics-allow",
             [&o](const std::string& value, std::string* why) {
               if (!SourceAllowList().Add(value)) {
                 *why = " needs an IP address or a CIDR block such as 192.0.2.0/24, not '" + value +
                        "'";
                 return false;
               }
               o.metricsAllow.push_back(value);
               return true;
             }),
      Valued("--simulate-documents",
             [&o](const std::string& value, std::string*) {
               o.documentsFile = value;
               o.simulate = true;
               return true;
             }),
      hook(Valued("--simulate-unplug-after",
                  [&o](const std::string& value, std::string* why) {
                    if (!ParseNumber(value, std::numeric_limits<std::uint32_t>::max(),
                                     &o.unplugAfter) ||
                        o.unplugAfter == 0) {
                      *why = " needs a positive whole number, not '" + value + "'";
                      return false;
                    }
                    return true;
                  })),
  };
  if (!orvane_tools::ParseCommandLine(args, line, error)) return false;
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
         "  --wait-for-silence     take a document once the reader has been silent for\n"
         "                         100 ms after it, not as soon as its end arrives\n"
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
