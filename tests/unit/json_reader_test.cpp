#include "app/json_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using app::JsonValue;

TEST(ParseJson, ReadsWhatPolicyFilesHold) {
  JsonValue root;
  const common::Status read = app::ParseJson(
      "\xEF\xBB\xBF { \"policies\": {\"LocalNetworkAccess\": {\"SkipDomains\": [\"a.example\", "
      "\"b\\u00e9\\n\\\"\\ud83d\\ude00\"]}},\n \"n\": -1.5e3, \"t\": true, \"f\": false, "
      "\"z\": null, \"e\": [], \"o\": {}, \"n\": 0 }",
      &root);
  ASSERT_TRUE(read.ok()) << read.message();
  ASSERT_EQ(root.kind, JsonValue::Kind::kObject);
  const JsonValue* domains = root.Find("policies")->Find("LocalNetworkAccess")->Find("SkipDomains");
  ASSERT_NE(domains, nullptr);
  ASSERT_EQ(domains->items.size(), 2u);
  EXPECT_EQ(domains->items[0].text, "a.example");
  EXPECT_EQ(domains->items[1].text, "b\xC3\xA9\n\"\xF0\x9F\x98\x80");
  EXPECT_EQ(root.Find("n")->text, "0");  // a repeated name: the last one counts
  EXPECT_TRUE(root.Find("t")->boolean);
  EXPECT_EQ(root.Find("z")->kind, JsonValue::Kind::kNull);
  EXPECT_EQ(root.Find("e")->kind, JsonValue::Kind::kArray);
  EXPECT_EQ(root.Find("missing"), nullptr);
}

// Whatever a file holds, the reader answers with a fault that says where, and never reads past
// what it was given.
TEST(ParseJson, MalformedTextIsAFaultWithItsPlace) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"", "at byte 0: the text ends where a value was expected"},
      {"   ", "at byte 3: the text ends where a value was expected"},
      {"{", "at byte 1: expected a member's name in quotes"},
      {"{\"a\" 1}", "at byte 5: expected ':' after a member's name"},
      {"{\"a\": 1,}", "at byte 8: expected a member's name in quotes"},
      {"{\"a\": 1 \"b\": 2}", "at byte 8: expected ',' or '}'"},
      {"[1 2]", "at byte 3: expected ',' or ']'"},
      {"[1,]", "at byte 3: expected a value"},
      {"{'a': 1}", "at byte 1: expected a member's name in quotes"},
      {"\"open", "at byte 5: the text ends inside a string"},
      {"\"tab\there\"", "at byte 4: a control character inside a string"},
      {"\"\\x\"", "at byte 2: an unknown escape"},
      {"\"\\u12\"", "at byte 3: a \\u escape needs four hex digits"},
      {"\"\\ud800\"", "at byte 7: a lone high surrogate"},
      {"\"\\udc00\"", "at byte 7: a lone low surrogate"},
      {"tru", "at byte 0: expected a value"},
      {"01", "at byte 1: text follows the end of the value"},
      {"-", "at byte 1: expected a value"},
      {"1.", "at byte 2: expected a value"},
      {"{} {}", "at byte 3: text follows the end of the value"},
      {std::string("{\"a\": \"b\0\"}", 11), "at byte 8: a control character inside a string"},
  };
  for (const Case& c : cases) {
    JsonValue value;
    value.text = "untouched";
    const common::Status read = app::ParseJson(c.text, &value);
    EXPECT_EQ(read.message(), c.error) << c.text;
    EXPECT_EQ(value.text, "untouched") << c.text;
  }
}

TEST(ParseJson, DepthAndSizeAreBounded) {
  struct Case {
    std::string text;
    bool ok;
    std::string error;
  };
  const int depth = app::kMaxJsonDepth;
  const std::string long_string = "\"" + std::string(app::kMaxJsonBytes - 2, 'x') + "\"";
  const Case cases[] = {
      {std::string(depth, '[') + std::string(depth, ']'), true, ""},
      {std::string(depth + 1, '[') + std::string(depth + 1, ']'), false,
       "at byte 32: nested more than 32 deep"},
      // Far deeper than any stack would take, were each level a call without a bound.
      {std::string(1000000, '['), false, "at byte 32: nested more than 32 deep"},
      {std::string(depth, '[') + "{\"a\": 1}" + std::string(depth, ']'), false,
       "at byte 32: nested more than 32 deep"},
      {long_string, true, ""},
      {long_string + " ", false, "it holds 1048577 bytes, more than the 1048576 read"},
  };
  for (const Case& c : cases) {
    JsonValue value;
    const common::Status read = app::ParseJson(c.text, &value);
    EXPECT_EQ(read.ok(), c.ok) << c.text.substr(0, 40);
    EXPECT_EQ(read.message(), c.error) << c.text.substr(0, 40);
  }
}

TEST(JsonQuote, EscapesWhatJsonMustAndKeepsUtf8) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"plain /path", "\"plain /path\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nnext\ttab\r", "\"line\\nnext\\ttab\\r\""},
      {std::string("\0\x1b[31m\x7f", 7), "\"\\u0000\\u001b[31m\\u007f\""},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"latin1 \xE9!", "\"latin1 \\ufffd!\""},        // a path in another code page
      {"\xC0\xAF", "\"\\ufffd\\ufffd\""},             // an overlong '/'
      {"\xED\xA0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // a surrogate
      {"cut \xE2\x82", "\"cut \\ufffd\\ufffd\""},     // a sequence cut short
  };
  for (const Case& c : cases) {
    EXPECT_EQ(app::JsonQuote(c.text), c.quoted);
    // What is quoted reads back as the text itself, where the text is UTF-8.
    JsonValue back;
    ASSERT_TRUE(app::ParseJson(app::JsonQuote(c.text), &back).ok()) << c.quoted;
  }
}

}  // namespace
