#pragma once

// The one place that chooses how a server's connections are driven: the io_uring loop where
// the kernel offers io_uring and allows this process its rings (Linux), else the reactor loop
// (epoll on Linux, the completion port on Windows). The environment variable
// QUORVAN_EVENT_LOOP=reactor (read once) forces the reactor loop.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"
#include "net/event_loop.h"
#include "net/server_state.h"

namespace net {

enum class EventLoopKind { kReactor, kIoUring };

// "reactor" or "io_uring", for logs and tests.
std::string_view EventLoopKindName(EventLoopKind kind);

// What MakeEventLoops made: its loops, all of one kind, and which.
struct EventLoops {
  std::vector<std::unique_ptr<EventLoop>> loops;
  EventLoopKind kind = EventLoopKind::kReactor;
  std::string fallback;  // why the kind is the reactor on a platform with io_uring, else empty
};

// `count` loops of the kind this process can run, all of one kind.
EventLoops MakeEventLoops(ServerState& state, unsigned count);

// The kind MakeEventLoops would choose for one loop here and now, and why not io_uring, for the
// helpdesk report. The loop made to find out is closed again before it returns.
struct EventLoopChoice {
  EventLoopKind kind = EventLoopKind::kReactor;
  std::string fallback;  // as EventLoops::fallback
};
EventLoopChoice ProbeEventLoop();

// Checks the environment's event loop settings: QUORVAN_EVENT_LOOP unset, empty or "reactor",
// and QUORVAN_EVENT_LOOPS (read by HttpServer) unset, empty or a whole number from 1 to 64. The
// error names the variable, quotes its value and says what it may be.
common::Status CheckEventLoopSettings();

}  // namespace net
