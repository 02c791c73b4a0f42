#pragma once

// What the command handler is given: the request, a response to fill in, and the means to
// answer later. The server calls it for every HEAD, GET and POST request (method matched
// ignoring case); any other method gets a bare "200 OK" without body.
//
// Threads: the handler runs on the server's event loop threads, several at once, and must not
// block: what has to wait (for a disk, say) answers later through Context::Defer.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "common/file_read.h"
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

// How an event loop reads a small file for the handlers it calls, without waiting for it: the
// loop goes on serving meanwhile, and the outcome comes back on the loop's thread. What is read
// and refused is what platform::ReadRegularFile reads and refuses: only a regular file of at
// most `max_bytes` (a FIFO, a device, a directory is neither opened nor waited on), read whole.
//
// Reads of one path asked for while another of it is under way share the next read: each asker
// gets bytes read wholly after it asked, and no more reads are made than the disk can answer.
class FileReader {
 public:
  // On the loop's thread; must return quickly and not throw. `content` holds the bytes when
  // read.ok(), and is null otherwise; all who shared a read share its one copy.
  using Done = std::function<void(const common::FileRead& read,
                                  const std::shared_ptr<const std::string>& content)>;

  virtual ~FileReader() = default;
  virtual void ReadRegularFile(const std::string& path, size_t max_bytes, Done done) = 0;
};

// The connection a request arrived on, as far as the command handler needs it.
class Context {
 public:
  using Deferrer = std::function<std::shared_ptr<AnswerChannel>()>;
  // `files` may be null: the loop reads no files itself.
  explicit Context(Deferrer deferrer, FileReader* files = nullptr)
      : deferrer_(std::move(deferrer)), files_(files) {}

  // Takes the answer out of the handler's hands: what it leaves in its ResponseInfo is dropped,
  // and the connection is answered when the returned object is sent. Once per request.
  DeferredAnswer Defer() { return DeferredAnswer(deferrer_()); }

  // The loop's own file reader, or null when it has none: the handler then reads on a thread
  // of its own. Only for calls made before the handler returns (the loop is the caller's).
  FileReader* Files() const { return files_; }

 private:
  Deferrer deferrer_;
  FileReader* files_;
};

// A handler that throws is answered with status 500 and the exception's text as body (see
// AnswerInternalError); one that has deferred must not throw afterwards.
using CommandHandler = std::function<void(Context&, const RequestInfo&, ResponseInfo&)>;

}  // namespace http
