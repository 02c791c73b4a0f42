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

void Connection::Respond() {
  phase_ = Phase::kAwaitingAnswer;
  std::string& out = loop_.ResponseBuffer();
  out.clear();
  if (exchange_.Respond([this] { return MakeSender(); }, &out)) Write(out);
}

// The answer comes back to the loop's thread; the loop keeps running until it has.
DeferredAnswer::Sender Connection::MakeSender() {
  auto keep_running = std::make_shared<decltype(loop_.KeepRunning())>(loop_.KeepRunning());
  return [self = shared_from_this(), keep_running](ResponseInfo&& response) {
    asio::post(self->loop_.context(),
               [self, keep_running, response = std::move(response)]() mutable {
                 self->OnDeferredAnswer(response);
                 keep_running.reset();
               });
  };
}

void Connection::OnDeferredAnswer(const ResponseInfo& response) {
  if (phase_ != Phase::kAwaitingAnswer) return;
  std::string& out = loop_.ResponseBuffer();
  out.clear();
  exchange_.Render(response, &out);
  Write(out);
}

// Tries to write at once (a small answer fits into the socket's buffer); only what does not fit
// is copied and sent as the socket becomes writable.
void Connection::Write(std::string_view bytes) {
  phase_ = Phase::kWriting;
  platform::IoResult sent = platform::SendSome(native_, bytes.data(), bytes.size());
  if (sent.status == platform::IoStatus::kFailed) return Close();
  exchange_.OnSent(sent.bytes);
  if (sent.bytes == bytes.size()) return AfterResponse();
  if (loop_.ShuttingDown()) return Close();  // a stopping server answers what it can at once
  pending_.assign(bytes.substr(sent.bytes));
  pending_sent_ = 0;
  WaitWritable();
}

void Connection::WritePending() {
  std::string_view rest = std::string_view(pending_).substr(pending_sent_);
  platform::IoResult sent = platform::SendSome(native_, rest.data(), rest.size());
  if (sent.status == platform::IoStatus::kFailed) return Close();
  pending_sent_ += sent.bytes;
  exchange_.OnSent(sent.bytes);
  if (pending_sent_ < pending_.size()) return WaitWritable();
  pending_ = std::string();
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
