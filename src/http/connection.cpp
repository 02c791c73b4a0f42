#include "http/connection.h"

#include <utility>

#include "http/reactor_loop.h"

namespace http {
namespace {

// Reads served for one connection before the loop turns to others.
constexpr int kReadsPerTurn = 16;

}  // namespace

Connection::Connection(ReactorLoop& loop, platform::NativeSocket socket, asio::ip::tcp protocol)
    : loop_(loop), native_(socket), protocol_(protocol), exchange_(loop.state()) {}

Connection::Connection(ReactorLoop& loop, asio::ip::tcp::socket socket)
    // The protocol serves only to register a socket, and this one is registered already.
    : Connection(loop, static_cast<platform::NativeSocket>(socket.native_handle()),
                 asio::ip::tcp::v4()) {
  std::error_code ignored;
  socket.non_blocking(true, ignored);
  socket_.emplace(std::move(socket));
}

Connection::~Connection() { Close(); }

void Connection::Start() {
  loop_.Track(this);
  ReadAvailable();  // the request has usually arrived with the connection
}

void Connection::Close() {
  if (phase_ == Phase::kClosed) return;
  phase_ = Phase::kClosed;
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
void Connection::ReadAvailable() {
  for (int turn = 0; turn < kReadsPerTurn; ++turn) {
    if (phase_ != Phase::kReading) return;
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

bool Connection::Follow(Exchange::Next next) {
  switch (next) {
    case Exchange::Next::kReceive:
      return true;
    case Exchange::Next::kContinue:
      if (!SendInterim(Exchange::kContinueAnswer)) break;
      return true;
    case Exchange::Next::kRespond:
      Respond();
      return false;
    case Exchange::Next::kClose:
      break;
  }
  Close();
  return false;
}

bool Connection::Register() {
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

void Connection::WaitReadable() {
  if (!Register()) return;
  socket_->async_wait(asio::ip::tcp::socket::wait_read,
                      [self = shared_from_this()](const std::error_code& error) {
                        if (error) return self->Close();
                        self->ReadAvailable();
                      });
}

void Connection::WaitWritable() {
  if (!Register()) return;
  socket_->async_wait(asio::ip::tcp::socket::wait_write,
                      [self = shared_from_this()](const std::error_code& error) {
                        if (error || self->phase_ == Phase::kClosed) return self->Close();
                        self->WritePending();
                      });
}

bool Connection::SendInterim(std::string_view bytes) {
  platform::IoResult sent = platform::SendSome(native_, bytes.data(), bytes.size());
  if (sent.status == platform::IoStatus::kFailed || sent.bytes != bytes.size()) return false;
  exchange_.OnSent(sent.bytes);
  return true;
}

void Connection::Respond() {
  phase_ = Phase::kAwaitingAnswer;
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
std::shared_ptr<AnswerChannel> Connection::OpenAnswerChannel() {
  auto keep_running = std::make_shared<decltype(loop_.KeepRunning())>(loop_.KeepRunning());
  awaited_ = std::make_shared<AnswerChannel>(
      [self = shared_from_this(), keep_running](ResponseInfo&& response) mutable {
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

void Connection::OnDeferredAnswer(const ResponseInfo& response) {
  awaited_.reset();
  if (phase_ != Phase::kAwaitingAnswer) return;
  std::string& out = loop_.ResponseBuffer();
  out.clear();
  std::shared_ptr<const std::string> body;
  exchange_.Render(response, &out, &body);
  Write(out, std::move(body));
}

void Connection::GiveUpAnswer() {
  if (!awaited_) return;
  std::shared_ptr<Connection> keep = shared_from_this();  // the sender may hold the last one
  if (awaited_->Abandon()) {
    awaited_.reset();
    Close();
  }
}

// Tries to write at once (a small answer fits into the socket's buffer); only what of the head
// does not fit is copied, and the rest is sent as the socket becomes writable.
void Connection::Write(std::string_view head, std::shared_ptr<const std::string> body) {
  phase_ = Phase::kWriting;
  platform::IoResult sent = platform::SendSome(native_, head.data(), head.size());
  if (sent.status == platform::IoStatus::kFailed) return Close();
  exchange_.OnSent(sent.bytes);
  pending_.assign(head.substr(sent.bytes));
  pending_sent_ = 0;
  body_ = std::move(body);
  body_sent_ = 0;
  WritePending();
}

std::string_view Connection::Unsent() const {
  if (pending_sent_ < pending_.size()) return std::string_view(pending_).substr(pending_sent_);
  if (body_) return std::string_view(*body_).substr(body_sent_);
  return {};
}

void Connection::WritePending() {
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

// Closing a socket that still has unread input makes the system reset the connection, which
// can destroy the answer before the client has read it. So when the client has sent more, the
// sending side is shut down first and the rest is read and dropped until the client closes or
// a limit strikes.
void Connection::AfterResponse() {
  asio::mutable_buffer buffer = loop_.ReadBuffer();
  platform::IoResult read =
      platform::ReceiveSome(native_, static_cast<char*>(buffer.data()), buffer.size());
  // Nothing more pending, or the client is gone, or the server is stopping.
  if (read.status != platform::IoStatus::kDone || loop_.ShuttingDown()) return Close();
  platform::ShutdownSend(native_);
  exchange_.StartLingering();
  phase_ = Phase::kReading;
  ReadAvailable();
}

}  // namespace http
