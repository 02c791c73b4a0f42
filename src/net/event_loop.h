#pragma once

// One event loop: a thread with its own listening sockets and the connections it accepted.
// Everything a loop owns is touched only on its thread, so nothing in it is locked.
//
// Two kinds implement this interface; loop_factory.h picks one kind for all loops of a server:
//  - the reactor loop (reactor_loop.h): Asio's reactor (epoll on Linux, the completion port on
//    Windows), reads and writes with the system's non-blocking calls;
//  - on Linux, the io_uring loop (uring_loop.h), where the kernel accepts, reads, sends and
//    closes without a system call for each.
// Both drive the same Exchange (http/exchange.h), so limits and timeouts hold alike, and both
// follow the rules of loop_rules.h.

#include <cstdint>
#include <vector>

#include "platform/platform.h"

namespace net {

// A socket that listens already (bound, its queue set up, non-blocking), and what it is.
struct ListeningSocket {
  platform::NativeSocket socket = 0;
  bool ipv6 = false;
  uint16_t port = 0;  // the port it is bound to
};

class EventLoop {
 public:
  virtual ~EventLoop() = default;

  // Takes over `listener` and starts accepting on it once running. Accepted connections go to
  // `targets` in turn (this loop alone, usually; all loops where the platform cannot give each
  // loop a handle of its own). A loop that takes connections from the kernel's queue itself
  // serves what it accepts and ignores the other targets. The loop closes the socket.
  // REQUIRES: called before Run; every target is of this loop's kind and outlives its accepting.
  virtual void AddListener(ListeningSocket listener, std::vector<EventLoop*> targets) = 0;
  virtual std::vector<uint16_t> LocalPorts() const = 0;

  virtual void Run() = 0;  // starts the thread
  // Thread-safe: closes the listeners and every connection, but answers those whose deferred
  // answer is committed first; the thread ends once nothing is left. Join waits for that.
  virtual void Shutdown() = 0;
  virtual void Join() = 0;
};

}  // namespace net
