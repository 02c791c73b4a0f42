// Fuzz target: the request-head parser (LeadingLineBreaks, FindHeadEnd, ParseRequestHead).
//
// The input is the bytes a client sent. Besides what the sanitizers catch, it checks:
//  - the empty lines skipped are line breaks only, and all of them;
//  - the head end lies within the input, ends with an empty line, and is the first one;
//  - feeding the input in chunks (the way a connection receives it, resuming the search where
//    it stopped) finds the same end as searching the whole at once;
//  - parsing the head alone gives the same result as parsing it with whatever follows, and a
//    parsed head's views lie inside the head;
//  - a head that parses is never judged hopeless while it arrives (JudgePartialHead, byte by
//    byte, with a head limit of its own length).
// Every buffer handed to the parser is a copy of exactly its size, so that a read past its end
// is an AddressSanitizer report.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "http/request_parser.h"

namespace {

using http::HeadStatus;

// A heap copy of `text` with nothing after it.
class ExactCopy {
 public:
  explicit ExactCopy(std::string_view text) : bytes_(new char[text.size()]), size_(text.size()) {
    std::copy(text.begin(), text.end(), bytes_.get());
  }
  std::string_view view() const { return {bytes_.get(), size_}; }

 private:
  std::unique_ptr<char[]> bytes_;
  size_t size_;
};

bool IsLineBreak(char c) { return c == '\r' || c == '\n'; }

bool Within(std::string_view part, std::string_view whole) {
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

void CheckHeadEnd(std::string_view data, size_t end) {
  if (end == 0) return;
  FUZZ_CHECK(end <= data.size(), "head end beyond the input");
  FUZZ_CHECK(end >= 2 && data[end - 1] == '\n', "head does not end with a line feed");
  FUZZ_CHECK(data[end - 2] == '\n' || (end >= 3 && data[end - 2] == '\r' && data[end - 3] == '\n'),
             "head does not end with an empty line");
  ExactCopy shorter(data.substr(0, end - 1));
  FUZZ_CHECK(http::FindHeadEnd(shorter.view()) == 0, "an earlier empty line was missed");
}

// Feeds `data` in chunks whose sizes come from the data itself, as a connection does: each
// search resumes after what the previous searches covered.
size_t FindHeadEndInChunks(std::string_view data) {
  size_t received = 0;
  size_t scanned = 0;
  for (size_t i = 0; received < data.size(); ++i) {
    size_t chunk = 1 + static_cast<unsigned char>(data[i % data.size()]) % 61;
    received = std::min(data.size(), received + chunk);
    ExactCopy buffer(data.substr(0, received));
    size_t end = http::FindHeadEnd(buffer.view(), scanned);
    FUZZ_CHECK(end <= received, "head end beyond the bytes received");
    if (end != 0) return end;
    scanned = received;
  }
  return 0;
}

// One byte at a time: every split point at once.
size_t FindHeadEndByteByByte(std::string_view data) {
  for (size_t n = 1; n <= data.size(); ++n) {
    if (size_t end = http::FindHeadEnd(data.substr(0, n), n - 1)) return end;
  }
  return 0;
}

struct Parsed {
  http::HeadResult result;
  http::RequestHead head;
};

Parsed Parse(std::string_view buffer) {
  Parsed parsed;
  parsed.result = http::ParseRequestHead(buffer, &parsed.head);
  return parsed;
}

void CheckSameParse(const Parsed& a, const Parsed& b) {
  FUZZ_CHECK(a.result.status == b.result.status, "the head alone parses differently");
  FUZZ_CHECK(a.result.length == b.result.length, "the head alone has a different length");
  if (a.result.status != HeadStatus::kComplete) return;
  FUZZ_CHECK(a.head.method == b.head.method, "method differs");
  FUZZ_CHECK(a.head.target == b.head.target, "target differs");
  FUZZ_CHECK(a.head.version == b.head.version, "version differs");
  FUZZ_CHECK(a.head.content_length == b.head.content_length, "content length differs");
  FUZZ_CHECK(a.head.chunked == b.head.chunked, "chunked differs");
}

// Every proper prefix of a head that parses, fed one byte at a time as a connection judges it.
void CheckNoPrefixJudgedBad(std::string_view head) {
  bool request_line_seen = false;
  for (size_t n = 1; n < head.size(); ++n) {
    FUZZ_CHECK(http::JudgePartialHead(head.substr(0, n), n - 1, head.size(), &request_line_seen) ==
                   HeadStatus::kPartial,
               "a prefix of a good head was judged bad");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(bytes), size);

  const size_t skipped = http::LeadingLineBreaks(input);
  FUZZ_CHECK(skipped <= input.size(), "skipped more than the input");
  for (size_t i = 0; i < skipped; ++i) FUZZ_CHECK(IsLineBreak(input[i]), "skipped a non-break");
  FUZZ_CHECK(skipped == input.size() || !IsLineBreak(input[skipped]), "a line break was left");

  const std::string_view data = input.substr(skipped);
  if (data.empty()) return 0;
  const ExactCopy whole(data);
  const size_t end = http::FindHeadEnd(whole.view());
  CheckHeadEnd(whole.view(), end);
  FUZZ_CHECK(FindHeadEndInChunks(data) == end, "chunked search found another end");
  FUZZ_CHECK(FindHeadEndByteByByte(whole.view()) == end, "byte-wise search found another end");

  const Parsed parsed = Parse(whole.view());
  switch (parsed.result.status) {
    case HeadStatus::kPartial:
      FUZZ_CHECK(end == 0, "partial although the head is complete");
      FUZZ_CHECK(parsed.result.length == 0, "partial with a length");
      return 0;
    case HeadStatus::kBad:
      FUZZ_CHECK(end != 0, "bad before the head is complete");
      FUZZ_CHECK(parsed.result.length == 0, "bad with a length");
      break;
    case HeadStatus::kComplete: {
      FUZZ_CHECK(parsed.result.length == end, "parsed length is not the head end");
      const std::string_view head = whole.view().substr(0, end);
      const http::RequestHead& h = parsed.head;
      FUZZ_CHECK(Within(h.method, head) && Within(h.target, head) && Within(h.version, head),
                 "a view points outside the head");
      FUZZ_CHECK(!h.method.empty(), "empty method");
      FUZZ_CHECK(h.method.find_first_of(" \n") == std::string_view::npos, "blank in the method");
      FUZZ_CHECK(h.target.find_first_of(" \n") == std::string_view::npos, "blank in the target");
      FUZZ_CHECK(h.version.find('\n') == std::string_view::npos, "line feed in the version");
      FUZZ_CHECK(!(h.chunked && h.content_length), "chunked with a length");
      CheckNoPrefixJudgedBad(head);
      break;
    }
  }
  const ExactCopy head_alone(data.substr(0, end));
  CheckSameParse(Parse(head_alone.view()), parsed);
  return 0;
}
