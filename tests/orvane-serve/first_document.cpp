// Connects to a running orvane-serve, prints each message up to the first
// document, and exits 0; 1 when none comes in time. For tests
// of the real binary where no shell tool speaks WebSocket (under Wine).
//   first_document PORT
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/orvane-serve/test_client.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: first_document PORT\n");
    return 2;
  }
  const long port = std::strtol(argv[1], nullptr, 10);
  if (port <= 0 || port > 65535) {
    std::fprintf(stderr, "first_document: not a port: %s\n", argv[1]);
    return 2;
  }
  serve_test::Client client;
  if (!client.Connect(static_cast<std::uint16_t>(port))) {
    std::fprintf(stderr, "first_document: cannot connect to port %ld\n", port);
    return 1;
  }
  client.StartReading();
  const bool received = client.WaitUntil([](const std::vector<std::string>& messages) {
    for (const std::string& m : messages)
      if (m.rfind("{\"type\":\"document\"", 0) == 0) return true;
    return false;
  });
  for (const std::string& m : client.Messages()) std::printf("%s\n", m.c_str());
  if (!received) std::fprintf(stderr, "first_document: no document came\n");
  return received ? 0 : 1;
}
