#include "http/request_parser.h"

#include <algorithm>

#include "common/ascii.h"

namespace http {
namespace {

using common::EqualsIgnoringCase;

std::string_view TrimBlanks(std::string_view s) {
  size_t begin = s.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  size_t end = s.find_last_not_of(" \t");
  return s.substr(begin, end - begin + 1);
}

// Splits off the next line of `rest` without its line break.
std::string_view NextLine(std::string_view* rest) {
  size_t lf = rest->find('\n');
  std::string_view line = rest->substr(0, lf);
  rest->remove_prefix(lf == std::string_view::npos ? rest->size() : lf + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool ParseRequestLine(std::string_view line, RequestHead* head) {
  if (!IsRequestLine(line)) return false;
  size_t blank = line.find(' ');
  head->method = line.substr(0, blank);
  std::string_view rest = line.substr(blank);
  rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
  size_t end = rest.find(' ');
  head->target = rest.substr(0, end);
  head->version = end == std::string_view::npos ? std::string_view() : TrimBlanks(rest.substr(end));
  return true;
}

bool ParseContentLength(std::string_view value, std::optional<uint64_t>* length) {
  if (value.empty() || value.size() > 18) return false;
  uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  if (length->has_value() && **length != n) return false;
  *length = n;
  return true;
}

bool AuthorizationIsAcceptable(std::string_view value) {
  if (value.empty()) return true;  // names no scheme at all
  return EqualsIgnoringCase(value.substr(0, value.find_first_of(" \t")), "Basic");
}

// The last coding of a "Transfer-Encoding" value, a list separated by commas.
std::string_view LastCoding(std::string_view value) {
  size_t comma = value.rfind(',');
  return TrimBlanks(comma == std::string_view::npos ? value : value.substr(comma + 1));
}

// A header judged by its one value. Sent more than once it has none: it stays present, with an
// empty value, which is neither an origin nor a host.
void NoteSingleValue(std::string_view value, std::optional<std::string_view>* field) {
  *field = field->has_value() ? std::string_view() : value;
}

// What the header lines say about the body, judged once all of them are read.
struct BodyFraming {
  bool transfer_encoding = false;
  std::string_view last_coding;  // of the last "Transfer-Encoding" line
};

bool ParseHeaderLine(std::string_view line, RequestHead* head, BodyFraming* framing) {
  if (line.front() == ' ' || line.front() == '\t') return false;  // obsolete line folding
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view name = line.substr(0, colon);
  // Whitespace within a name or before its colon: one server would read the header and another
  // skip it, so such a request is refused whole rather than judged without that header.
  if (name.find_first_of(" \t") != std::string_view::npos) return false;
  std::string_view value = TrimBlanks(line.substr(colon + 1));
  if (EqualsIgnoringCase(name, "Content-Length"))
    return ParseContentLength(value, &head->content_length);
  if (EqualsIgnoringCase(name, "Authorization")) return AuthorizationIsAcceptable(value);
  if (EqualsIgnoringCase(name, "Expect")) {
    head->expect_continue = EqualsIgnoringCase(value, "100-continue");
  }
  if (EqualsIgnoringCase(name, "Transfer-Encoding")) {
    framing->transfer_encoding = true;
    framing->last_coding = LastCoding(value);
  }
  if (EqualsIgnoringCase(name, "Origin")) NoteSingleValue(value, &head->origin);
  if (EqualsIgnoringCase(name, "Host")) NoteSingleValue(value, &head->host);
  if (EqualsIgnoringCase(name, "Sec-Fetch-Site")) NoteSingleValue(value, &head->sec_fetch_site);
  return true;
}

bool ApplyFraming(const BodyFraming& framing, RequestHead* head) {
  if (!framing.transfer_encoding) return true;
  if (head->content_length || !EqualsIgnoringCase(framing.last_coding, "chunked")) return false;
  head->chunked = true;
  return true;
}

// The length of the shortest head that starts with `partial`: one more line feed when it ends a
// line already, else a line break and the empty line.
size_t ShortestHeadLength(std::string_view partial) {
  const bool line_ended = (!partial.empty() && partial.back() == '\n') ||
                          (partial.size() >= 2 && partial.substr(partial.size() - 2) == "\n\r");
  return partial.size() + (line_ended ? 1 : 2);
}

}  // namespace

size_t LeadingLineBreaks(std::string_view buffer) {
  return std::min(buffer.find_first_not_of("\r\n"), buffer.size());
}

size_t FindHeadEnd(std::string_view buffer, size_t scanned) {
  // The head ends with LF, an optional CR, and LF. Back up far enough to catch an end that
  // straddles the previously scanned bytes.
  for (size_t i = scanned > 2 ? scanned - 2 : 0; i < buffer.size(); ++i) {
    i = buffer.find('\n', i);
    if (i == std::string_view::npos) return 0;
    if (i + 1 < buffer.size() && buffer[i + 1] == '\n') return i + 2;
    if (i + 2 < buffer.size() && buffer[i + 1] == '\r' && buffer[i + 2] == '\n') return i + 3;
  }
  return 0;
}

HeadResult ParseRequestHead(std::string_view buffer, RequestHead* head) {
  *head = RequestHead();
  size_t length = FindHeadEnd(buffer);
  if (length == 0) return {HeadStatus::kPartial, 0};

  std::string_view rest = buffer.substr(0, length);
  if (!ParseRequestLine(NextLine(&rest), head)) return {HeadStatus::kBad, 0};
  size_t header_lines = 0;
  BodyFraming framing;
  for (std::string_view line = NextLine(&rest); !line.empty(); line = NextLine(&rest)) {
    if (++header_lines > kMaxHeaderLines || !ParseHeaderLine(line, head, &framing)) {
      return {HeadStatus::kBad, 0};
    }
  }
  if (!ApplyFraming(framing, head)) return {HeadStatus::kBad, 0};
  if (head->version != "HTTP/1.1") head->expect_continue = false;
  return {HeadStatus::kComplete, length};
}

bool IsRequestLine(std::string_view line) {
  size_t blank = line.find(' ');
  return blank != std::string_view::npos && blank != 0;
}

HeadStatus JudgePartialHead(std::string_view partial, size_t scanned, size_t max_head_bytes,
                            bool* request_line_seen) {
  if (!*request_line_seen) {
    // No line break lies before `scanned`: an earlier call would have judged that line.
    size_t lf = partial.find('\n', std::min(scanned, partial.size()));
    if (lf != std::string_view::npos) {
      std::string_view line = partial.substr(0, lf);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!IsRequestLine(line)) return HeadStatus::kBad;
      *request_line_seen = true;
    }
  }
  return ShortestHeadLength(partial) > max_head_bytes ? HeadStatus::kBad : HeadStatus::kPartial;
}

}  // namespace http
