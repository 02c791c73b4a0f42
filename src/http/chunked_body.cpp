#include "http/chunked_body.h"

#include <algorithm>

#include "common/ascii.h"

namespace http {
namespace {

// Fifteen hexadecimal digits (60 bits) are far beyond any body this server reads, and cannot
// overflow the 64-bit count they are added up in; a longer size cannot be honest.
constexpr size_t kMaxSizeDigits = 15;

using common::HexValue;

}  // namespace

ChunkedBodyReader::Result ChunkedBodyReader::Consume(std::string_view data) {
  size_t used = 0;
  while (used < data.size() && state_ != State::kDone && state_ != State::kBad) {
    if (state_ == State::kData) {
      // Data is skipped in bulk, whatever it holds.
      uint64_t skip = std::min<uint64_t>(chunk_left_, data.size() - used);
      chunk_left_ -= skip;
      used += static_cast<size_t>(skip);
      if (chunk_left_ == 0) state_ = State::kDataLineBreak;
      continue;
    }
    if (!Step(data[used++])) state_ = State::kBad;
  }
  switch (state_) {
    case State::kDone:
      return {Status::kDone, used};
    case State::kBad:
      return {Status::kBad, 0};
    default:
      return {Status::kMore, used};
  }
}

bool ChunkedBodyReader::Step(char c) {
  switch (state_) {
    case State::kSize:
      return SizeByte(c);
    case State::kExtension:
      // Extensions carry nothing this server uses: skipped up to the line feed (a CR before it
      // included), within the line limit.
      if (c == '\n') return EndSizeLine();
      return CountLineByte();
    case State::kSizeLineFeed:
      return c == '\n' && EndSizeLine();
    case State::kDataLineBreak:
      if (c == '\r') {
        state_ = State::kDataLineFeed;
        return true;
      }
      [[fallthrough]];
    case State::kDataLineFeed:
      if (c != '\n') return false;
      state_ = State::kSize;
      return true;
    case State::kTrailerStart:
    case State::kTrailerLine:
      return TrailerByte(c);
    case State::kEndLineFeed:
      if (c != '\n') return false;
      state_ = State::kDone;
      return true;
    case State::kData:
    case State::kDone:
    case State::kBad:
      break;
  }
  return false;
}

bool ChunkedBodyReader::SizeByte(char c) {
  if (int digit = HexValue(c); digit >= 0) {
    if (++size_digits_ > kMaxSizeDigits) return false;
    chunk_size_ = chunk_size_ * 16 + static_cast<uint64_t>(digit);
    return CountLineByte();
  }
  if (size_digits_ == 0) return false;
  if (c == '\n') return EndSizeLine();
  if (c == '\r') {
    state_ = State::kSizeLineFeed;
    return true;
  }
  if (c != ';' && c != ' ' && c != '\t') return false;
  state_ = State::kExtension;
  return CountLineByte();
}

// A trailer line, or the empty line that ends the body.
bool ChunkedBodyReader::TrailerByte(char c) {
  if (state_ == State::kTrailerStart) {
    if (c == '\r') {
      state_ = State::kEndLineFeed;
      return true;
    }
    if (c == '\n') {
      state_ = State::kDone;
      return true;
    }
    state_ = State::kTrailerLine;
    line_bytes_ = 0;
  }
  if (++trailer_bytes_ > max_trailer_bytes_) return false;
  if (c == '\n') {
    state_ = State::kTrailerStart;
    return true;
  }
  return CountLineByte();
}

bool ChunkedBodyReader::EndSizeLine() {
  const uint64_t size = chunk_size_;
  chunk_size_ = 0;
  size_digits_ = 0;
  line_bytes_ = 0;
  if (size == 0) {
    state_ = State::kTrailerStart;
    return true;
  }
  if (size > max_data_bytes_ - data_bytes_) return false;
  data_bytes_ += size;
  chunk_left_ = size;
  state_ = State::kData;
  return true;
}

bool ChunkedBodyReader::CountLineByte() { return ++line_bytes_ <= kMaxChunkLineBytes; }

}  // namespace http
