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

bool IsWouldBlock(const std::error_code& error) {
  return error == asio::error::would_block || error == asio::error::try_again;
}

}  // namespace

Connection::Connection(EventLoop& loop, asio::ip::tcp::socket socket)
    : loop_(loop), socket_(std::move(socket)), started_(Clock::now()), last_progress_(started_) {}

Connection::~Connection() { Close(); }

void Connection::Start() {
  loop_.Track(this);
  std::error_code ignored;
  socket_.non_blocking(true, ignored);
  ReadAvailable();  // the request has usually arrived with the connection
}

void Connection::Close() {
  if (phase_ == Phase::kClosed) return;
  phase_ = Phase::kClosed;
  std::error_code ignored;
  socket_.close(ignored);
  loop_.Untrack(this);
  loop_.state().open_connections.fetch_sub(1, std::memory_order_relaxed);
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
    std::error_code error;
    asio::mutable_buffer buffer = loop_.ReadBuffer();
    size_t n = socket_.read_some(buffer, error);
    if (IsWouldBlock(error)) return WaitReadable();
    if (error == asio::error::eof) return OnPeerClosed();
    if (error) return Close();
    last_progress_ = Clock::now();
    if (!Consume(std::string_view(static_cast<const char*>(buffer.data()), n))) return;
  }
  asio::post(loop_.context(), [self = shared_from_this()] { self->ReadAvailable(); });
}

void Connection::WaitReadable() {
  socket_.async_wait(asio::ip::tcp::socket::wait_read,
                     [self = shared_from_this()](const std::error_code& error) {
                       if (error) return self->Close();
                       self->ReadAvailable();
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
  size_t end = FindHeadEnd(pending_, scanned_);
  scanned_ = pending_.size();
  if (end != 0) {
    std::string buffer = std::move(pending_);
    pending_.clear();
    return TakeHead(buffer, end);
  }
  if (pending_.size() <= loop_.state().limits.max_head_bytes) return true;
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

  if (parsed.content_length) {
    if (*parsed.content_length > loop_.state().limits.max_body_bytes) {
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
// is copied and sent asynchronously.
void Connection::Write(std::string_view bytes) {
  std::error_code error;
  size_t n = socket_.write_some(asio::buffer(bytes.data(), bytes.size()), error);
  if (error && !IsWouldBlock(error)) return Close();
  if (n == bytes.size()) return AfterResponse();
  pending_.assign(bytes.substr(n));
  asio::async_write(socket_, asio::buffer(pending_),
                    [self = shared_from_this()](const std::error_code& write_error, size_t) {
                      if (write_error || self->phase_ == Phase::kClosed) return self->Close();
                      self->pending_ = std::string();
                      self->AfterResponse();
                    });
}

// Closing a socket that still has unread input makes the system reset the connection, which
// can destroy the answer before the client has read it. So when the client has sent more, the
// sending side is shut down first and the rest is read and dropped until the client closes or
// a limit strikes.
void Connection::AfterResponse() {
  std::error_code error;
  size_t n = socket_.read_some(loop_.ReadBuffer(), error);
  if (error || n == 0) return Close();  // nothing more pending (or the client is gone)
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, error);
  phase_ = Phase::kLingering;
  last_progress_ = Clock::now();
  ReadAvailable();
}

}  // namespace http
