/*
 * Decides from a request's plain facts whether it is served, and by which route. The Host header
 * is checked first, then for the two data paths the Origin, and only then the path and method, so
 * a request that fails an access check gets 403 whatever its method. Nothing is kept between
 * calls; the outcome depends on the policy and the request alone.
 */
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
std::optional<boost::asio::ip::address> Address(const std::string& text) {
  // With an error code, text that is no address gives nullopt instead of an exception.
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
  if (!all) return *named == *listen;
  // On all addresses: loopback, or the machine's address this request came to.
  const auto local = Address(localAddress);
  // An empty or unreadable localAddress leaves only loopback names allowed.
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

Decision Decide(const AccessPolicy& policy, const RequestFacts& r) {
  Decision d;
  if (!r.host || !HostAllowed(policy, *r.host, r.localAddress)) return d;
  const std::string path = PathOf(r.target);
  const bool checked = path == "/status" || path == "/documents";
  if (checked) {
    // An Origin that is present must be allowed; a missing one is refused only under
    // requireOrigin.
    if (r.origin ? !OriginAllowed(policy, *r.origin, *r.host) : policy.requireOrigin) return d;
    if (r.origin && Lower(*r.origin) != "http://" + Lower(*r.host)) d.allowOrigin = *r.origin;
  }
  // Access is granted from here on, so 404 replaces the default 403 and stays for a path that no
  // branch below knows.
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
