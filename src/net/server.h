#pragma once

// A small HTTP/1.1 server for one purpose: every connection carries one request, gets one
// response ("Connection: close") and is closed. HEAD, GET and POST requests (method matched
// ignoring case) go to OnCommandGet (see http/handler.h); any other method gets a bare "200 OK"
// without body.
//
// Threads: a fixed number of event loops, each one thread with its own connections; no thread
// per connection. OnCommandGet runs on those threads, several at once, and must not block.
// Start and Stop are called from one controlling thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/status.h"
#include "http/handler.h"
#include "http/limits.h"

namespace net {

class EventLoop;
struct ServerState;

class HttpServer {
 public:
  HttpServer();
  ~HttpServer();  // stops the server if it is active
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Settings, read by Start.
  uint16_t DefaultPort = 80;
  // Addresses to listen on, IP literals, each bound or Start fails naming it. Empty: every
  // local IPv4 address and, where the system has IPv6, every local IPv6 address.
  std::vector<std::string> Bindings;
  http::CommandHandler OnCommandGet;  // REQUIRES: set before Start
  http::Limits limits;
  // Event loops; 0 means the environment variable QUORVAN_EVENT_LOOPS if set, else one per CPU
  // the process may use, up to four (see net/loop_count.h).
  unsigned thread_count = 0;
  // Each loop accepts on its own handle of the listening socket where the platform allows it.
  // When false (or where it cannot), the first loop accepts for all and hands connections over.
  bool share_listening_sockets = true;
  // Called on an event loop's thread when that loop meets an error it cannot go on from (the
  // system refuses a call the loop depends on), with a line that names the loop and the system's
  // reason. The process then ends with exit status 1, so that a service manager sees the failure
  // and can start the service again: the loop's connections cannot be served any more, and the
  // port would stay bound without anyone taking connections. Unset, the line goes to standard
  // error.
  std::function<void(const std::string& message)> OnLoopFailure;
  // Called on an event loop's thread each time the loop has handled a round of events and is
  // about to wait for the next, as the io_uring loop does; the reactor loop, which Asio runs,
  // has no such moment and calls it never. It must not block.
  std::function<void()> BeforeLoopWaits;

  // Binds every listening socket and starts serving. An error names the port, the address and
  // the system's reason when a socket cannot be bound ("Cannot listen on TCP port <port> at
  // <address>: <reason>"); then nothing stays bound.
  // REQUIRES: !Active() and OnCommandGet set
  [[nodiscard]] common::Status Start();

  // Stops listening, closes every open connection, and returns once every event loop thread has
  // ended. A request whose handler is running finishes first, and so does one whose deferred
  // answer is committed; one whose answer is still to come otherwise is closed unanswered.
  // No-op when inactive.
  void Stop();

  bool Active() const { return !loops_.empty(); }

  // The ports actually bound, one per listening socket (useful with DefaultPort 0).
  // REQUIRES: Active()
  std::vector<uint16_t> LocalPorts() const;

  // The kind of event loop Start chose, "io_uring" or "reactor", and why it is the reactor on a
  // platform that has io_uring (empty otherwise), for the service to say which loop serves.
  // REQUIRES: Active()
  const std::string& LoopKind() const { return loop_kind_; }
  const std::string& LoopFallback() const { return loop_fallback_; }

 private:
  std::string loop_kind_;
  std::string loop_fallback_;
  std::unique_ptr<ServerState> state_;
  std::vector<std::unique_ptr<EventLoop>> loops_;
};

}  // namespace net
