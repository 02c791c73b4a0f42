// Fuzz target: the document path made from a request target (DocumentPathFromTarget).
//
// The input is a request target. Besides what the sanitizers catch, it checks rules that hold
// for every target:
//  - the document is never longer than the target;
//  - the query is dropped before anything else: the target cut at its first "?" gives the same;
//  - a backslash counts as a slash;
//  - scheme and host in front of a path change nothing;
//  - from the first "=" on, the text is kept as it is, and what comes before it is decoded on
//    its own;
//  - any bytes, every one written as a percent-escape, decode to themselves.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "http/document_path.h"

namespace {

using http::DocumentPathFromTarget;

// Every byte as "%XX", upper or lower case hex digits by the byte's position.
std::string EscapeEveryByte(std::string_view bytes) {
  static constexpr char kUpper[] = "0123456789ABCDEF";
  static constexpr char kLower[] = "0123456789abcdef";
  std::string escaped;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const char* digits = i % 2 == 0 ? kUpper : kLower;
    unsigned char byte = static_cast<unsigned char>(bytes[i]);
    escaped += '%';
    escaped += digits[byte >> 4];
    escaped += digits[byte & 0xF];
  }
  return escaped;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::string target(reinterpret_cast<const char*>(bytes), size);
  const std::string document = DocumentPathFromTarget(target);

  FUZZ_CHECK(document.size() <= target.size(), "the document is longer than the target");
  FUZZ_CHECK(DocumentPathFromTarget(target) == document, "not deterministic");

  const std::string cut = target.substr(0, target.find('?'));
  FUZZ_CHECK(DocumentPathFromTarget(cut) == document, "the query changed the document");

  std::string slashed = target;
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  FUZZ_CHECK(DocumentPathFromTarget(slashed) == document, "a backslash is no slash");

  // A target that starts with "/" is a path, never an absolute target.
  const std::string path = "/" + target;
  const std::string path_document = DocumentPathFromTarget(path);
  FUZZ_CHECK(DocumentPathFromTarget("http://127.0.0.1:9999" + path) == path_document,
             "scheme and host changed the path");
  FUZZ_CHECK(DocumentPathFromTarget("HTTP://[::1]" + path) == path_document,
             "scheme and host changed the path");

  std::string plain_path = path.substr(0, path.find('?'));
  std::replace(plain_path.begin(), plain_path.end(), '\\', '/');
  if (size_t equals = plain_path.find('='); equals != std::string::npos) {
    const std::string kept = plain_path.substr(equals);
    FUZZ_CHECK(
        path_document.size() >= kept.size() &&
            path_document.compare(path_document.size() - kept.size(), kept.size(), kept) == 0,
        "the text from the first \"=\" on was changed");
    FUZZ_CHECK(DocumentPathFromTarget(plain_path.substr(0, equals)) + kept == path_document,
               "the part before \"=\" does not decode on its own");
  } else if (plain_path.find('%') == std::string::npos) {
    FUZZ_CHECK(path_document == plain_path, "a path without escapes was changed");
  }

  FUZZ_CHECK(DocumentPathFromTarget(EscapeEveryByte(target)) == target,
             "escaped bytes do not decode to themselves");
  return 0;
}
