#include "wine_suite.h"

#include <filesystem>

#include "wine_checks.h"

namespace winetest {

namespace fs = std::filesystem;

void WineSuite::BootPrefix(const std::vector<CopiedFile>& files) {
  dir_ = std::make_unique<testsupport::TempDir>();
  prefix_ = std::make_unique<WinePrefix>(dir_->path());
  boot_error_ = prefix_->Boot();
  if (!boot_error_.empty()) return;
  for (const auto& [from, to] : files) {
    const fs::path target = prefix_->drive_c() + "/" + to;
    std::error_code error;
    fs::create_directories(target.parent_path(), error);
    fs::copy_file(from, target, error);
    if (error) boot_error_ += "copying " + from + ": " + error.message() + "\n";
  }
}

void WineSuite::EndPrefix() {
  prefix_.reset();  // wineserver -k
  dir_.reset();
}

void WineSuite::SetUp() {
  ASSERT_EQ(boot_error_, "") << "the Wine prefix did not boot";
  ASSERT_TRUE(WaitFor([] { return testsupport::PortIsClosed(kPort, testsupport::Family::kIpv4); },
                      std::chrono::seconds(60)))
      << "another program holds port " << kPort;
  ASSERT_EQ(Control(*prefix_, "query", kService), kNotRegistered)
      << "an earlier test left the service behind";
}

}  // namespace winetest
