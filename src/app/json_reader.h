#pragma once

// A small reader of JSON text (RFC 8259) for the files other programs leave on this PC, such as
// the browsers' policy files: objects, arrays, strings, numbers, true, false and null. It trusts
// nothing: text past kMaxJsonBytes or nested deeper than kMaxJsonDepth is refused, and any fault
// is an error that says what and where, never a crash.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"

namespace app {

inline constexpr size_t kMaxJsonBytes = size_t{1} << 20;
inline constexpr int kMaxJsonDepth = 32;

struct JsonMember;

struct JsonValue {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  std::string text;                // a string's value (UTF-8), or a number as written
  std::vector<JsonValue> items;    // an array's
  std::vector<JsonMember> fields;  // an object's, in their order

  // The object's member `name` (the last one, where a name is repeated), or null.
  const JsonValue* Find(std::string_view name) const;
};

struct JsonMember {
  std::string name;
  JsonValue value;
};

// Reads `text` whole into *value. The error says what is wrong and at which byte ("at byte 17:
// expected ',' or '}'").
common::Status ParseJson(std::string_view text, JsonValue* value);

// `text` as a JSON string, quotes included: '"', '\' and every control character escaped,
// well-formed UTF-8 as it is, and each byte of anything else as U+FFFD.
std::string JsonQuote(std::string_view text);

}  // namespace app
