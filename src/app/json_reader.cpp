/*
 * Reads JSON text into a tree of values, and writes text back out as a JSON string. ParseJson
 * checks the size, drops a leading byte order mark and hands the rest to a Reader, whose methods
 * share one position in the text and the first problem met. ReadValue looks at the next character
 * and passes control to the method for that kind, and arrays and objects call it again for what
 * they hold. A method that returns false has already recorded the problem, so callers just return.
 * JsonQuote works apart from the Reader and checks UTF-8 itself.
 */
#include "app/json_reader.h"

#include <cstdint>

namespace app {
namespace {

// A recursive descent over the text, each level of nesting one call deeper, no deeper than
// kMaxJsonDepth. The first fault ends the reading with its position.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Both outcomes end in Fault(), which is OK as long as no problem was recorded. A value followed
  // by anything but blanks, such as "1 2", is refused.
  common::Status ReadDocument(JsonValue* value) {
    SkipBlanks();
    if (!ReadValue(value, 0)) return Fault();
    SkipBlanks();
    if (position_ != text_.size()) Fail("text follows the end of the value");
    return Fault();
  }

 private:
  // Returns false so that a caller can write "return Fail(...)". position_ must stay where it is
  // afterwards, since Fault() reports it as the place of the problem.
  bool Fail(const char* what) {
    if (problem_.empty()) problem_ = what;
    return false;
  }
  common::Status Fault() const {
    if (problem_.empty()) return common::Status::OK();
    return common::Status::Error("at byte " + std::to_string(position_) + ": " + problem_);
  }

  bool AtEnd() const { return position_ >= text_.size(); }
  // The NUL at the end of the text matches none of the characters looked for, so callers may peek
  // without checking AtEnd() first.
  char Peek() const { return AtEnd() ? '\0' : text_[position_]; }

  void SkipBlanks() {
    while (!AtEnd() && (Peek() == ' ' || Peek() == '\t' || Peek() == '\n' || Peek() == '\r')) {
      ++position_;
    }
  }

  // Steps over `wanted` where it comes next.
  bool Take(char wanted) {
    if (Peek() != wanted) return false;
    ++position_;
    return true;
  }

  // Unlike Take, this skips blanks first and records a problem when the character is missing. Take
  // is for places where something else may rightly come.
  bool Expect(char wanted, const char* what) {
    SkipBlanks();
    if (Peek() != wanted) return Fail(what);
    ++position_;
    return true;
  }

  bool ReadValue(JsonValue* value, int depth) {
    SkipBlanks();
    if (AtEnd()) return Fail("the text ends where a value was expected");
    switch (Peek()) {
      case '{':
        // The depth is checked before the call, so the recursion, and with it the stack used,
        // stays bounded. The outermost container is checked with depth 0 and the 32nd with 31; a
        // 33rd arrives with 32 and is refused.
        return Nested(depth) && ReadObject(value, depth + 1);
      case '[':
        return Nested(depth) && ReadArray(value, depth + 1);
      case '"':
        value->kind = JsonValue::Kind::kString;
        return ReadString(&value->text);
      case 't':
        value->kind = JsonValue::Kind::kBool;
        value->boolean = true;
        return ReadWord("true");
      case 'f':
        // `boolean` keeps its default of false, which relies on each value being read into a fresh
        // JsonValue.
        value->kind = JsonValue::Kind::kBool;
        return ReadWord("false");
      case 'n':
        value->kind = JsonValue::Kind::kNull;
        return ReadWord("null");
      // Any other character lands here too, and ReadDigits refuses it with "expected a value".
      default:
        value->kind = JsonValue::Kind::kNumber;
        return ReadNumber(&value->text);
    }
  }

  bool Nested(int depth) {
    if (depth >= kMaxJsonDepth) return Fail("nested more than 32 deep");
    return true;
  }

  bool ReadObject(JsonValue* value, int depth) {
    value->kind = JsonValue::Kind::kObject;
    ++position_;  // '{'
    SkipBlanks();
    if (Take('}')) return true;
    for (;;) {
      SkipBlanks();
      // After a comma this also refuses "{"a":1,}", as a name must follow.
      if (Peek() != '"') return Fail("expected a member's name in quotes");
      std::string name;
      if (!ReadString(&name) || !Expect(':', "expected ':' after a member's name")) return false;
      // The member is added first and its value read in place. The pointer to it stays good
      // because this vector does not grow again until that read has returned.
      value->fields.push_back(JsonMember{std::move(name), JsonValue{}});
      if (!ReadValue(&value->fields.back().value, depth)) return false;
      SkipBlanks();
      if (Take('}')) return true;
      if (!Expect(',', "expected ',' or '}'")) return false;
    }
  }

  bool ReadArray(JsonValue* value, int depth) {
    value->kind = JsonValue::Kind::kArray;
    ++position_;  // '['
    SkipBlanks();
    if (Take(']')) return true;
    for (;;) {
      // In "[1,]" the item added after the comma finds ']' where a value should start, and the
      // reading fails there.
      value->items.emplace_back();
      if (!ReadValue(&value->items.back(), depth)) return false;
      SkipBlanks();
      if (Take(']')) return true;
      if (!Expect(',', "expected ',' or ']'")) return false;
    }
  }

  bool ReadWord(std::string_view word) {
    if (text_.substr(position_, word.size()) != word) return Fail("expected a value");
    position_ += word.size();
    return true;
  }

  bool ReadDigits() {
    const size_t start = position_;
    while (Peek() >= '0' && Peek() <= '9') ++position_;
    // At least one digit is required, which refuses "-", "1." and "1e".
    return position_ > start || Fail("expected a value");
  }

  bool ReadNumber(std::string* text) {
    const size_t start = position_;
    if (Peek() == '-') ++position_;
    // A leading zero stands alone: "01" is read as 0, and the 1 left over is then refused by the
    // caller.
    if (Peek() == '0') {
      ++position_;
    } else if (!ReadDigits()) {
      return false;
    }
    // The comma operator steps over the point before the digits after it are read.
    if (Peek() == '.' && (++position_, !ReadDigits())) return false;
    if (Peek() == 'e' || Peek() == 'E') {
      ++position_;
      if (Peek() == '+' || Peek() == '-') ++position_;
      if (!ReadDigits()) return false;
    }
    // The number is kept as written, so no precision is lost and no range applies here.
    text->assign(text_.substr(start, position_ - start));
    return true;
  }

  // Splits the code point into groups of six bits from the low end, with the lead byte taking what
  // is left. For example, 0xE9 becomes C3 A9.
  static void AppendUtf8(uint32_t code, std::string* out) {
    if (code < 0x80) {
      out->push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (code >> 6)));
      out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (code >> 12)));
      out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (code >> 18)));
      out->push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }

  bool ReadHex4(uint32_t* code) {
    // The subtraction cannot wrap, as position_ never passes the end of the text.
    if (text_.size() - position_ < 4) return Fail("a \\u escape needs four hex digits");
    *code = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[position_++];
      uint32_t digit;
      if (c >= '0' && c <= '9') {
        digit = static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return Fail("a \\u escape needs four hex digits");
      }
      *code = *code * 16 + digit;
    }
    return true;
  }

  // After "\u": one code point, a surrogate pair joined; a lone surrogate is refused.
  bool ReadUnicodeEscape(std::string* out) {
    uint32_t code;
    if (!ReadHex4(&code)) return false;
    if (code >= 0xDC00 && code <= 0xDFFF) return Fail("a lone low surrogate");
    if (code >= 0xD800 && code <= 0xDBFF) {
      uint32_t low;
      if (text_.substr(position_, 2) != "\\u") return Fail("a lone high surrogate");
      position_ += 2;
      if (!ReadHex4(&low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return Fail("a lone high surrogate");
      // Each half carries ten bits. For D83D and DE00 this is 0x10000 + (0x3D << 10) + 0x200 =
      // 0x1F600.
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    }
    AppendUtf8(code, out);
    return true;
  }

  bool ReadEscape(std::string* out) {
    if (AtEnd()) return Fail("the text ends inside a string");
    const char c = text_[position_++];
    switch (c) {
      case '"':
      case '\\':
      case '/':
        out->push_back(c);
        return true;
      case 'b':
        out->push_back('\b');
        return true;
      case 'f':
        out->push_back('\f');
        return true;
      case 'n':
        out->push_back('\n');
        return true;
      case 'r':
        out->push_back('\r');
        return true;
      case 't':
        out->push_back('\t');
        return true;
      case 'u':
        return ReadUnicodeEscape(out);
      default:
        // Steps back so that the error names the byte of the unknown character, not the one after
        // it.
        --position_;
        return Fail("an unknown escape");
    }
  }

  bool ReadString(std::string* out) {
    ++position_;  // the opening quote
    for (;;) {
      if (AtEnd()) return Fail("the text ends inside a string");
      const char c = text_[position_];
      // The cast matters where char is signed: bytes from 0x80 up would otherwise be negative and
      // count as control characters.
      if (static_cast<unsigned char>(c) < 0x20) return Fail("a control character inside a string");
      ++position_;
      if (c == '"') return true;
      if (c != '\\') {
        out->push_back(c);
      } else if (!ReadEscape(out)) {
        return false;
      }
    }
  }

  // A view, not a copy: the caller's text must outlive the Reader.
  std::string_view text_;
  size_t position_ = 0;
  std::string problem_;
};

}  // namespace

const JsonValue* JsonValue::Find(std::string_view name) const {
  const JsonValue* found = nullptr;
  for (const auto& [field, value] : fields) {
    // The search goes on after a match, so that the last of several equal names wins.
    if (field == name) found = &value;
  }
  return found;
}

common::Status ParseJson(std::string_view text, JsonValue* value) {
  if (text.size() > kMaxJsonBytes) {
    return common::Status::Error("it holds " + std::to_string(text.size()) +
                                 " bytes, more than the " + std::to_string(kMaxJsonBytes) +
                                 " read");
  }
  // A byte order mark, which some editors on Windows write, is no part of the value.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  // Reading into a local leaves the caller's *value untouched when the text is refused.
  JsonValue read;
  const common::Status status = Reader(text).ReadDocument(&read);
  if (status.ok()) *value = std::move(read);
  return status;
}

namespace {

// The length of the well-formed UTF-8 sequence at the start of `text`, 0 where there is none.
size_t Utf8SequenceLength(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  size_t length = 0;
  // C0 and C1 could only begin overlong forms, 80 to BF are continuation bytes, and F5 upwards
  // would pass U+10FFFF.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
  } else {
    return 0;
  }
  // The mask is 0x1F, 0x0F or 0x07 for a length of 2, 3 or 4.
  uint32_t code = lead & (0x7Fu >> length);  // the lead byte's bits of the code point
  if (text.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[i]);
    if ((next & 0xC0) != 0x80) return 0;
    code = (code << 6) | (next & 0x3F);
  }
  // The smallest code point that needs each length, indexed by length. A smaller one is an
  // overlong form: E0 80 80 decodes to 0, below 0x800, and is refused, as are surrogates.
  const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < least[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

}  // namespace

std::string JsonQuote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string quoted = "\"";
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      // A path in another code page is no UTF-8: its bytes become U+FFFD, so that the whole
      // stays JSON.
      const size_t length = Utf8SequenceLength(text.substr(i));
      if (length == 0) {
        // Only this one byte is replaced and the loop goes on at the next, so an ASCII character
        // after a bad lead byte survives.
        quoted += "\\ufffd";
      } else {
        quoted.append(text.substr(i, length));
        // The loop's own ++i adds the last step.
        i += length - 1;
      }
    } else if (c == '"' || c == '\\') {
      quoted.push_back('\\');
      quoted.push_back(c);
    } else if (c == '\n') {
      quoted += "\\n";
    } else if (c == '\t') {
      quoted += "\\t";
    } else if (c == '\r') {
      quoted += "\\r";
    } else if (byte < 0x20 || byte == 0x7F) {
      quoted += "\\u00";
      quoted.push_back(kHex[byte >> 4]);
      quoted.push_back(kHex[byte & 0xF]);
    } else {
      quoted.push_back(c);
    }
  }
  quoted.push_back('"');
  return quoted;
}

}  // namespace app
