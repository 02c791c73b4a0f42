#include "net/uring_connection.h"

#include <sys/socket.h>

#include <cerrno>

#include "net/loop_rules.h"
#include "net/uring_loop.h"

namespace net {
namespace {

constexpr size_t kAnswerRoomKept = 1024;  // the service's own answers are a few hundred bytes
// An answer this small fits into a new connection's send buffer at once (the smallest the
// system allows is larger), so its sends complete whole, never waiting for the client.
constexpr size_t kAnswerSentWhole = 1024;

}  // namespace

UringConnection::UringConnection(UringLoop& loop, const http::ExchangeRules& rules, uint32_t slot,
                                 uint32_t place, uint32_t generation)
    : loop_(loop), exchange_(rules), slot_(slot), place_(place), generation_(generation) {}

void UringConnection::Reuse(uint32_t slot, uint32_t place, uint32_t generation) {
  exchange_.Restart();
  slot_ = slot;
  place_ = place;
  generation_ = generation;
  pending_ = UringOpSet();
  more_input_ = false;
  send_failed_ = false;
  out_.clear();
  if (out_.capacity() > kAnswerRoomKept) std::string().swap(out_);
  body_.reset();
  sent_ = 0;
  awaited_.reset();
}

// Tags a request of the connection's, which is pending until it has completed.
void UringConnection::MarkPending(io_uring_sqe* sqe, UringOp op) {
  io_uring_sqe_set_data64(sqe, Tagged(op).ToUserData());
  pending_.Add(op);
}

void UringConnection::Receive() {
  io_uring_sqe* sqe = loop_.Sqe();
  loop_.PrepareReceive(sqe, slot_);
  MarkPending(sqe, UringOp::kReceive);
}

void UringConnection::OnReceived(std::string_view data, const io_uring_cqe& cqe) {
  if (exchange_.Closed()) return;
  if (cqe.res == -ENOBUFS) return Receive();  // every buffer taken: they come back at once
  if (cqe.res < 0) return Close();
  if (cqe.res == 0) return Follow(exchange_.OnPeerClosed());
  Follow(exchange_.OnReceived(data));
}

void UringConnection::Follow(http::Exchange::Next next) {
  switch (next) {
    case http::Exchange::Next::kReceive:
      return Receive();
    case http::Exchange::Next::kContinue:
      return SendInterim();
    case http::Exchange::Next::kRespond:
      return Respond();
    case http::Exchange::Next::kClose:
      return Close();
  }
}

// Not linked to anything: the receive that follows waits for the body meanwhile.
void UringConnection::SendInterim() {
  io_uring_sqe* sqe = loop_.Sqe();
  io_uring_prep_send(sqe, static_cast<int>(slot_), http::Exchange::kContinueAnswer.data(),
                     http::Exchange::kContinueAnswer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  sqe->flags |= IOSQE_FIXED_FILE;
  MarkPending(sqe, UringOp::kInterim);
  Receive();
}

void UringConnection::OnInterimSent(const io_uring_cqe& cqe) {
  if (cqe.res != int{http::Exchange::kContinueAnswer.size()}) Close();
}

void UringConnection::Respond() {
  out_.clear();
  const auto open_channel = [this] { return awaited_ = loop_.OpenAnswerChannel(*this); };
  if (exchange_.Respond(open_channel, &out_, &body_)) SendAnswer();
}

void UringConnection::OnDeferredAnswer(const http::ResponseInfo& response) {
  if (!exchange_.AwaitingAnswer()) return;
  awaited_.reset();
  exchange_.Render(response, &out_, &body_);
  SendAnswer();
}

bool UringConnection::GiveUpAnswer() {
  if (!awaited_->Abandon()) return false;
  awaited_.reset();
  return true;
}

size_t UringConnection::AnswerSize() const { return out_.size() + (body_ ? body_->size() : 0); }

// The answer (or its unsent rest), hard-linked to a look whether the client has sent more:
// closing a socket with unread input makes the system reset the connection, which can destroy
// the answer before the client has read it. A send completes with what the system took, so that
// a client reading a long answer steadily counts as progress; the rest follows in the next
// round. A stopping server sends what fits at once.
void UringConnection::SendAnswer() {
  if (sent_ == 0 && ClosesWithTheAnswer()) return SendAnswerAndClose();
  loop_.Reserve(2);
  // The head first, then the body from where it lies: one piece per round.
  std::string_view piece = sent_ < out_.size()
                               ? std::string_view(out_).substr(sent_)
                               : std::string_view(*body_).substr(sent_ - out_.size());
  io_uring_sqe* send = loop_.Sqe();
  io_uring_prep_send(send, static_cast<int>(slot_), piece.data(), piece.size(),
                     MSG_NOSIGNAL | (loop_.ShuttingDown() ? MSG_DONTWAIT : 0));
  send->flags |= IOSQE_FIXED_FILE | IOSQE_IO_HARDLINK;
  MarkPending(send, UringOp::kSend);
  CheckForInput();
}

// A small answer to a request that came alone: nothing is left for the client to send, so the
// answer, a last look that drops whatever has come meanwhile (so that the close does not reset
// the connection) and the close are hard-linked, and submitted with the round. The answer is
// held (MSG_MORE) until the close lets it go with the FIN, so the service closes first, as the
// reactor does: the client does not wait for a later round, nor keep the connection's TIME_WAIT,
// which makes each of its later connects dearer (bench/RESULTS.md).
bool UringConnection::ClosesWithTheAnswer() const {
  return !loop_.ShuttingDown() && !exchange_.MoreThanTheRequest() &&
         AnswerSize() <= kAnswerSentWhole;
}

void UringConnection::SendAnswerAndClose() {
  const std::string_view pieces[] = {out_, body_ ? std::string_view(*body_) : std::string_view()};
  loop_.Reserve(4);  // the pieces, the look and the close, as one chain
  for (std::string_view piece : pieces) {
    if (piece.empty()) continue;
    io_uring_sqe* send = loop_.Sqe();
    io_uring_prep_send(send, static_cast<int>(slot_), piece.data(), piece.size(),
                       MSG_NOSIGNAL | MSG_WAITALL | MSG_MORE);
    send->flags |= IOSQE_FIXED_FILE | IOSQE_IO_HARDLINK | IOSQE_CQE_SKIP_SUCCESS;
    io_uring_sqe_set_data64(send, UringTag::Of(UringOp::kIgnored).ToUserData());
  }
  io_uring_sqe* check = loop_.Sqe();
  loop_.PrepareCheck(check, slot_);
  check->flags |= IOSQE_IO_HARDLINK | IOSQE_CQE_SKIP_SUCCESS;
  io_uring_sqe_set_data64(check, UringTag::Of(UringOp::kIgnored).ToUserData());
  exchange_.Close();
  loop_.CloseSlot(slot_, Tagged(UringOp::kClose));
}

// Pending beside the send, so that a close cancels both.
void UringConnection::CheckForInput() {
  io_uring_sqe* check = loop_.Sqe();
  loop_.PrepareCheck(check, slot_);
  MarkPending(check, UringOp::kCheck);
}

void UringConnection::OnSent(const io_uring_cqe& cqe) {
  if (cqe.res < 0) {
    send_failed_ = true;
    return;
  }
  sent_ += static_cast<size_t>(cqe.res);
  exchange_.OnSent(static_cast<size_t>(cqe.res));
}

// Once the answer is out, whether the client has sent more decides between closing and
// lingering (see loop_rules.h).
void UringConnection::OnChecked(const io_uring_cqe& cqe) {
  if (exchange_.Closed()) return;
  if (send_failed_) return Close();
  if (cqe.res > 0) more_input_ = true;
  if (sent_ < AnswerSize()) return loop_.ShuttingDown() ? Close() : SendAnswer();
  if (AfterAnswerSent(more_input_, loop_.ShuttingDown()) == AfterAnswer::kClose) return Close();
  Linger();
}

// The sending side is shut down, and what the client sends is read and dropped.
void UringConnection::Linger() {
  exchange_.StartLingering();
  loop_.Reserve(2);  // the shutdown, linked to the receive
  io_uring_sqe* sqe = loop_.Sqe();
  io_uring_prep_shutdown(sqe, static_cast<int>(slot_), SHUT_WR);
  sqe->flags |= IOSQE_FIXED_FILE | IOSQE_IO_LINK | IOSQE_CQE_SKIP_SUCCESS;
  io_uring_sqe_set_data64(sqe, UringTag::Of(UringOp::kIgnored).ToUserData());
  Receive();
}

// What is still pending is cancelled first, so that the close is not left waiting for it; the
// connection goes once the close has completed.
void UringConnection::Close() {
  if (exchange_.Closed()) return;
  exchange_.Close();
  loop_.Reserve(pending_.Size() + 1);  // the cancellations, hard-linked to the close
  pending_.ForEach([&](UringOp op) {
    io_uring_sqe* sqe = loop_.Sqe();
    io_uring_prep_cancel64(sqe, Tagged(op).ToUserData(), 0);
    sqe->flags |= IOSQE_IO_HARDLINK;
    io_uring_sqe_set_data64(sqe, UringTag::Of(UringOp::kIgnored).ToUserData());
  });
  loop_.CloseSlot(slot_, Tagged(UringOp::kClose));
}

void UringConnection::ReleaseAnswer() {
  body_.reset();
  if (out_.capacity() > kAnswerRoomKept) std::string().swap(out_);
}

}  // namespace net
