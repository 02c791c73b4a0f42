#pragma once

// What the fuzz targets share: a check that stops the run with a message, which libFuzzer then
// reports as a crash and saves the input of.

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace fuzz {

[[noreturn]] inline void Fail(const char* file, int line, const char* condition,
                              std::string_view detail) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
  if (!detail.empty()) {
    std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  }
  std::abort();
}

}  // namespace fuzz

// Checks `condition` in every build, also with NDEBUG.
#define FUZZ_CHECK(condition, detail)                                       \
  do {                                                                      \
    if (!(condition)) ::fuzz::Fail(__FILE__, __LINE__, #condition, detail); \
  } while (false)
