#pragma once

// The part of a connection that is the same whichever way its bytes move: one request head is
// read (and its body discarded) within the limits, the command handler is asked, the answer is
// rendered, and whatever the client sends after it is dropped. Each kind of event loop has its
// connection class feed the exchange what it receives and send what it renders; the limits and
// timeouts therefore hold alike for all of them.
//
// Not thread-safe: an exchange lives on its connection's loop thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/chunked_body.h"
#include "http/handler.h"
#include "http/limits.h"
#include "http/response.h"

namespace http {

inline std::chrono::steady_clock::time_point SteadyNow() {
  return std::chrono::steady_clock::now();
}

// What every exchange of one server shares. Set before the server starts, then only read.
struct ExchangeRules {
  Limits limits;
  CommandHandler handler;
  // How long a connection that arrives silent has been idle already (see accept_deferral).
  std::chrono::milliseconds silent_arrival_credit{0};
  // Where the exchanges read the time: the steady clock, or a clock a test sets by hand.
  std::chrono::steady_clock::time_point (*now)() = &SteadyNow;
};

class Exchange {
 public:
  using Clock = std::chrono::steady_clock;

  // What the connection is to do next.
  enum class Next {
    kReceive,   // read more
    kContinue,  // send kContinueAnswer (the client waits for it before its body), then read more
    kRespond,   // the request is complete: call Respond
    kClose,     // close without (further) answer
  };

  // The interim answer to "Expect: 100-continue". Sent only on a connection that has sent
  // nothing else yet, so it always fits into the socket's buffer at once; a connection that
  // cannot take it whole is closed.
  static constexpr std::string_view kContinueAnswer = "HTTP/1.1 100 Continue\r\n\r\n";

  explicit Exchange(const ExchangeRules& rules);

  // Starts over for a new connection, as if just made, so that a loop can keep its connections
  // for the next ones rather than allocate each anew. The request's strings keep their room; a
  // partial head's does not, since it may be as large as the head limit.
  void Restart();

  // Bytes just received (counts as progress for the idle limit).
  Next OnReceived(std::string_view data);
  // The client has finished sending.
  Next OnPeerClosed();

  // Asks the command handler. Returns true with the answer rendered (see Render), or false when
  // the handler answers later through a deferred answer made by `deferrer`; the connection then
  // waits and, when it comes, renders it with Render.
  bool Respond(const Context::Deferrer& deferrer, std::string* out,
               std::shared_ptr<const std::string>* body);
  // Appends the answer to *out, and sets *body to null or to bytes that must follow *out on the
  // wire (see RenderResponse). The idle clock starts again here, and from here on the idle limit
  // alone applies: a client that reads the answer, however slowly, keeps the connection.
  void Render(const ResponseInfo& response, std::string* out,
              std::shared_ptr<const std::string>* body);

  // `bytes` of the answer were taken by the system for sending (progress for the idle limit).
  void OnSent(size_t bytes);
  // The answer is out and the client has sent more: from here on input is read and dropped
  // until the client closes or a limit strikes.
  void StartLingering();
  // The loop closes the connection, whether the exchange asked for it (Next::kClose), a limit
  // struck, the transport failed or the server stops: nothing more is fed to the exchange until
  // Restart, and no limit applies any more.
  void Close() { phase_ = Phase::kClosed; }

  // Where the connection is in its life, for the loop to act on; the loops keep no state of
  // their own for it. In this order: receiving the request; the handler is asked (the loop
  // calls Respond), and may keep the answer in hand; sending it; lingering, only when the
  // client sent more (see StartLingering); and closed, which may follow any of them.
  bool Receiving() const {  // the request, or the input dropped while lingering
    return phase_ == Phase::kHead || phase_ == Phase::kBody || phase_ == Phase::kLingering;
  }
  bool AwaitingAnswer() const { return phase_ == Phase::kAwaitingAnswer; }  // see Context::Defer
  bool Sending() const { return phase_ == Phase::kSending; }
  bool Lingering() const { return phase_ == Phase::kLingering; }
  bool Closed() const { return phase_ == Phase::kClosed; }
  // Once the request is complete: bytes beyond it came with it (a further request, or anything
  // else), which are never read. A loop that closes at once after the answer where nothing
  // did (see loop_rules.h) lingers here.
  bool MoreThanTheRequest() const { return more_than_the_request_; }

  // True when the connection has outlived its limits. Idle means that no byte has been received
  // and none taken by the system for sending for that long; it ends a connection in every phase
  // but one (and a closed one is past its limits' reach). The total limit bounds receiving the
  // request (from the connect) and the lingering after the answer (from its start), never the
  // sending of an answer. Neither applies while the connection waits for a deferred answer: that
  // wait is the server's, not the client's.
  bool Expired(Clock::time_point now) const;

 private:
  enum class Phase {
    kHead,
    kBody,
    kAnswering,  // the request is complete; the handler is asked
    kAwaitingAnswer,
    kSending,
    kLingering,
    kClosed,
  };

  Next ConsumeHead(std::string_view data);
  Next TakeHead(std::string_view buffer, size_t head_length);
  Next OnHead(std::string_view head, std::string_view rest);
  Next ConsumeBody(std::string_view data);
  void NoteProgress(size_t bytes_moved);

  const ExchangeRules& rules_;
  // What follows is the connection's: Restart sets each of these again.
  Phase phase_ = Phase::kHead;
  std::string pending_;             // an incomplete head
  size_t scanned_ = 0;              // bytes of pending_ already searched for the end of the head
  bool request_line_seen_ = false;  // the head's first line has arrived and is good
  bool handled_ = false;            // HEAD, GET or POST: the command handler answers
  bool deferred_ = false;
  RequestInfo request_;
  uint64_t body_left_ = 0;       // bytes of a declared body still to discard
  bool body_until_eof_ = false;  // POST without a length: its body ends with the half-close
  bool more_than_the_request_ = false;
  std::optional<ChunkedBodyReader> chunked_;  // a body in the chunked transfer coding
  uint64_t body_read_ = 0;
  Clock::time_point started_;
  Clock::time_point last_progress_;
};

}  // namespace http
