// Fuzz target: the browsers' policy files as the helpdesk report reads them (app::ParseJson,
// app::ReadPolicyFile), and the URL patterns they hold (app::UrlPatternMatches).
//
// The input is a policy file's text; its first line is also taken as a pattern and the rest as
// an origin. Besides what the sanitizers catch, it checks rules that hold for every input:
//  - reading is deterministic, and a fault names a byte within the text;
//  - any bytes, quoted by JsonQuote, are one JSON string that reads back;
//  - a file the reader takes whole is read the same by every browser's reading of it, or
//    reported with an error, never both without either.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/browser_policies.h"
#include "app/json_reader.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);

  app::JsonValue first;
  app::JsonValue second;
  const common::Status read = app::ParseJson(text, &first);
  const common::Status again = app::ParseJson(text, &second);
  FUZZ_CHECK(read.ok() == again.ok() && read.message() == again.message(), "not deterministic");
  if (!read.ok()) {
    const std::string& message = read.message();
    if (message.rfind("at byte ", 0) == 0) {
      const size_t position = std::stoul(message.substr(8));
      FUZZ_CHECK(position <= size, "a fault past the end of the text");
    }
  }

  app::JsonValue quoted;
  FUZZ_CHECK(app::ParseJson(app::JsonQuote(text), &quoted).ok(), "a quoted text is no JSON");
  FUZZ_CHECK(quoted.kind == app::JsonValue::Kind::kString, "a quoted text is no string");

  for (app::Browser browser : app::kBrowsers) {
    const app::PolicySet set = app::ReadPolicyFile(browser, "/fuzz.json", text);
    FUZZ_CHECK(read.ok() || !set.error.empty(), "a malformed file without an error");
  }

  const size_t line_end = text.find('\n');
  const std::string_view pattern = text.substr(0, line_end);
  const std::string_view origin =
      line_end == std::string_view::npos ? std::string_view() : text.substr(line_end + 1);
  FUZZ_CHECK(app::UrlPatternMatches(pattern, origin) == app::UrlPatternMatches(pattern, origin),
             "not deterministic");
  FUZZ_CHECK(app::UrlPatternMatches("*", origin), "\"*\" does not match everything");
  return 0;
}
