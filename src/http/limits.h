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
  // sends nothing is taken in only after about this long; the server counts that as idle time.
  // It spares the loop a wake-up per request (about 5 µs of CPU). A silent connection is then
  // closed within 15 s of connecting, and never later than the idle limit after the kernel hands
  // it over: the kernel hands it over at a retransmission of its SYN-ACK (after 1 s, or after
  // 3 s if that one is lost), and at once, without the deferral, if it came as a SYN cookie
  // beyond the listening queue, which the credit (nine tenths of the deferral) then closes a
  // little before 10 s. Measured with 1,500, 4,000 and 5,000 silent connections at once on both
  // loops: closed after 10.1-11.2 s, the 904 of 5,000 beyond the queue (4,096) after 9.5 s.
  std::chrono::seconds accept_deferral{1};
};

}  // namespace http
