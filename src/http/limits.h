#pragma once

// The bounds every connection lives within. Past any of them the connection is closed without
// a response; the server itself is never affected. The exchange (exchange.h) keeps the byte and
// time limits; the transport keeps the count and the accept deferral.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace http {

struct Limits {
  size_t max_head_bytes = 64 * 1024;      // request line plus header lines
  uint64_t max_body_bytes = 1024 * 1024;  // a body is read and discarded, up to this many bytes
  std::chrono::milliseconds idle_timeout{10'000};     // no byte received or sent for this long
  std::chrono::milliseconds request_timeout{30'000};  // whole life of a connection
  int max_connections = 10'000;  // open at once; beyond, new ones are closed at once
  // Where the system can defer accepting until the first bytes arrive (Linux), a connection that
  // sends nothing is taken in only after about this long, and the server counts nine tenths of it
  // as idle time already spent: it spares the loop a wake-up per request, and a silent connection
  // is still closed within 15 s of connecting (bench/RESULTS.md, "Why the service defers
  // accepting", has the figures).
  std::chrono::seconds accept_deferral{1};
};

}  // namespace http
