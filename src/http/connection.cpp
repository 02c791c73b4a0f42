#include "http/connection.h"

#include <algorithm>
#include <exception>

#include "http/document_path.h"
#include "http/event_loop.h"
#include "http/request_parser.h"

namespace http {
namespace {

// Reads served for one connection before the loop turns to others.
constexpr int kReadsPerTurn = 16;

std::string UpperCase(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
  }
  return upper;
}

}  // namespace

Connection::Connection(EventLoop& loop, platform::NativeSocket socket, asio::ip::tcp protocol)
    : loop_(loop),
      native_(socket),
      protocol_(protocol),
      started_(Clock::now()),
      last_progress_(started_) {}

Connection::Connection(EventLoop& loop, asio::ip::tcp::socket socket)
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
  loop_.state().open_connections.fetch_sub(1, std::memory_order_relaxed);
}

// Progress in either direction keeps a connection from being idle: a client that reads a long
// answer steadily is as alive as one that sends. One that does neither is dropped.
void Connection::NoteProgress(size_t bytes_moved) {
  if (bytes_moved > 0) last_progress_ = Clock::now();
}

bool Connection::Expired(Clock::time_point now) const {
  const Limits& limits = loop_.state().limits;
  return now - last_progress_ >= limits.idle_timeout || now - started_ >= limits.request_timeout;
}

// Edge-triggered readiness: the socket is read until it would block before waiting again, or
// the rest is left for a posted turn so that one busy client cannot hold the loop.
void Connection::ReadAvailable() {
  for (int turn = 0; turn < kReadsPerTurn; ++turn) {
    if (phase_ == Phase::kClosed) return;
    asio::mutable_buffer buffer = loop_.ReadBuffer();
    char* data = static_cast<char*>(buffer.data());
    platform::IoResult read = platform::ReceiveSome(native_, data, buffer.size());
    switch (read.status) {
      case platform::IoStatus::kWouldBlock:
        return WaitReadable();
      case platform::IoStatus::kPeerClosed:
        return OnPeerClosed();
      case platform::IoStatus::kFailed:
        return Close();
      case platform::IoStatus::kDone:
        break;
    }
    NoteProgress(read.bytes);
    if (!Consume(std::string_view(data, read.bytes))) return;
  }
  asio::post(loop_.context(), [self = shared_from_this()] { self->ReadAvailable(); });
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

bool Connection::Consume(std::string_view data) {
  switch (phase_) {
    case Phase::kHead:
      return ConsumeHead(data);
    case Phase::kBody:
      return ConsumeBody(data);
    case Phase::kLingering:
      return true;  // whatever follows the answered request is read and dropped
    case Phase::kWriting:
    case Phase::kClosed:
      break;
  }
  return false;
}

bool Connection::ConsumeHead(std::string_view data) {
  if (pending_.empty()) {
    data.remove_prefix(LeadingLineBreaks(data));
    // Usually the whole head arrives in one read: it is parsed where it lies, without a copy.
    if (size_t end = FindHeadEnd(data)) return TakeHead(data, end);
  }
  pending_.append(data);  // the rest of the head is still on its way
  const size_t scanned = scanned_;
  scanned_ = pending_.size();
  if (size_t end = FindHeadEnd(pending_, scanned)) {
    std::string buffer = std::move(pending_);
    pending_.clear();
    return TakeHead(buffer, end);
  }
  // A head that can never be answered is closed now rather than at a time limit.
  if (JudgePartialHead(pending_, scanned, loop_.state().limits.max_head_bytes,
                       &request_line_seen_) == HeadStatus::kPartial) {
    return true;
  }
  Close();
  return false;
}

bool Connection::TakeHead(std::string_view buffer, size_t head_length) {
  if (head_length > loop_.state().limits.max_head_bytes) {
    Close();
    return false;
  }
  return OnHead(buffer.substr(0, head_length), buffer.substr(head_length));
}

bool Connection::OnHead(std::string_view head, std::string_view rest) {
  RequestHead parsed;
  if (ParseRequestHead(head, &parsed).status != HeadStatus::kComplete) {
    Close();
    return false;
  }
  request_.Command = UpperCase(parsed.method);
  handled_ = request_.Command == "GET" || request_.Command == "HEAD" || request_.Command == "POST";
  if (handled_) request_.Document = DocumentPathFromTarget(parsed.target);

  const Limits& limits = loop_.state().limits;
  if (parsed.chunked) {
    chunked_.emplace(limits.max_body_bytes, limits.max_head_bytes);
  } else if (parsed.content_length) {
    if (*parsed.content_length > limits.max_body_bytes) {
      Close();
      return false;
    }
    body_left_ = *parsed.content_length;
  } else {
    body_until_eof_ = request_.Command == "POST";
  }
  phase_ = Phase::kBody;
  return ConsumeBody(rest);
}

bool Connection::ConsumeBody(std::string_view data) {
  if (chunked_) {
    switch (chunked_->Consume(data).status) {
      case ChunkedBodyReader::Status::kMore:
        return true;
      case ChunkedBodyReader::Status::kDone:
        Respond();  // as after a body of known length: what follows is never read
        return false;
      case ChunkedBodyReader::Status::kBad:
        Close();
        return false;
    }
  }
  if (body_until_eof_) {
    body_read_ += data.size();
    if (body_read_ <= loop_.state().limits.max_body_bytes) return true;
    Close();
    return false;
  }
  body_left_ -= std::min<uint64_t>(body_left_, data.size());
  if (body_left_ > 0) return true;
  Respond();  // anything after the body is a further request, which is never read
  return false;
}

void Connection::OnPeerClosed() {
  if (phase_ == Phase::kBody && body_until_eof_) return Respond();
  Close();  // an unfinished request gets no answer; a lingering one is done
}

void Connection::Respond() {
  phase_ = Phase::kWriting;
  ResponseInfo response;
  if (handled_) {
    Context context;
    try {
      loop_.state().handler(context, request_, response);
    } catch (const std::exception& failure) {
      response.ResponseNo = 500;
      response.ResponseText = "Internal Server Error";
      response.Content = failure.what();
    }
  }
  std::string& out = loop_.ResponseBuffer();
  out.clear();
  RenderResponse(response, request_.Command != "HEAD", &out);
  last_progress_ = Clock::now();
  Write(out);
}

// Tries to write at once (a small answer fits into the socket's buffer); only what does not fit
// is copied and sent as the socket becomes writable.
void Connection::Write(std::string_view bytes) {
  platform::IoResult sent = platform::SendSome(native_, bytes.data(), bytes.size());
  if (sent.status == platform::IoStatus::kFailed) return Close();
  NoteProgress(sent.bytes);
  if (sent.bytes == bytes.size()) return AfterResponse();
  pending_.assign(bytes.substr(sent.bytes));
  pending_sent_ = 0;
  WaitWritable();
}

void Connection::WritePending() {
  std::string_view rest = std::string_view(pending_).substr(pending_sent_);
  platform::IoResult sent = platform::SendSome(native_, rest.data(), rest.size());
  if (sent.status == platform::IoStatus::kFailed) return Close();
  NoteProgress(sent.bytes);
  pending_sent_ += sent.bytes;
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
  // Nothing more pending, or the client is gone.
  if (read.status != platform::IoStatus::kDone) return Close();
  platform::ShutdownSend(native_);
  phase_ = Phase::kLingering;
  last_progress_ = Clock::now();
  ReadAvailable();
}

}  // namespace http
