// The metrics' own listener: HTTP only, GET /metrics and nothing else, on an
// address of its own (it may face the LAN while the documents stay on
// loopback), for the sources an allow-list names. It runs on a thread and
// io_context of its own, apart from the documents' lanes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/orvane-serve/metrics.h"

namespace orvane_serve {

// "127.0.0.1:9464", "[::1]:9464", "0.0.0.0:9464": an IP address and a port
// (0: any free one). False when it is not one.
bool ParseListenAddress(const std::string& text, std::string* address, std::uint16_t* port);

// Source addresses allowed to scrape: addresses and CIDR blocks
// ("192.0.2.7", "10.1.0.0/16", "fd00::/8"). IPv4 sources that reach an IPv6
// socket as ::ffff:a.b.c.d count as IPv4.
class SourceAllowList {
 public:
  // 127.0.0.0/8 and ::1.
  static SourceAllowList Loopback();
  // False (and nothing added) when `entry` is neither.
  bool Add(const std::string& entry);
  bool Allows(const std::string& address) const;

 private:
  struct Block {
    unsigned char bytes[16];  // IPv6, IPv4 as mapped
    unsigned prefix;          // bits that must match
  };
  std::vector<Block> blocks_;
};

struct MetricsListenerConfig {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;
  SourceAllowList allow = SourceAllowList::Loopback();
  bool log = true;
};

class MetricsListener {
 public:
  MetricsListener(const MetricsListenerConfig& config, Metrics& metrics);
  ~MetricsListener();  // stops it
  MetricsListener(const MetricsListener&) = delete;
  MetricsListener& operator=(const MetricsListener&) = delete;

  // Binds and listens; false with a message when it cannot.
  bool Listen(std::string* error);
  std::uint16_t Port() const;
  // Serves on a thread of its own until Stop.
  void Start();
  void Stop();  // any thread; closes every connection and joins the thread

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// "PROGRAM: metrics at http://ADDRESS:PORT/metrics\n".
std::string MetricsLine(const std::string& program, const std::string& address, std::uint16_t port);

}  // namespace orvane_serve
