#include "tools/orvane-serve/http_rules.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cctype>

namespace orvane_serve {
namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// An IPv4 address mapped into IPv6 (a socket listening on "::") as itself.
// A scope id ("::1%eth0") is no browser's: not taken as an address.
std::optional<boost::asio::ip::address> Address(const std::string& text) {
  if (text.find('%') != std::string::npos) return std::nullopt;
  boost::system::error_code ec;
  const auto a = boost::asio::ip::make_address(text, ec);
  if (ec) return std::nullopt;
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return boost::asio::ip::address(
        boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()));
  return a;
}

// "name:port", "[v6]:port", or without the port (80).
bool SplitHost(const std::string& host, std::string* name, std::uint32_t* port) {
  std::string rest;
  if (!host.empty() && host[0] == '[') {
    const auto close = host.find(']');
    if (close == std::string::npos) return false;
    *name = host.substr(1, close - 1);
    rest = host.substr(close + 1);
  } else {
    // The first colon ends the name, so an IPv6 address without brackets, such as "::1", leaves an
    // empty name and fails below.
    const auto colon = host.find(':');
    *name = host.substr(0, colon);
    rest = colon == std::string::npos ? "" : host.substr(colon);
  }
  if (name->empty()) return false;
  if (rest.empty()) {
    *port = 80;
    return true;
  }
  // At most five digits pass, so stoul cannot overflow. The result may exceed 65535 and stays 32
  // bits wide: cut to 16, 65616 would pass for port 80.
  if (rest[0] != ':' || rest.size() < 2 || rest.size() > 6 ||
      rest.find_first_not_of("0123456789", 1) != std::string::npos)
    return false;
  *port = static_cast<std::uint32_t>(std::stoul(rest.substr(1)));
  return true;
}

std::string PathOf(const std::string& target) { return target.substr(0, target.find('?')); }

// "localhost" and the loopback addresses name the same machine, yet make
// different origins: the page's is the one in its address bar. Said when
// the refused origin is an allowed one under another of those names.
std::string LoopbackHint(const AccessPolicy& policy, const std::string& origin) {
  const auto sep = origin.find("://");
  if (sep == std::string::npos) return "";
  std::string name;
  std::uint32_t port = 0;
  if (!SplitHost(Lower(origin.substr(sep + 3)), &name, &port)) return "";
  const auto loopback = [](const std::string& n) {
    const auto a = Address(n);
    return n == "localhost" || (a && a->is_loopback());
  };
  if (!loopback(name)) return "";
  for (const std::string& allowed : policy.allowOrigins) {
    const auto s = allowed.find("://");
    std::string otherName;
    std::uint32_t otherPort = 0;
    if (s == std::string::npos || Lower(allowed.substr(0, s)) != Lower(origin.substr(0, sep)) ||
        !SplitHost(Lower(allowed.substr(s + 3)), &otherName, &otherPort))
      continue;
    if (otherPort == port && otherName != name && loopback(otherName))
      return "; " + allowed + " is allowed, but a page opened as " + QuoteForLog(origin) +
             " has that origin: localhost and 127.0.0.1 make different origins, so allow the "
             "one in the page's address bar too";
  }
  return "";
}

}  // namespace

bool HostAllowed(const AccessPolicy& policy, const std::string& host,
                 const std::string& localAddress) {
  std::string name;
  std::uint32_t port = 0;
  if (!SplitHost(Lower(host), &name, &port) || port != policy.port) return false;
  const auto listen = Address(policy.listenAddress);
  if (!listen) return false;
  const bool all = listen->is_unspecified();
  if (name == "localhost") return listen->is_loopback() || all;
  const auto named = Address(name);
  if (!named) return false;  // a DNS name: what rebinding uses
  if (!all)
    return *named == *listen ||
           (!policy.listenAddress6.empty() && Address(policy.listenAddress6) == named);
  // On all addresses: loopback, or the machine's address this request came to.
  const auto local = Address(localAddress);
  return named->is_loopback() || (local && *named == *local);
}

bool OriginAllowed(const AccessPolicy& policy, const std::string& origin, const std::string& host) {
  const std::string o = Lower(origin);
  // Host has to be checked before this: a page under a rebound DNS name sends an Origin that
  // matches its own Host.
  if (o == "http://" + Lower(host)) return true;
  return std::any_of(policy.allowOrigins.begin(), policy.allowOrigins.end(),
                     [&](const std::string& allowed) { return Lower(allowed) == o; });
}

std::string QuoteForLog(const std::string& text, std::size_t limit) {
  static const char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size() && i < limit; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  out += "\"";
  if (text.size() > limit) out += "... (" + std::to_string(text.size()) + " bytes)";
  return out;
}

bool LogRate::Allow(std::uint64_t nowMs, std::uint64_t* dropped) {
  *dropped = 0;
  if (!started_ || nowMs - windowStart_ >= windowMs_) {
    started_ = true;
    windowStart_ = nowMs;
    inWindow_ = 0;
    *dropped = dropped_;
    dropped_ = 0;
  }
  if (inWindow_ >= per_) {
    ++dropped_;
    return false;
  }
  ++inWindow_;
  return true;
}

Decision Decide(const AccessPolicy& policy, const RequestFacts& r) {
  Decision d;
  if (!r.host) {
    d.why = "no Host header, or more than one Host or Origin";
    return d;
  }
  if (!HostAllowed(policy, *r.host, r.localAddress)) {
    d.why = "Host " + QuoteForLog(*r.host) +
            " is not this service's address and port (a name that a page's DNS could point "
            "here is refused)";
    return d;
  }
  const std::string path = PathOf(r.target);
  const bool checked = path == "/status" || path == "/documents";
  if (checked) {
    if (r.origin && !OriginAllowed(policy, *r.origin, *r.host)) {
      d.why = "Origin " + QuoteForLog(*r.origin) + " is not allowed (see --allow-origin)" +
              LoopbackHint(policy, *r.origin);
      AccessPolicy own = policy;  // the service's own page, opened under another name
      own.allowOrigins = {"http://" + *r.host};
      if (LoopbackHint(policy, *r.origin).empty() && !LoopbackHint(own, *r.origin).empty())
        d.why += "; a page opened as " + QuoteForLog(*r.origin) + " connected to " +
                 QuoteForLog(*r.host) +
                 ": localhost and 127.0.0.1 make different origins, so a page must connect "
                 "under the name it was opened with";
      return d;
    }
    if (!r.origin && policy.requireOrigin) {
      d.why = "no Origin header, and --require-origin is set";
      return d;
    }
    if (r.origin && Lower(*r.origin) != "http://" + Lower(*r.host)) d.allowOrigin = *r.origin;
  }
  d.status = 404;
  if (path == "/documents") {
    if (r.method != "GET") return d.status = 405, d;
    if (!r.upgrade) return d.status = 426, d;
    d.route = Route::kDocuments;
  } else if (path == "/status" && r.method == "OPTIONS") {
    d.route = Route::kStatusPreflight;
  } else if (path == "/status" || path == "/") {
    if (r.method != "GET") return d.status = 405, d;
    d.route = path == "/" ? Route::kPage : Route::kStatus;
  }
  if (d.route != Route::kRefuse) d.status = 200;
  return d;
}

}  // namespace orvane_serve
