#pragma once

// The fixture both Wine suites share: one fresh Wine prefix for a whole suite, booted before its
// first test with the files it needs copied in, and ended after its last; every test starts
// with the prefix booted, port 9999 free and the service not registered.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"
#include "wine_prefix.h"

namespace winetest {

class WineSuite : public ::testing::Test {
 protected:
  // A file of the Linux side and where it goes, relative to the prefix's drive C: (folders
  // are made as needed).
  using CopiedFile = std::pair<std::string, std::string>;

  // For a suite's SetUpTestSuite: a fresh prefix with `files` in it. What failed is kept for
  // SetUp, which fails each test with it.
  static void BootPrefix(const std::vector<CopiedFile>& files);
  // For a suite's TearDownTestSuite: wineserver -k and the prefix's folder removed.
  static void EndPrefix();

  void SetUp() override;

  static inline std::unique_ptr<testsupport::TempDir> dir_;
  static inline std::unique_ptr<WinePrefix> prefix_;
  static inline std::string boot_error_;
};

}  // namespace winetest
