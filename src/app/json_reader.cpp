#include "app/json_reader.h"

namespace app {

const JsonValue* JsonValue::Find(std::string_view) const { return nullptr; }

common::Status ParseJson(std::string_view, JsonValue*) {
  return common::Status::Error("not read yet");
}

std::string JsonQuote(std::string_view text) { return "\"" + std::string(text) + "\""; }

}  // namespace app
