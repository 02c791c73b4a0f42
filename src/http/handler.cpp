#include "http/handler.h"

#include "http/answer_channel.h"

namespace http {

DeferredAnswer::DeferredAnswer(std::shared_ptr<AnswerChannel> channel)
    : channel_(std::move(channel)) {}

DeferredAnswer::~DeferredAnswer() {
  if (!channel_) return;
  ResponseInfo response;
  AnswerInternalError(response, "The command was never answered");
  Send(std::move(response));
}

void DeferredAnswer::Send(ResponseInfo&& response) {
  if (!channel_) return;
  std::shared_ptr<AnswerChannel> channel = std::move(channel_);
  channel->Send(std::move(response));
}

bool DeferredAnswer::Commit() { return channel_ && channel_->Commit(); }

}  // namespace http
