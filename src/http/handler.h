#pragma once

// What the command handler is given: the request, a response to fill in, and the means to
// answer later. The server calls it for every HEAD, GET and POST request (method matched
// ignoring case); any other method gets a bare "200 OK" without body.
//
// Threads: the handler runs on the server's event loop threads, several at once, and must not
// block: what has to wait (for a disk, say) answers later through Context::Defer.

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "http/response.h"

namespace http {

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

// A handler that throws is answered with status 500 and the exception's text as body (see
// AnswerInternalError); one that has deferred must not throw afterwards.
using CommandHandler = std::function<void(Context&, const RequestInfo&, ResponseInfo&)>;

}  // namespace http
