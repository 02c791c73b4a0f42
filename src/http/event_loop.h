#pragma once

// One event loop: a thread with its own listening sockets and the connections it accepted.
// Everything a loop owns is touched only on its thread, so nothing in it is locked.
//
// Two kinds implement this interface; the server picks one kind for all its loops at start:
//  - the reactor loop (reactor_loop.h): Asio's reactor (epoll on Linux, the completion port on
//    Windows), reads and writes with the system's non-blocking calls;
//  - on Linux, the io_uring loop (uring_loop.h), where the kernel accepts, reads, sends and
//    closes without a system call for each. It is used where the kernel offers io_uring and
//    allows this process its rings; the environment variable QUORVAN_EVENT_LOOP=reactor
//    (read once) forces the reactor loop.
// Both drive the same Exchange (exchange.h), so limits and timeouts hold alike.

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/server.h"

namespace http {

// What every loop of one server shares.
struct ServerState {
  Limits limits;
  CommandHandler handler;
  std::atomic<int> open_connections{0};
  // How long a connection that arrives silent has been idle already (see accept_deferral).
  std::chrono::milliseconds silent_arrival_credit{0};
  std::function<void(const std::string&)> on_loop_failure;  // HttpServer::OnLoopFailure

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
};

class EventLoop {
 public:
  virtual ~EventLoop() = default;

  // The context the server opens this loop's listening sockets on (they are only opened, bound
  // and handed to AddAcceptor there; the loop decides how to wait on them).
  virtual asio::io_context& AcceptorContext() = 0;
  // Starts accepting on `acceptor`, opened on AcceptorContext(). Accepted connections go to
  // `targets` in turn (this loop alone, usually; all loops where the platform cannot give each
  // loop an acceptor of its own). A loop that takes connections from the kernel's queue itself
  // serves what it accepts and ignores the other targets.
  // REQUIRES: called before Run; every target outlives this loop's accepting.
  virtual void AddAcceptor(asio::ip::tcp::acceptor acceptor, std::vector<EventLoop*> targets) = 0;
  virtual std::vector<uint16_t> LocalPorts() const = 0;

  virtual void Run() = 0;  // starts the thread
  // Thread-safe: closes the acceptors and every connection, but answers those that wait for a
  // deferred answer first; the thread ends once nothing is left. Join waits for that.
  virtual void Shutdown() = 0;
  virtual void Join() = 0;
};

// `count` loops of the kind this process can run (see above), all of one kind. When that is the
// reactor on a platform with io_uring, *fallback says why.
std::vector<std::unique_ptr<EventLoop>> MakeEventLoops(ServerState& state, unsigned count,
                                                       std::string* fallback);

// The one way a loop ends on an error it cannot go on from, whichever its kind: the line
// "The <loop> event loop cannot go on: <reason>" goes to state.on_loop_failure (standard error
// without one), and the process ends with exit status 1 at once. Destructors are not run: the
// other threads may hold locks, and a server whose loop is gone cannot stop in order.
[[noreturn]] void FailLoop(const ServerState& state, std::string_view loop,
                           std::string_view reason);

// The kind MakeEventLoops makes: "io_uring" or "reactor". For logs and tests.
std::string_view EventLoopKind();

}  // namespace http
