#pragma once

// A small HTTP/1.1 server for one purpose: every connection carries one request, gets one
// response ("Connection: close") and is closed. HEAD, GET and POST requests (method matched
// ignoring case) go to OnCommandGet; any other method gets a bare "200 OK" without body.
//
// Threads: a fixed number of event loops, each one thread with its own connections; no thread
// per connection. OnCommandGet runs on those threads, several at once, and must not block: what
// has to wait (for a disk, say) answers later through Context::Defer. Start and Stop are called
// from one controlling thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http/response.h"

namespace http {

// The bounds every connection lives within. Past any of them the connection is closed without
// a response; the server itself is never affected.
struct Limits {
  size_t max_head_bytes = 64 * 1024;      // request line plus header lines
  uint64_t max_body_bytes = 1024 * 1024;  // a body is read and discarded, up to this many bytes
  std::chrono::milliseconds idle_timeout{10'000};     // no byte received or sent for this long
  std::chrono::milliseconds request_timeout{30'000};  // whole life of a connection
  int max_connections = 10'000;  // open at once; beyond, new ones are closed at once
  // Where the system can defer accepting until the first bytes arrive (Linux), a connection that
  // sends nothing is taken in only after about this long; the server counts that as idle time.
  // Off by default: under a flood of thousands of silent connections the kernel hands some over
  // seconds late, past their idle limit, and those beyond its listening queue at once, without
  // the deferral, so that the credit closes them early.
  std::chrono::seconds accept_deferral{0};
};

class AnswerChannel;  // http/answer_channel.h: the connection's end

// An answer that a command handler gives after it has returned, from any thread, so that its
// event loop serves other connections meanwhile (a save that waits for the disk, for one).
// Send it once; one destroyed unsent answers status 500. The connection waits for it outside
// its limits (the wait is the server's, not the client's).
//
// A stopping server closes the connections whose answers are still to come, without an answer,
// unless the work for them has been committed (Commit): it then waits for those answers. So
// work that must not be cut short once begun (a file replace) commits first, and skips itself
// when Commit says the request has been given up.
class DeferredAnswer {
 public:
  DeferredAnswer() = default;
  explicit DeferredAnswer(std::shared_ptr<AnswerChannel> channel);
  DeferredAnswer(DeferredAnswer&& other) noexcept = default;
  DeferredAnswer& operator=(DeferredAnswer&&) = delete;
  DeferredAnswer(const DeferredAnswer&) = delete;
  ~DeferredAnswer();

  // Nothing happens when the request has been given up.
  void Send(ResponseInfo&& response);
  // True: the answer will be awaited, also by a server that is stopping. False: the request has
  // been given up (its connection is closed), and the work for it should not be done.
  bool Commit();

 private:
  std::shared_ptr<AnswerChannel> channel_;
};

// The connection a request arrived on, as far as the command handler needs it.
class Context {
 public:
  using Deferrer = std::function<std::shared_ptr<AnswerChannel>()>;
  explicit Context(Deferrer deferrer) : deferrer_(std::move(deferrer)) {}

  // Takes the answer out of the handler's hands: what it leaves in its ResponseInfo is dropped,
  // and the connection is answered when the returned object is sent. Once per request.
  DeferredAnswer Defer() { return DeferredAnswer(deferrer_()); }

 private:
  Deferrer deferrer_;
};

using CommandHandler = std::function<void(Context&, const RequestInfo&, ResponseInfo&)>;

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
  // Addresses to listen on. Empty: every local IPv4 address and, where the system has IPv6,
  // every local IPv6 address.
  std::vector<std::string> Bindings;
  CommandHandler OnCommandGet;  // REQUIRES: set before Start
  Limits limits;
  // Event loops; 0 means the environment variable QUORVAN_EVENT_LOOPS if set, else one.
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

  // Binds every listening socket and starts serving. Throws std::runtime_error naming the port,
  // the address and the system's reason when a socket cannot be bound; then nothing stays bound.
  // REQUIRES: !Active()
  void Start();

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

}  // namespace http
