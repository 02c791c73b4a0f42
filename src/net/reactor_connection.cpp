#include "net/reactor_connection.h"

#include <utility>

#include "net/loop_rules.h"
#include "net/reactor_loop.h"

namespace net {
namespace {

// Reads served for one connection before the loop turns to others.
constexpr int kReadsPerTurn = 16;

}  // namespace

ReactorConnection::ReactorConnection(ReactorLoop& loop, platform::NativeSocket socket,
                                     asio::ip::tcp protocol)
    : loop_(loop), native_(socket), protocol_(protocol), exchange_(loop.state()) {}

ReactorConnection::ReactorConnection(ReactorLoop& loop, asio::ip::tcp::socket socket)
    // The protocol serves only to register a socket, and this one is registered already.
    : ReactorConnection(loop, static_cast<platform::NativeSocket>(socket.native_handle()),
                        asio::ip::tcp::v4()) {
  std::error_code ignored;
  socket.non_blocking(true, ignored);
  socket_.emplace(std::move(socket));
}

ReactorConnection::~ReactorConnection() { Close(); }

void ReactorConnection::Start() {
  loop_.Track(this);
  ReadAvailable();  // the request has usually arrived with the connection
}

void ReactorConnection::Close() {
  if (exchange_.Closed()) return;
  exchange_.Close();
  if (socket_) {
    std::error_code ignored;
    socket_->close(ignored);  // leaves the reactor, cancels the waits, closes
  } else {
    platform::CloseSocket(native_);
  }
  loop_.Untrack(this);
  loop_.state().ReleaseConnectionSlot();
}

// Edge-triggered readiness: the socket is read until it would block before waiting again, or
// the rest is left for a posted turn so that one busy client cannot hold the loop.
void ReactorConnection::ReadAvailable() {
  for (int turn = 0; turn < kReadsPerTurn; ++turn) {
    if (!exchange_.Receiving()) return;
    asio::mutable_buffer buffer = loop_.ReadBuffer();
    char* data = static_cast<char*>(buffer.data());
    platform::IoResult read = platform::ReceiveSome(native_, data, buffer.size());
    switch (read.status) {
      case platform::IoStatus::kWouldBlock:
        return WaitReadable();
      case platform::IoStatus::kPeerClosed:
        Follow(exchange_.OnPeerClosed());
        return;
      case platform::IoStatus::kFailed:
        return Close();
      case platform::IoStatus::kDone:
        break;
    }
    if (!Follow(exchange_.OnReceived(std::string_view(data, read.bytes)))) return;
  }
  asio::post(loop_.context(), [self = shared_from_this()] { self->ReadAvailable(); });
}

bool ReactorConnection::Follow(http::Exchange::Next next) {
  switch (next) {
    case http::Exchange::Next::kReceive:
      return true;
    case http::Exchange::Next::kContinue:
      if (!SendInterim(http::Exchange::kContinueAnswer)) break;
      return true;
    case http::Exchange::Next::kRespond:
      Respond();
      return false;
    case http::Exchange::Next::kClose:
      break;
  }
  Close();
  return false;
}

bool ReactorConnection::Register() {
  if (socket_) return true;
  socket_.emplace(loop_.context());
  std::error_code error;
  socket_->assign(protocol_, static_cast<asio::ip::tcp::socket::native_handle_type>(native_),
                  error);
  if (!error) return true;
  socket_.reset();  // never registered: Close closes the native socket itself
  Close();
  return false;
}

void ReactorConnection::WaitReadable() {
  if (!Register()) return;
  socket_->async_wait(asio::ip::tcp::socket::wait_read,
                      [self = shared_from_this()](const std::error_code& error) {
                        if (error) return self->Close();
                        self->ReadAvailable();
                      });
}

void ReactorConnection::WaitWritable() {
  if (!Register()) return;
  socket_->async_wait(asio::ip::tcp::socket::wait_write,
                      [self = shared_from_this()](const std::error_code& error) {
                        if (error || self->exchange_.Closed()) return self->Close();
                        self->WritePending();
                      });
}

bool ReactorConnection::SendInterim(std::string_view bytes) {
  platform::IoResult sent = platform::SendSome(native_, bytes.data(), bytes.size());
  if (sent.status == platform::IoStatus::kFailed || sent.bytes != bytes.size()) return false;
  exchange_.OnSent(sent.bytes);
  return true;
}

void ReactorConnection::Respond() {
  std::string& out = loop_.ResponseBuffer();
  out.clear();
  std::shared_ptr<const std::string> body;
  if (exchange_.Respond([this] { return OpenAnswerChannel(); }, &out, &body)) {
    Write(out, std::move(body));
  }
}

// The answer comes back to the loop's thread; the loop keeps running until it has. What the
// sender holds goes with the posted task, so that the connection and the guard are released on
// the loop's thread, the connection first.
std::shared_ptr<http::AnswerChannel> ReactorConnection::OpenAnswerChannel() {
  auto keep_running = std::make_shared<decltype(loop_.KeepRunning())>(loop_.KeepRunning());
  awaited_ = std::make_shared<http::AnswerChannel>(
      [self = shared_from_this(), keep_running](http::ResponseInfo&& response) mutable {
        asio::io_context& context = self->loop_.context();
        asio::post(context, [self = std::move(self), keep_running = std::move(keep_running),
                             response = std::move(response)]() mutable {
          self->OnDeferredAnswer(response);
          self.reset();
          keep_running.reset();
        });
      });
  return awaited_;
}

void ReactorConnection::OnDeferredAnswer(const http::ResponseInfo& response) {
  awaited_.reset();
  if (!exchange_.AwaitingAnswer()) return;
  std::string& out = loop_.ResponseBuffer();
  out.clear();
  std::shared_ptr<const std::string> body;
  exchange_.Render(response, &out, &body);
  Write(out, std::move(body));
}

void ReactorConnection::GiveUpAnswer() {
  if (!awaited_) return;
  std::shared_ptr<ReactorConnection> keep = shared_from_this();  // the sender may hold the last one
  if (awaited_->Abandon()) {
    awaited_.reset();
    Close();
  }
}

// Tries to write at once (a small answer fits into the socket's buffer); only what of the head
// does not fit is copied, and the rest is sent as the socket becomes writable.
void ReactorConnection::Write(std::string_view head, std::shared_ptr<const std::string> body) {
  platform::IoResult sent = platform::SendSome(native_, head.data(), head.size());
  if (sent.status == platform::IoStatus::kFailed) return Close();
  exchange_.OnSent(sent.bytes);
  pending_.assign(head.substr(sent.bytes));
  pending_sent_ = 0;
  body_ = std::move(body);
  body_sent_ = 0;
  WritePending();
}

std::string_view ReactorConnection::Unsent() const {
  if (pending_sent_ < pending_.size()) return std::string_view(pending_).substr(pending_sent_);
  if (body_) return std::string_view(*body_).substr(body_sent_);
  return {};
}

void ReactorConnection::WritePending() {
  for (std::string_view rest = Unsent(); !rest.empty(); rest = Unsent()) {
    platform::IoResult sent = platform::SendSome(native_, rest.data(), rest.size());
    if (sent.status == platform::IoStatus::kFailed) return Close();
    exchange_.OnSent(sent.bytes);
    (pending_sent_ < pending_.size() ? pending_sent_ : body_sent_) += sent.bytes;
    if (sent.bytes < rest.size()) {
      if (loop_.ShuttingDown()) return Close();  // a stopping server answers what it can at once
      return WaitWritable();
    }
  }
  pending_ = std::string();
  body_.reset();
  AfterResponse();
}

// Whether the client has sent more decides between closing and lingering (see loop_rules.h).
void ReactorConnection::AfterResponse() {
  asio::mutable_buffer buffer = loop_.ReadBuffer();
  platform::IoResult read =
      platform::ReceiveSome(native_, static_cast<char*>(buffer.data()), buffer.size());
  const bool sent_more = read.status == platform::IoStatus::kDone;
  if (AfterAnswerSent(sent_more, loop_.ShuttingDown()) == AfterAnswer::kClose) return Close();
  platform::ShutdownSend(native_);
  exchange_.StartLingering();
  ReadAvailable();
}

}  // namespace net
