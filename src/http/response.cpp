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

void RenderResponse(const ResponseInfo& response, bool with_body, std::string* out) {
  out->append("HTTP/1.1 ");
  out->append(std::to_string(response.ResponseNo));
  out->append(" ");
  out->append(response.ResponseText);
  out->append("\r\n");
  AppendHeader("Connection", "close", out);
  if (!response.ContentEncoding.empty())
    AppendHeader("Content-Encoding", response.ContentEncoding, out);
  if (!response.ContentType.empty()) AppendHeader("Content-Type", response.ContentType, out);
  if (response.Content)
    AppendHeader("Content-Length", std::to_string(response.Content->size()), out);
  out->append(response.CustomHeaders.Raw());
  AppendHeader("Server", kServerName, out);
  out->append("\r\n");
  if (with_body && response.Content) out->append(*response.Content);
}

}  // namespace http
