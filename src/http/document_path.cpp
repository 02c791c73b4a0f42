#include "http/document_path.h"

#include <algorithm>

#include "common/ascii.h"

namespace http {
namespace {

using common::HexValue;

bool IsSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

// "http://host:port/path" -> "/path"; "http://host" -> "/". Other targets are returned whole.
std::string_view PathOfAbsoluteTarget(std::string_view target) {
  size_t colon = target.find("://");
  if (colon == std::string_view::npos || colon == 0) return target;
  std::string_view scheme = target.substr(0, colon);
  if (!std::all_of(scheme.begin(), scheme.end(), IsSchemeChar)) return target;
  size_t path = target.find('/', colon + 3);
  return path == std::string_view::npos ? std::string_view("/") : target.substr(path);
}

void AppendDecoded(std::string_view text, std::string* out) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      *out += text[i];
      continue;
    }
    int high = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
    int low = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
    if (high >= 0 && low >= 0) *out += static_cast<char>(high * 16 + low);
    i += 2;  // a bad escape is dropped together with the two characters after it
  }
}

}  // namespace

std::string DocumentPathFromTarget(std::string_view target) {
  std::string slashed(target.substr(0, target.find('?')));
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  std::string_view path = PathOfAbsoluteTarget(slashed);

  size_t equals = path.find('=');
  std::string document;
  document.reserve(path.size());
  AppendDecoded(path.substr(0, equals), &document);
  if (equals != std::string_view::npos) document.append(path.substr(equals));
  return document;
}

}  // namespace http
