#pragma once

#include <string>
#include <string_view>

namespace http {

// The document path that the command handler compares, made from a request target:
//  - every backslash becomes a slash;
//  - the target is cut at the first "?" (the query is dropped);
//  - of an absolute target ("scheme://host/path") only the path counts;
//  - before the first "=", percent-escapes are decoded: "%" and two hex digits become that byte,
//    a "%" not followed by two hex digits is dropped together with the (up to) two characters
//    after it, and "+" stays "+"; from the "=" on, the text is kept undecoded.
// The target "*" stays "*". Never fails; any bytes in, some bytes out.
std::string DocumentPathFromTarget(std::string_view target);

}  // namespace http
