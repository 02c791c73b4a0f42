#pragma once

// Reading a request body sent in the chunked transfer coding, to find where it ends and discard
// it: each chunk is a size line (the size in hexadecimal, then optional extensions after ";"),
// that many bytes of data and a line break; a chunk of size 0 is the last, followed by trailer
// lines up to an empty line. Lines end in CRLF or a bare LF, as in the head. Nothing is kept: the
// decoder counts, it never copies.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace http {

// A size line (extensions included) or a trailer line longer than this is refused.
inline constexpr size_t kMaxChunkLineBytes = 4096;

class ChunkedBodyReader {
 public:
  enum class Status {
    kMore,  // all the bytes given were body: read more
    kDone,  // the body has ended
    kBad,   // malformed, or past a limit: close without an answer
  };
  struct Result {
    Status status;
    size_t consumed;  // kDone: the body's last bytes end here; what follows is not body
  };

  // `max_data_bytes` bounds the decoded data of all chunks together, `max_trailer_bytes` the
  // trailer lines together.
  ChunkedBodyReader(uint64_t max_data_bytes, size_t max_trailer_bytes)
      : max_data_bytes_(max_data_bytes), max_trailer_bytes_(max_trailer_bytes) {}

  // Takes the next bytes of the body, which may be cut anywhere. Once kDone or kBad has been
  // returned, every further call returns the same with nothing consumed.
  Result Consume(std::string_view data);

  uint64_t data_bytes() const { return data_bytes_; }

 private:
  enum class State {
    kSize,           // hexadecimal digits of the size
    kExtension,      // after the size, up to the line feed
    kSizeLineFeed,   // a CR ended the size: only LF may follow
    kData,           // chunk_left_ bytes of data to skip
    kDataLineBreak,  // CR or LF after the data
    kDataLineFeed,   // CR after the data: only LF may follow
    kTrailerStart,   // start of a trailer line, or of the empty line that ends the body
    kTrailerLine,    // inside a trailer line
    kEndLineFeed,    // CR of the final empty line: only LF may follow
    kDone,
    kBad,
  };

  // One byte of a line (not of chunk data); false when the byte makes the body bad.
  bool Step(char c);
  bool SizeByte(char c);     // in State::kSize
  bool TrailerByte(char c);  // in State::kTrailerStart or kTrailerLine
  bool EndSizeLine();
  bool CountLineByte();

  uint64_t max_data_bytes_;
  size_t max_trailer_bytes_;
  State state_ = State::kSize;
  uint64_t chunk_size_ = 0;
  size_t size_digits_ = 0;
  uint64_t chunk_left_ = 0;
  uint64_t data_bytes_ = 0;
  size_t line_bytes_ = 0;
  size_t trailer_bytes_ = 0;
};

}  // namespace http
