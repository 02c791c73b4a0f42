#include "http/response.h"

namespace http {
namespace {

void AppendHeader(std::string_view name, std::string_view value, std::string* out) {
  out->append(name);
  out->append(": ");
  out->append(value);
  out->append("\r\n");
}

}  // namespace

void AnswerInternalError(ResponseInfo& response, std::string reason) {
  response.ResponseNo = 500;
  response.ResponseText = "Internal Server Error";
  response.Content = std::move(reason);
  response.ContentStream.reset();
}

std::shared_ptr<const std::string> RenderResponse(const ResponseInfo& response, bool with_body,
                                                  std::string* out) {
  const std::string* body = response.ContentStream ? response.ContentStream.get()
                            : response.Content     ? &*response.Content
                                                   : nullptr;
  const bool body_follows = with_body && body != nullptr;
  const bool body_apart = body_follows && response.ContentStream && body->size() > kInlineBodyBytes;
  // Room for the whole answer at once rather than a larger buffer at each doubling (four for
  // an answer of a few hundred bytes): the fixed text of the head, at most 128 bytes with its
  // numbers, and what varies.
  out->reserve(out->size() + 128 + response.ResponseText.size() + response.ContentEncoding.size() +
               response.ContentType.size() + response.CustomHeaders.Raw().size() +
               kServerName.size() + (body_follows && !body_apart ? body->size() : 0));
  out->append("HTTP/1.1 ");
  out->append(std::to_string(response.ResponseNo));
  out->append(" ");
  out->append(response.ResponseText);
  out->append("\r\n");
  AppendHeader("Connection", "close", out);
  if (!response.ContentEncoding.empty())
    AppendHeader("Content-Encoding", response.ContentEncoding, out);
  if (!response.ContentType.empty()) AppendHeader("Content-Type", response.ContentType, out);
  if (body != nullptr) AppendHeader("Content-Length", std::to_string(body->size()), out);
  out->append(response.CustomHeaders.Raw());
  AppendHeader("Server", kServerName, out);
  out->append("\r\n");
  if (!body_follows) return nullptr;
  if (body_apart) return response.ContentStream;
  out->append(*body);
  return nullptr;
}

}  // namespace http
