/*
 * Checks that a reader of HTTP chunked bodies comes to the same verdict whether its input arrives
 * whole or in pieces. One table of inputs and expected statuses drives two of the tests through
 * Feed, which gives each input to a fresh reader and turns the per-call counts into offsets in the
 * whole input. The last test calls the reader directly, because it goes on after an end state,
 * where Feed stops.
 */
#include "http/chunked_body.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using http::ChunkedBodyReader;
using Status = ChunkedBodyReader::Status;

// Small enough for the table to reach both sides of the limit: a chunk size of hex 64 is exactly
// 100 bytes and passes, hex 65 is 101 and fails.
constexpr uint64_t kMaxData = 100;
constexpr size_t kMaxTrailer = 64;

struct Outcome {
  Status status;
  size_t consumed;  // of the whole input, for kDone
  uint64_t data_bytes;
};

// Feeds `input` in the pieces that `cuts` (ascending offsets) make, stopping at kDone or kBad.
Outcome Feed(std::string_view input, const std::vector<size_t>& cuts) {
  ChunkedBodyReader reader(kMaxData, kMaxTrailer);
  size_t from = 0;
  std::vector<size_t> ends = cuts;
  ends.push_back(input.size());
  for (size_t end : ends) {
    ChunkedBodyReader::Result result = reader.Consume(input.substr(from, end - from));
    if (result.status != Status::kMore) {
      // The reader counts from the start of the piece it was given, so that piece's offset is
      // added: "0\r\n\r\n" cut at 3 ends 2 bytes into the second piece, 3 + 2 = 5.
      return {result.status, from + result.consumed, reader.data_bytes()};
    }
    // kMore must mean the whole piece was taken: the next one starts at its end, so leftover bytes
    // would be lost.
    EXPECT_EQ(result.consumed, end - from);
    from = end;
  }
  return {Status::kMore, from, reader.data_bytes()};
}

const std::string kNext = "GET / HTTP/1.1\r\n\r\n";  // bytes after a body are never taken

struct Case {
  std::string input;  // for kDone: the body, then possibly kNext
  Status status;
  size_t body_size() const {
    // The length test comes first because sizes are unsigned: for an input shorter than kNext, the
    // subtraction in the compare would wrap.
    const bool next = input.size() > kNext.size() &&
                      input.compare(input.size() - kNext.size(), kNext.size(), kNext) == 0;
    return input.size() - (next ? kNext.size() : 0);
  }
};

// Chunk sizes are hexadecimal: 32 and 33 are 50 and 51 bytes, together 101, so the second is
// refused at its size line, before any of its data.
const Case kCases[] = {
    {"4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n" + kNext, Status::kDone},
    {"0\r\n\r\n", Status::kDone},
    {"0\n\n", Status::kDone},                                             // bare line feeds
    {"A\r\n0123456789\r\n0\r\n\r\n", Status::kDone},                      // upper-case hex
    {"00a;x=1;y=\"q;\"\r\n0123456789\r\n0\r\n\r\n", Status::kDone},       // extensions
    {"1 ; x\r\nx\r\n0\r\n\r\n", Status::kDone},                           // blanks before one
    {"1\r\nx\r\n0\r\nA: 1\r\nB: 2\r\n\r\n" + kNext, Status::kDone},       // trailers
    {"64\r\n" + std::string(100, 'd') + "\r\n0\r\n\r\n", Status::kDone},  // data limit
    {"4\r\nWik", Status::kMore},
    {"4\r\nWiki\r\n", Status::kMore},
    {"0\r\nA: 1\r\n", Status::kMore},
    {"65\r\n", Status::kBad},                                        // past the data limit
    {"32\r\n" + std::string(50, 'd') + "\r\n33\r\n", Status::kBad},  // together past it
    {"\r\n", Status::kBad},                                          // no size
    {";x\r\n", Status::kBad},
    {"g\r\n", Status::kBad},
    {"-1\r\n", Status::kBad},
    {"+1\r\n", Status::kBad},
    {"0x1\r\n", Status::kBad},
    {"1000000000000000\r\n", Status::kBad},  // 16 digits
    {"1\rx", Status::kBad},                  // CR without LF
    {"1\r\nxy\r\n", Status::kBad},           // data longer than said
    {"1\r\nx\rz", Status::kBad},
    {"0\r\n\rx", Status::kBad},
    {"1;" + std::string(http::kMaxChunkLineBytes, 'e') + "\r\n", Status::kBad},
    {"0\r\nA: " + std::string(kMaxTrailer, 't') + "\r\n\r\n", Status::kBad},
};

TEST(ChunkedBodyReader, WholeInput) {
  for (const Case& c : kCases) {
    Outcome outcome = Feed(c.input, {});
    EXPECT_EQ(outcome.status, c.status) << c.input;
    if (c.status == Status::kDone) {
      EXPECT_EQ(outcome.consumed, c.body_size()) << c.input;
    }
  }
}

// However the body is cut into reads, the outcome is that of the whole.
TEST(ChunkedBodyReader, EveryCutAndByteByByte) {
  for (const Case& c : kCases) {
    const Outcome whole = Feed(c.input, {});
    std::vector<size_t> every;
    // Starting at 1 and stopping before the end keeps both pieces non-empty; the collected offsets
    // then cut the input into single bytes.
    for (size_t cut = 1; cut < c.input.size(); ++cut) {
      Outcome two = Feed(c.input, {cut});
      EXPECT_EQ(two.status, whole.status) << c.input << " cut at " << cut;
      if (whole.status == Status::kDone) {
        EXPECT_EQ(two.consumed, whole.consumed) << c.input << " cut at " << cut;
      }
      every.push_back(cut);
    }
    Outcome bytes = Feed(c.input, every);
    EXPECT_EQ(bytes.status, whole.status) << c.input;
    if (whole.status == Status::kDone) {
      EXPECT_EQ(bytes.consumed, whole.consumed) << c.input;
    }
    EXPECT_EQ(bytes.data_bytes, whole.data_bytes) << c.input;
  }
}

// Both end states are final. After kDone even a well-formed chunk is left untouched, with 0 bytes
// consumed, and after kBad a complete valid body cannot bring the reader back.
TEST(ChunkedBodyReader, StaysDoneOrBad) {
  ChunkedBodyReader done(kMaxData, kMaxTrailer);
  ASSERT_EQ(done.Consume("0\r\n\r\n").status, Status::kDone);
  ChunkedBodyReader::Result again = done.Consume("1\r\nx");
  EXPECT_EQ(again.status, Status::kDone);
  EXPECT_EQ(again.consumed, 0u);

  ChunkedBodyReader bad(kMaxData, kMaxTrailer);
  ASSERT_EQ(bad.Consume("z").status, Status::kBad);
  EXPECT_EQ(bad.Consume("0\r\n\r\n").status, Status::kBad);
}

}  // namespace
