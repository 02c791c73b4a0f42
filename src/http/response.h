#pragma once

// What the command handler sees of a request and fills in for its response, and how a response
// is written on the wire.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace http {

inline constexpr std::string_view kServerName = "quorvanHTTP";

// Raw header lines, sent exactly as added ("Name:value" with no blank is sent as such).
class HeaderLines {
 public:
  // REQUIRES: `line` holds no CR or LF.
  void Add(std::string_view line) {
    if (raw_.empty()) raw_.reserve(kTypicalBytes);  // one allocation for the usual few lines
    raw_.append(line);
    raw_.append("\r\n");
  }
  // Every line followed by CRLF.
  std::string_view Raw() const { return raw_; }

 private:
  static constexpr size_t kTypicalBytes = 128;
  std::string raw_;
};

struct RequestInfo {
  std::string Command;   // the method in upper case: "GET", "HEAD" or "POST"
  std::string Document;  // the decoded document path, see DocumentPathFromTarget
  // The values of "Origin", "Host" and "Sec-Fetch-Site", by which the handler may judge who
  // calls; empty when not sent, and empty strings when sent more than once.
  std::optional<std::string> Origin;
  std::optional<std::string> Host;
  std::optional<std::string> SecFetchSite;
};

// Starts as status 200 "OK", content type "text/html", no content encoding, no body.
struct ResponseInfo {
  int ResponseNo = 200;
  std::string ResponseText = "OK";
  std::string ContentType = "text/html";
  std::string ContentEncoding;  // sent as "Content-Encoding" when not empty
  HeaderLines CustomHeaders;
  // The body, owned by the response: text or the bytes of a stream. Empty optional: no body, and
  // then no "Content-Length" either.
  std::optional<std::string> Content;
  // A body shared with other responses instead of Content (which is then ignored): the bytes of
  // a file that many answers send at once are held once, however many clients read them slowly.
  std::shared_ptr<const std::string> ContentStream;
};

// Makes `response` a status 500 "Internal Server Error" with `reason` as its body, keeping what
// else the handler set (its header lines, its content type): the one form of a failed command.
void AnswerInternalError(ResponseInfo& response, std::string reason);

// Bodies up to this size are copied behind the head, so that the answer goes out in one send;
// a larger ContentStream is sent from where it lies.
inline constexpr size_t kInlineBodyBytes = 16 * 1024;

// Appends the response to *out: status line; "Connection: close"; "Content-Encoding" if set;
// "Content-Type" if set; "Content-Length" if there is a body; the custom lines; "Server"; the
// empty line; and the body unless `with_body` is false (a HEAD answer). Returns null, or a
// ContentStream larger than kInlineBodyBytes, which was not appended: its bytes follow *out on
// the wire.
std::shared_ptr<const std::string> RenderResponse(const ResponseInfo& response, bool with_body,
                                                  std::string* out);

}  // namespace http
