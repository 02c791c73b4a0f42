#pragma once

// A one-shot blocking client for the helpdesk report: one request to a local address, with a
// bound on the whole exchange, so that a port that accepts and never answers cannot hold the
// report.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace net {

struct ProbeAnswer {
  bool connected = false;
  std::string error;  // why there is no whole answer ("Connection refused", "no answer within 3 s")
  std::string response;  // the bytes received until the peer closed (at most kMaxProbeAnswer)
};
inline constexpr size_t kMaxProbeAnswer = 64 * 1024;

// Connects to `address` (an IP literal) on `port`, sends `request` and reads until the peer
// closes, all within `bound`.
ProbeAnswer AskOnce(const std::string& address, uint16_t port, std::string_view request,
                    std::chrono::milliseconds bound);

}  // namespace net
