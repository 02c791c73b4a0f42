#include "http/document_path.h"

#include <gtest/gtest.h>

namespace {

TEST(DocumentPathFromTarget, Rules) {
  struct Case {
    std::string_view target;
    std::string_view document;
  };
  const Case cases[] = {
      {"/INSTALL", "/INSTALL"},
      {"/install", "/install"},  // case is kept: no command
      {"/INSTALL/", "/INSTALL/"},
      {"/INSTALL?a=1&b=%41", "/INSTALL"},  // the query is dropped
      {"/INSTALL?", "/INSTALL"},
      {"/%49NSTALL", "/INSTALL"},  // escapes decoded
      {"/%2fINSTALL", "//INSTALL"},
      {"/%3FINSTALL", "/?INSTALL"},  // a decoded "?" cuts nothing
      {"/INST%zzALL", "/INSTALL"},   // a bad escape goes with its two characters
      {"/INSTALL%4", "/INSTALL"},    // ... also at the very end
      {"/INSTALL%", "/INSTALL"},
      {"/A+B", "/A+B"},           // "+" is no blank
      {"/a%41=%41", "/aA=%41"},   // nothing is decoded from the first "=" on
      {"\\INSTALL", "/INSTALL"},  // backslashes become slashes
      {"\\GETCERTKEY\\", "/GETCERTKEY/"},
      {"/x?y\\z", "/x"},
      {"http://127.0.0.1:9999/INSTALL?x", "/INSTALL"},  // absolute: only the path counts
      {"HTTP://host/%49NSTALL", "/INSTALL"},
      {"http://host", "/"},
      {"http:\\\\host\\INSTALL", "/INSTALL"},
      {"*", "*"},
      {"", ""},
      {"%00", std::string_view("\0", 1)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(http::DocumentPathFromTarget(c.target), c.document) << "target: " << c.target;
  }
}

}  // namespace
