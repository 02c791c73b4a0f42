// End-to-end test of the Windows installer package: msiexec under Wine installs it, the service
// is registered as the program registers itself, runs and answers; msiexec removes it, with the
// key file kept or, when asked, removed. One fresh Wine prefix for the whole suite.

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"
#include "wine_checks.h"
#include "wine_prefix.h"

namespace winetest {
namespace {

namespace fs = std::filesystem;
using testsupport::Clock;
using testsupport::Family;

class MsiPackageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<testsupport::TempDir>();
    prefix_ = std::make_unique<WinePrefix>(dir_->path());
    boot_error_ = prefix_->Boot();
    if (!boot_error_.empty()) return;
    // msiexec reads the package from a drive of the prefix.
    std::error_code error;
    fs::copy_file(QUORVAN_MSI_PACKAGE, prefix_->drive_c() + "/quorvanCert.msi", error);
    if (error) boot_error_ = "copying " QUORVAN_MSI_PACKAGE ": " + error.message();
  }

  static void TearDownTestSuite() {
    prefix_.reset();  // wineserver -k
    dir_.reset();
  }

  void SetUp() override {
    ASSERT_EQ(boot_error_, "") << "the Wine prefix did not boot";
    ASSERT_TRUE(WaitFor([] { return testsupport::PortIsClosed(kPort, Family::kIpv4); }, 60s))
        << "another program holds port " << kPort;
    ASSERT_EQ(Control("query"), kNotRegistered) << "an earlier test left the service behind";
  }

  // Removes what a failed test left: the service, the program's folder.
  void TearDown() override {
    if (Control("query") != kNotRegistered) {
      prefix_->Wine({"sc", "stop", kService});
      WaitFor([] { return testsupport::PortIsClosed(kPort, Family::kIpv4); }, 20s);
      prefix_->Wine({"sc", "delete", kService});
    }
    std::error_code ignored;
    fs::remove_all(AppDir(), ignored);
  }

  static std::string AppDir() { return prefix_->drive_c() + "/Program Files/quorvanCert"; }
  static std::string KeyFile() { return AppDir() + "/" + kKeyFileName; }

  static std::string Control(std::string_view command) {
    return winetest::Control(*prefix_, command, kService);
  }

  // msiexec ARGS... /qn (no user interface), as administrators deploy.
  static Result Msiexec(std::vector<std::string> args) {
    std::vector<std::string> argv{"msiexec"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("/qn");
    return prefix_->Wine(argv, "-all", 120s);
  }
  static Result Install() { return Msiexec({"/i", R"(C:\quorvanCert.msi)"}); }
  static Result Remove(std::vector<std::string> properties = {}) {
    properties.insert(properties.begin(), {"/x", R"(C:\quorvanCert.msi)"});
    return Msiexec(properties);
  }

  // Installs the package and checks the service runs and answers; returns the stored key.
  static std::string InstallAndSetKey() {
    Result install = Install();
    EXPECT_EQ(install.exit_code, 0) << Describe(install);
    EXPECT_TRUE(WaitFor([] { return Control("query") == kRunning; })) << Control("query");
    EXPECT_TRUE(WaitFor([] { return !testsupport::PortIsClosed(kPort, Family::kIpv4); }))
        << "nothing listens on " << kPort;
    EXPECT_EQ(Get("/INSTALL"), CommandAnswer("INSTALLED"));
    std::string key = Body(Get("/SETCERTKEY"));
    EXPECT_TRUE(testsupport::IsWellFormedKey(key)) << key;
    return key;
  }

  static void ExpectRemoved() {
    EXPECT_EQ(Control("query"), kNotRegistered);
    EXPECT_TRUE(WaitFor([] { return testsupport::PortIsClosed(kPort, Family::kIpv4); }))
        << "removed, yet something still listens on " << kPort;
    EXPECT_FALSE(fs::exists(AppDir() + "/quorvanCert.exe")) << "the program was left behind";
  }

  static std::unique_ptr<testsupport::TempDir> dir_;
  static std::unique_ptr<WinePrefix> prefix_;
  static std::string boot_error_;
};

std::unique_ptr<testsupport::TempDir> MsiPackageTest::dir_;
std::unique_ptr<WinePrefix> MsiPackageTest::prefix_;
std::string MsiPackageTest::boot_error_;

TEST_F(MsiPackageTest, InstallsAQuotedAutomaticServiceThatAnswersAndRemovalKeepsTheKeyFile) {
  const std::string key = InstallAndSetKey();
  std::map<std::string, std::string> definition = StoredDefinition(*prefix_, kService);
  EXPECT_EQ(definition["DisplayName"], kService);
  EXPECT_EQ(definition["Type"], "0x10");  // own process
  EXPECT_EQ(definition["Start"], "0x2");  // automatic
  EXPECT_EQ(definition["ErrorControl"], "0x1");
  EXPECT_EQ(definition["ObjectName"], "LocalSystem");
  EXPECT_EQ(definition["ImagePath"], std::string("\"") + kProgram + "\"");
  EXPECT_EQ(testsupport::ListDir(AppDir()),
            (std::vector<std::string>{kKeyFileName, "quorvanCert.exe"}));

  Result remove = Remove();
  EXPECT_EQ(remove.exit_code, 0) << Describe(remove);
  ExpectRemoved();
  EXPECT_EQ(testsupport::ReadFile(KeyFile()), "\x01" + key) << "the key file was not kept";

  // Installed again over the kept key file: the service serves the same key.
  Result again = Install();
  EXPECT_EQ(again.exit_code, 0) << Describe(again);
  EXPECT_TRUE(WaitFor([] { return !testsupport::PortIsClosed(kPort, Family::kIpv4); }));
  EXPECT_EQ(Get("/GETCERTKEY"), CommandAnswer("\x01" + key));
  EXPECT_EQ(Remove().exit_code, 0);
  ExpectRemoved();
}

TEST_F(MsiPackageTest, RemovalWithRemoveKeyDeletesTheKeyFileAndTheFolder) {
  InstallAndSetKey();
  Result remove = Remove({"REMOVEKEY=1"});
  EXPECT_EQ(remove.exit_code, 0) << Describe(remove);
  ExpectRemoved();
  EXPECT_FALSE(fs::exists(AppDir())) << "the folder was left behind";
}

// A service of the same name registered by hand, from another folder: the installer refuses
// and changes nothing, the other registration included.
TEST_F(MsiPackageTest, RefusesWhenTheServiceIsRegisteredAlready) {
  const std::string other = R"("C:\elsewhere\quorvanCert.exe")";
  Result create = prefix_->Wine({"sc", "create", kService, "binPath=", other});
  ASSERT_EQ(create.exit_code, 0) << Describe(create);

  Result install = Msiexec({"/i", R"(C:\quorvanCert.msi)", "/l*v", R"(C:\refused.log)"});
  EXPECT_NE(install.exit_code.value_or(0), 0) << Describe(install);
  // Refused by the launch condition, before the registration could run (and, on Windows, show
  // its failure in a message box that nobody sees under the installer's account).
  std::string log = testsupport::ReadFile(prefix_->drive_c() + "/refused.log").value_or("");
  std::erase(log, '\0');  // the log is UTF-16
  EXPECT_TRUE(Contains(log, "LaunchConditions")) << log;
  EXPECT_FALSE(Contains(log, "RegisterService")) << log;
  EXPECT_EQ(StoredDefinition(*prefix_, kService)["ImagePath"], other);
  EXPECT_FALSE(fs::exists(AppDir() + "/quorvanCert.exe")) << "the program was installed";
}

}  // namespace
}  // namespace winetest
