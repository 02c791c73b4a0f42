#include "http/exchange.h"

#include <algorithm>
#include <exception>

#include "common/ascii.h"
#include "http/document_path.h"
#include "http/request_parser.h"

namespace http {

Exchange::Exchange(const ExchangeRules& rules) : rules_(rules) { Restart(); }

// Field by field: assigning a freshly made exchange cost nearly twice as much under 500
// connections.
void Exchange::Restart() {
  phase_ = Phase::kHead;
  std::string().swap(pending_);
  scanned_ = 0;
  request_line_seen_ = false;
  handled_ = false;
  deferred_ = false;
  request_.Command.clear();
  request_.Document.clear();
  request_.Origin.reset();
  request_.Host.reset();
  request_.SecFetchSite.reset();
  body_left_ = 0;
  body_until_eof_ = false;
  more_than_the_request_ = false;
  chunked_.reset();
  body_read_ = 0;
  // Bytes that came with the connection reset the idle clock at once; a silent connection has
  // been idle since before it was taken in.
  started_ = rules_.now();
  last_progress_ = started_ - rules_.silent_arrival_credit;
}

Exchange::Next Exchange::OnReceived(std::string_view data) {
  NoteProgress(data.size());
  switch (phase_) {
    case Phase::kHead:
      return ConsumeHead(data);
    case Phase::kBody:
      return ConsumeBody(data);
    case Phase::kLingering:
      return Next::kReceive;  // whatever follows the answered request is read and dropped
    case Phase::kAnswering:
    case Phase::kAwaitingAnswer:
    case Phase::kSending:
    case Phase::kClosed:
      break;
  }
  return Next::kClose;
}

Exchange::Next Exchange::OnPeerClosed() {
  if (phase_ == Phase::kBody && body_until_eof_) {
    phase_ = Phase::kAnswering;
    return Next::kRespond;
  }
  return Next::kClose;  // an unfinished request gets no answer; a lingering one is done
}

Exchange::Next Exchange::ConsumeHead(std::string_view data) {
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
    pending_ = std::string();
    return TakeHead(buffer, end);
  }
  // A head that can never be answered is closed now rather than at a time limit.
  return JudgePartialHead(pending_, scanned, rules_.limits.max_head_bytes, &request_line_seen_) ==
                 HeadStatus::kPartial
             ? Next::kReceive
             : Next::kClose;
}

Exchange::Next Exchange::TakeHead(std::string_view buffer, size_t head_length) {
  if (head_length > rules_.limits.max_head_bytes) return Next::kClose;
  return OnHead(buffer.substr(0, head_length), buffer.substr(head_length));
}

Exchange::Next Exchange::OnHead(std::string_view head, std::string_view rest) {
  RequestHead parsed;
  if (ParseRequestHead(head, &parsed).status != HeadStatus::kComplete) return Next::kClose;
  request_.Command = common::AsciiUpperCase(parsed.method);
  handled_ = request_.Command == "GET" || request_.Command == "HEAD" || request_.Command == "POST";
  if (handled_) {
    request_.Document = DocumentPathFromTarget(parsed.target);
    if (parsed.origin) request_.Origin.emplace(*parsed.origin);
    if (parsed.host) request_.Host.emplace(*parsed.host);
    if (parsed.sec_fetch_site) request_.SecFetchSite.emplace(*parsed.sec_fetch_site);
  }

  const Limits& limits = rules_.limits;
  if (parsed.chunked) {
    chunked_.emplace(limits.max_body_bytes, limits.max_head_bytes);
  } else if (parsed.content_length) {
    if (*parsed.content_length > limits.max_body_bytes) return Next::kClose;
    body_left_ = *parsed.content_length;
  } else {
    body_until_eof_ = request_.Command == "POST";
  }
  phase_ = Phase::kBody;
  const Next next = ConsumeBody(rest);
  // A client that sent part of its body already is not waiting for leave to send the rest.
  if (next == Next::kReceive && parsed.expect_continue && rest.empty()) return Next::kContinue;
  return next;
}

Exchange::Next Exchange::ConsumeBody(std::string_view data) {
  if (chunked_) {
    const ChunkedBodyReader::Result result = chunked_->Consume(data);
    switch (result.status) {
      case ChunkedBodyReader::Status::kMore:
        return Next::kReceive;
      case ChunkedBodyReader::Status::kDone:
        phase_ = Phase::kAnswering;  // as after a body of known length: what follows is not read
        more_than_the_request_ = result.consumed < data.size();
        return Next::kRespond;
      case ChunkedBodyReader::Status::kBad:
        return Next::kClose;
    }
  }
  if (body_until_eof_) {
    body_read_ += data.size();
    return body_read_ <= rules_.limits.max_body_bytes ? Next::kReceive : Next::kClose;
  }
  const uint64_t taken = std::min<uint64_t>(body_left_, data.size());
  body_left_ -= taken;
  if (body_left_ > 0) return Next::kReceive;
  phase_ = Phase::kAnswering;  // anything after the body is a further request, never read
  more_than_the_request_ = taken < data.size();
  return Next::kRespond;
}

bool Exchange::Respond(const Context::Deferrer& deferrer, std::string* out,
                       std::shared_ptr<const std::string>* body) {
  ResponseInfo response;
  if (handled_) {
    Context context([&] {
      deferred_ = true;
      return deferrer();
    });
    try {
      rules_.handler(context, request_, response);
    } catch (const std::exception& failure) {
      // REQUIRES of a handler that defers: it does not throw afterwards, since its answer has
      // left its ResponseInfo (see Context::Defer); its deferred answer is what is sent.
      AnswerInternalError(response, failure.what());
    }
    if (deferred_) {
      phase_ = Phase::kAwaitingAnswer;
      return false;
    }
  }
  Render(response, out, body);
  return true;
}

void Exchange::Render(const ResponseInfo& response, std::string* out,
                      std::shared_ptr<const std::string>* body) {
  // The idle clock starts again with the answer: the time taken to make it, by the handler now
  // or by a deferred answer later, was the server's, not the client's.
  last_progress_ = rules_.now();
  phase_ = Phase::kSending;
  *body = RenderResponse(response, request_.Command != "HEAD", out);
}

void Exchange::OnSent(size_t bytes) { NoteProgress(bytes); }

// Progress in either direction keeps a connection from being idle: a client that reads a long
// answer steadily is as alive as one that sends. One that does neither is dropped.
void Exchange::NoteProgress(size_t bytes_moved) {
  if (bytes_moved > 0) last_progress_ = rules_.now();
}

void Exchange::StartLingering() {
  phase_ = Phase::kLingering;
  last_progress_ = rules_.now();
  started_ = last_progress_;  // a client that keeps sending after its answer is bounded anew
}

bool Exchange::Expired(Clock::time_point now) const {
  const Limits& limits = rules_.limits;
  switch (phase_) {
    case Phase::kAwaitingAnswer:
    case Phase::kClosed:
      return false;
    case Phase::kAnswering:
    case Phase::kSending:
      return now - last_progress_ >= limits.idle_timeout;
    case Phase::kHead:
    case Phase::kBody:
    case Phase::kLingering:
      break;
  }
  return now - last_progress_ >= limits.idle_timeout || now - started_ >= limits.request_timeout;
}

}  // namespace http
