#pragma once

// Parsing of an HTTP/1.x request head: the request line and the header lines up to the first
// empty line. Lines may end in CRLF or a bare LF. The parser allocates nothing: every view in
// RequestHead points into the caller's buffer.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace http {

struct RequestHead {
  std::string_view method;   // as sent; matched by the caller ignoring case
  std::string_view target;   // the request target, undecoded
  std::string_view version;  // e.g. "HTTP/1.1"; empty when the line has none
  std::optional<uint64_t> content_length;
  bool chunked = false;  // "Transfer-Encoding" ends with "chunked": see http/chunked_body.h
  // Where the request says it comes from; empty when not sent, and present but empty when sent
  // more than once.
  std::optional<std::string_view> origin;          // "Origin"
  std::optional<std::string_view> host;            // "Host"
  std::optional<std::string_view> sec_fetch_site;  // "Sec-Fetch-Site"
  // "Expect: 100-continue" in an HTTP/1.1 request (HTTP/1.0 has no interim answers): the client
  // waits for "100 Continue" before it sends the body.
  bool expect_continue = false;
};

enum class HeadStatus {
  kComplete,  // a whole head was parsed
  kPartial,   // no empty line yet: read more
  kBad,       // not a request this server answers: close without a response
};

struct HeadResult {
  HeadStatus status;
  size_t length;  // kComplete: bytes of the head, its empty line included
};

inline constexpr size_t kMaxHeaderLines = 100;

// The number of empty lines (CR and LF bytes) at the start of `buffer`, which a server ignores
// before a request line.
size_t LeadingLineBreaks(std::string_view buffer);

// The length of the head at the start of `buffer` (up to and including the first empty line), or
// 0 when it is not complete yet. The first `scanned` bytes have been searched before without
// success, so only what follows them (and the two bytes before) is looked at: feeding a head
// one byte at a time stays linear.
// REQUIRES: `buffer` does not start with a line break (see LeadingLineBreaks).
size_t FindHeadEnd(std::string_view buffer, size_t scanned = 0);

// Parses the head at the start of `buffer`. kBad for: a request line with no blank, a header line
// with no colon, with a blank or tab in its name or before the colon, or one that continues an
// earlier line, more than kMaxHeaderLines header lines, a "Content-Length" that is not a decimal
// number or that is given twice with different values, a "Transfer-Encoding" whose last coding is
// not "chunked" (no other length of a request body can be known) or that comes with a
// "Content-Length" (two lengths that may disagree), and an "Authorization" header whose scheme is
// not "Basic" (this server knows no other).
// REQUIRES: `buffer` does not start with a line break.
HeadResult ParseRequestHead(std::string_view buffer, RequestHead* head);

// True when `line` (without its line break) can be a request line: a method, then a blank.
bool IsRequestLine(std::string_view line);

// Judges the start of a head that is not complete yet, so that a request that can never be
// answered is closed as soon as that shows rather than at a time limit: kBad when the first line
// is complete and is no request line, or when no head that starts with `partial` can fit into
// `max_head_bytes`; kPartial otherwise. Called again as `partial` grows, it looks only at what
// follows the first `scanned` bytes for the first line's end; *request_line_seen, false at first,
// records that the first line has been found good.
// REQUIRES: `partial` does not start with a line break and holds no complete head.
HeadStatus JudgePartialHead(std::string_view partial, size_t scanned, size_t max_head_bytes,
                            bool* request_line_seen);

}  // namespace http
