#pragma once

// One connection of an io_uring loop (uring_loop.h): the http::Exchange fed by the receives its
// loop completes, its answer sent hard-linked to a look for further input, then a close, each
// request submitted with the others of the loop's round; a small answer to a request that came
// alone is sent hard-linked to the look and the close at once, held to leave with the FIN.
//
// A connection is named in its requests by its place among the loop's connections and that
// place's generation (a UringTag), so that a late completion for an earlier connection of a
// reused place is told apart and dropped by the loop. Its socket is in a slot of the ring's file
// table. Everything here runs on the loop's thread.

#include <liburing.h>

#include <bit>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "http/answer_channel.h"
#include "http/exchange.h"

namespace net {

class UringLoop;

// What a request does.
enum class UringOp : uint8_t {
  // The loop's own requests.
  kAccept = 1,
  kBackoffOver,  // the accept back-off has passed
  kWake,
  kSweep,
  // A connection's.
  kReceive,  // the request, or the input dropped while lingering
  kSend,     // a piece of its answer
  kCheck,    // the look for input hard-linked to that send
  kInterim,  // "100 Continue"
  kClose,
  kRefused,  // the close of a connection that was not served
  kIgnored,  // cancellations, a shutdown of the sending side
};

// A request's user_data, which its completion brings back: what the request does, and whom it
// is for. A connection's name its place among the loop's connections and the place's generation;
// the loop's own name a listener (accepting), a slot (a refused connection's close) or nothing.
struct UringTag {
  // Generations are counted modulo this: what fits beside the op's 8 bits and the index's 32.
  static constexpr uint32_t kGenerations = uint32_t{1} << 24;

  UringOp op;
  uint32_t generation;
  uint32_t index;

  static UringTag Of(UringOp op, uint32_t index = 0) { return {op, 0, index}; }  // the loop's own

  uint64_t ToUserData() const {
    return uint64_t{static_cast<uint8_t>(op)} | (uint64_t{generation % kGenerations} << 8) |
           (uint64_t{index} << 32);
  }
  static UringTag FromUserData(uint64_t data) {
    return {static_cast<UringOp>(data & 0xFF), static_cast<uint32_t>((data >> 8) % kGenerations),
            static_cast<uint32_t>(data >> 32)};
  }
};

// The requests a connection has in flight, at most one of each kind: what a close cancels.
class UringOpSet {
 public:
  void Add(UringOp op) { bits_ |= Bit(op); }
  void Remove(UringOp op) { bits_ &= ~Bit(op); }
  unsigned Size() const { return static_cast<unsigned>(std::popcount(bits_)); }
  // In the order of UringOp: an answer's send before the look for input linked to it.
  template <typename Visit>
  void ForEach(Visit visit) const {
    for (uint32_t rest = bits_; rest != 0; rest &= rest - 1) {
      visit(static_cast<UringOp>(std::countr_zero(rest)));
    }
  }

 private:
  static_assert(static_cast<unsigned>(UringOp::kIgnored) < 32, "a bit for every op");
  static uint32_t Bit(UringOp op) { return uint32_t{1} << static_cast<unsigned>(op); }
  uint32_t bits_ = 0;
};

// Where the connection is in its life is its exchange's to say (Exchange::Receiving and the
// others); what the transport adds is the requests in flight and the answer's bytes, which must
// stay alive until the kernel has sent them.
class UringConnection {
 public:
  UringConnection(UringLoop& loop, const http::ExchangeRules& rules, uint32_t slot, uint32_t place,
                  uint32_t generation);
  UringConnection(const UringConnection&) = delete;
  UringConnection& operator=(const UringConnection&) = delete;

  // Readies one that has served a connection of the loop's for the slot's next, as if made anew
  // but for the room of its buffers, which the next answer is likely to need as well. A large
  // answer's room is let go, so that the spare connections hold little.
  void Reuse(uint32_t slot, uint32_t place, uint32_t generation);

  uint32_t slot() const { return slot_; }
  uint32_t place() const { return place_; }
  uint32_t generation() const { return generation_; }  // the place's, below kGenerations
  UringTag Tagged(UringOp op) const { return {op, generation_, place_}; }

  void Start() { Receive(); }
  // A request of this connection's has completed: it is no longer pending. Called before the
  // completion's own handler below.
  void Completed(UringOp op) { pending_.Remove(op); }
  void OnReceived(std::string_view data, const io_uring_cqe& cqe);
  void OnSent(const io_uring_cqe& cqe);
  void OnChecked(const io_uring_cqe& cqe);
  void OnInterimSent(const io_uring_cqe& cqe);
  void OnDeferredAnswer(const http::ResponseInfo& response);

  bool Expired(http::Exchange::Clock::time_point now) const { return exchange_.Expired(now); }
  bool AwaitingAnswer() const { return exchange_.AwaitingAnswer(); }
  // Its close is submitted: the loop lets it go once that has completed.
  bool Closed() const { return exchange_.Closed(); }
  // For a stopping loop: gives the awaited answer up and returns true, unless its work has been
  // committed (then the answer is still to come, and the connection stays).
  // REQUIRES: AwaitingAnswer()
  bool GiveUpAnswer();
  // Cancels what is still pending and closes the socket, without (further) answer. Idempotent.
  void Close();
  // Its close has completed. A connection kept for reuse holds nothing of its answer: a large
  // key file's bytes would otherwise stay alive with every spare connection that last sent them.
  void ReleaseAnswer();

 private:
  void MarkPending(io_uring_sqe* sqe, UringOp op);
  void Receive();
  void Follow(http::Exchange::Next next);
  void SendInterim();
  void Respond();
  size_t AnswerSize() const;
  void SendAnswer();
  bool ClosesWithTheAnswer() const;
  void SendAnswerAndClose();
  void CheckForInput();
  void Linger();

  UringLoop& loop_;
  http::Exchange exchange_;
  uint32_t slot_;  // of the ring's file table
  uint32_t place_;
  uint32_t generation_;
  UringOpSet pending_;        // tagged by MarkPending, taken out by Completed
  bool more_input_ = false;   // the client sent more after its request
  bool send_failed_ = false;  // the answer's send: the look for input linked to it closes
  std::string out_;  // the answer's head (and a small body), alive until its send has completed
  std::shared_ptr<const std::string> body_;       // a large body, sent after `out_`
  size_t sent_ = 0;                               // bytes of both the system has taken
  std::shared_ptr<http::AnswerChannel> awaited_;  // while the handler has the answer in hand
};

}  // namespace net
