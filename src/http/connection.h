#pragma once

// One accepted connection: read one request head (and discard its body), answer, close.
//
// Reads go into the loop's scratch buffer; only an incomplete head is copied into the
// connection, so an idle connection holds no buffer at all. The connection keeps itself alive
// through shared_from_this() in every pending callback; Close() cancels them.
//
// Reads and writes are the system's own non-blocking calls on the native socket. The socket is
// registered with the loop's reactor only when it has to wait: a request that has arrived with
// the connection is answered and closed without ever being registered.

#include <asio.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/chunked_body.h"
#include "http/response.h"
#include "platform/platform.h"

namespace http {

class EventLoop;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Clock = std::chrono::steady_clock;

  // Takes ownership of `socket`, a non-blocking connected socket of `protocol`.
  Connection(EventLoop& loop, platform::NativeSocket socket, asio::ip::tcp protocol);
  // Takes ownership of `socket`, already registered with the loop's reactor.
  Connection(EventLoop& loop, asio::ip::tcp::socket socket);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void Start();
  // Closes the socket without (further) answer. Idempotent.
  void Close();
  // True when the connection has outlived the idle or the total limit. Idle means that no byte
  // has been received and none taken by the system for sending for that long.
  bool Expired(Clock::time_point now) const;

 private:
  friend class EventLoop;  // keeps its list of connections through prev_/next_

  enum class Phase { kHead, kBody, kWriting, kLingering, kClosed };

  // Resets the idle clock when bytes were received or taken for sending.
  void NoteProgress(size_t bytes_moved);
  void ReadAvailable();
  void WaitReadable();
  void WaitWritable();
  // Registers the socket with the loop's reactor before its first wait. Returns false (and has
  // closed the connection) when that fails.
  bool Register();
  // Each returns true when the connection wants more input.
  bool Consume(std::string_view data);
  bool ConsumeHead(std::string_view data);
  bool TakeHead(std::string_view buffer, size_t head_length);
  bool OnHead(std::string_view head, std::string_view rest);
  bool ConsumeBody(std::string_view data);
  void OnPeerClosed();
  void Respond();
  void Write(std::string_view bytes);
  void WritePending();
  void AfterResponse();

  EventLoop& loop_;
  platform::NativeSocket native_;
  asio::ip::tcp protocol_;
  std::optional<asio::ip::tcp::socket> socket_;  // the reactor's view, once it has to wait
  Phase phase_ = Phase::kHead;
  std::string pending_;             // an incomplete head, or the unsent rest of the response
  size_t scanned_ = 0;              // bytes of pending_ already searched for the end of the head
  bool request_line_seen_ = false;  // the head's first line has arrived and is good
  size_t pending_sent_ = 0;         // bytes of the unsent rest of the response sent since
  bool handled_ = false;            // HEAD, GET or POST: the command handler answers
  RequestInfo request_;
  uint64_t body_left_ = 0;       // bytes of a declared body still to discard
  bool body_until_eof_ = false;  // POST without a length: its body ends with the half-close
  std::optional<ChunkedBodyReader> chunked_;  // a body in the chunked transfer coding
  uint64_t body_read_ = 0;
  Clock::time_point started_;
  Clock::time_point last_progress_;
  Connection* prev_ = nullptr;
  Connection* next_ = nullptr;
};

}  // namespace http
