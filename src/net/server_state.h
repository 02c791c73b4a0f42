#pragma once

// What every event loop of one server shares: the exchange's rules, the count of open
// connections against the cap, and what to do when a loop cannot go on.

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include "http/exchange.h"

namespace net {

struct ServerState : http::ExchangeRules {
  std::atomic<int> open_connections{0};
  std::function<void(const std::string&)> on_loop_failure;  // HttpServer::OnLoopFailure
  std::function<void()> before_loop_waits;                  // HttpServer::BeforeLoopWaits
  unsigned loop_count = 1;  // the server's loops, among which its connections are spread

  // Refused at once, never queued: past the cap. Returns true when the caller may serve one more
  // connection (and must then call ReleaseConnectionSlot when it ends).
  bool TakeConnectionSlot() {
    if (open_connections.fetch_add(1, std::memory_order_relaxed) < limits.max_connections) {
      return true;
    }
    ReleaseConnectionSlot();
    return false;
  }
  void ReleaseConnectionSlot() { open_connections.fetch_sub(1, std::memory_order_relaxed); }

  // The one way a loop ends on an error it cannot go on from, whichever its kind: the line
  // "The <loop> event loop cannot go on: <reason>" goes to on_loop_failure (standard error
  // without one), and the process ends with exit status 1 at once. Destructors are not run: the
  // other threads may hold locks, and a server whose loop is gone cannot stop in order.
  [[noreturn]] void FailLoop(std::string_view loop, std::string_view reason) const;
};

}  // namespace net
