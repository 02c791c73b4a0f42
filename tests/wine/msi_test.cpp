// End-to-end test of the Windows installer package: msiexec under Wine installs it, the service
// is registered as the program registers itself, runs and answers; the package upgrades the same
// package of a lower version in place and refuses to be replaced by it; a failed installation is
// rolled back; msiexec removes it, with the key file kept or, when asked, removed. One fresh Wine
// prefix for the whole suite.

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"
#include "wine_checks.h"
#include "wine_prefix.h"
#include "wine_suite.h"

namespace winetest {
namespace {

namespace fs = std::filesystem;
using testsupport::Clock;
using testsupport::Family;

class MsiPackageTest : public WineSuite {
 protected:
  // msiexec reads the packages from a drive of the prefix.
  static void SetUpTestSuite() {
    BootPrefix({{QUORVAN_MSI_PACKAGE, "quorvanCert.msi"},
                {QUORVAN_OLD_MSI_PACKAGE, "quorvanCert-old.msi"}});
  }
  static void TearDownTestSuite() { EndPrefix(); }

  // Removes what a failed test left: an installed product, the service, the program's folder.
  void TearDown() override {
    if (!InstalledVersions(*prefix_).empty()) {
      Msiexec({"/x", kPackage});
      Msiexec({"/x", kOldPackage});
    }
    if (Control("query") != kNotRegistered) {
      prefix_->Wine({"sc", "stop", kService});
      WaitFor([] { return testsupport::PortIsClosed(kPort, Family::kIpv4); }, 20s);
      prefix_->Wine({"sc", "delete", kService});
    }
    std::error_code ignored;
    fs::remove_all(AppDir(), ignored);
  }

  static constexpr const char* kPackage = R"(C:\quorvanCert.msi)";
  static constexpr const char* kOldPackage = R"(C:\quorvanCert-old.msi)";

  static std::string AppDir() { return prefix_->drive_c() + "/Program Files/quorvanCert"; }
  static std::string KeyFile() { return AppDir() + "/" + kKeyFileName; }
  // What the installation folder holds while the service has made its key, sorted.
  static std::vector<std::string> InstalledFiles() {
    return {"LICENSE.txt", "administrators.txt", kKeyFileName, "quorvanCert.exe"};
  }

  static std::string Control(std::string_view command) {
    return winetest::Control(*prefix_, command, kService);
  }

  // msiexec ARGS... /qn /norestart (no user interface, never a restart), as administrators
  // deploy.
  static Result Msiexec(std::vector<std::string> args) {
    std::vector<std::string> argv{"msiexec"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"/qn", "/norestart"});
    return prefix_->Wine(argv, "-all", 120s);
  }
  static Result Install(const char* package = kPackage, std::vector<std::string> options = {}) {
    options.insert(options.begin(), {"/i", package});
    return Msiexec(options);
  }
  static Result Remove(std::vector<std::string> properties = {}) {
    properties.insert(properties.begin(), {"/x", kPackage});
    return Msiexec(properties);
  }
  // The installer's log (/l*v C:\NAME), which is UTF-16 or ANSI, as text.
  static std::string InstallerLog(std::string_view name) {
    std::string log =
        testsupport::ReadFile(prefix_->drive_c() + "/" + std::string(name)).value_or("");
    std::erase(log, '\0');
    return log;
  }

  // Installs `package` and checks the service runs and answers; returns the stored key.
  static std::string InstallAndSetKey(const char* package = kPackage) {
    Result install = Install(package);
    EXPECT_EQ(install.exit_code, 0) << Describe(install);
    ExpectServing();
    std::string key = Body(Get("/SETCERTKEY"));
    EXPECT_TRUE(testsupport::IsWellFormedKey(key)) << key;
    return key;
  }

  static void ExpectServing() {
    EXPECT_TRUE(WaitFor([] { return Control("query") == kRunning; })) << Control("query");
    EXPECT_TRUE(WaitFor([] { return !testsupport::PortIsClosed(kPort, Family::kIpv4); }))
        << "nothing listens on " << kPort;
    EXPECT_EQ(Get("/INSTALL"), CommandAnswer("INSTALLED"));
  }

  static constexpr const char* kUninstallKey =
      R"(HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall)";

  static void ExpectRemoved() {
    EXPECT_EQ(Control("query"), kNotRegistered);
    EXPECT_TRUE(WaitFor([] { return testsupport::PortIsClosed(kPort, Family::kIpv4); }))
        << "removed, yet something still listens on " << kPort;
    EXPECT_FALSE(fs::exists(AppDir() + "/quorvanCert.exe")) << "the program was left behind";
    for (const char* document : {"administrators.txt", "LICENSE.txt"}) {
      EXPECT_FALSE(fs::exists(AppDir() + "/" + document)) << document << " was left behind";
    }
    // Wine's msiexec was seen to return while the removal's last registry changes were still
    // under way (a `reg query` of the products that failed, a source there for a moment): the
    // checks below look once they have settled; a leftover is still there after the wait.
    WaitFor(
        [] {
          return prefix_->Wine({"reg", "query", kUninstallKey}).exit_code == 0 &&
                 static_cast<bool>(EventSourcesAre(*prefix_, ""));
        },
        30s);
    EXPECT_TRUE(EventSourcesAre(*prefix_, ""));
    EXPECT_EQ(InstalledVersions(*prefix_), std::vector<std::string>{});
    EXPECT_EQ(QueryRegistry(*prefix_, R"(HKLM\SOFTWARE\quorvanCert)"), std::nullopt)
        << "the product's registry key was left behind";
  }

  // The four numbers of a package's `version`, as the program's version resource has them.
  static std::string VersionNumbers(std::string_view version) {
    std::string numbers(version);
    if (std::count(numbers.begin(), numbers.end(), '.') == 2) numbers += ".0";
    return numbers;
  }
  // What the installed program's version resource says, for a package of `version`.
  static std::string ProgramVersion(std::string_view version) {
    return VersionNumbers(version) + " " + std::string(version);
  }

  static std::string ServicePid() { return Control("pid"); }

  static std::string Parameters() {
    return std::string(R"(HKLM\System\CurrentControlSet\Services\)") + kService + R"(\Parameters)";
  }
  // The service's parameter `name` as `reg query` shows it, type and data ("REG_MULTI_SZ
  // a\0b", "REG_DWORD 0x1"), or nullopt without it.
  static std::optional<std::string> StoredParameter(const std::string& name) {
    Result query = prefix_->Wine({"reg", "query", Parameters(), "/v", name});
    if (query.exit_code != 0) return std::nullopt;
    const std::string shown = "    " + name + "    ";
    const size_t at = query.out.find(shown);
    if (at == std::string::npos) return std::nullopt;
    const size_t start = at + shown.size();
    std::string line = TrimEnd(query.out.substr(start, query.out.find('\n', start) - start));
    if (size_t gap = line.find("    "); gap != std::string::npos) line.replace(gap, 4, " ");
    return line;
  }
  static std::optional<std::string> StoredAllowedOrigins() {
    return StoredParameter("AllowedOrigins");
  }

  static void RestartService() {
    EXPECT_EQ(prefix_->Wine({"sc", "stop", kService}).exit_code, 0);
    EXPECT_TRUE(WaitFor([] { return Control("query") == kStopped; }, 60s));
    EXPECT_TRUE(WaitFor([] { return testsupport::PortIsClosed(kPort, Family::kIpv4); }, 60s));
    EXPECT_EQ(prefix_->Wine({"sc", "start", kService}).exit_code, 0);
    ExpectServing();
  }

  // The list of `listed` origins is enforced: a page of `listed` is served with the key of the
  // key file, a page of another site refused and the key file left as it was.
  static void ExpectOnlyServing(const std::string& listed, const std::string& key) {
    const std::string forbidden = CommandAnswer("FORBIDDEN", "403 Forbidden");
    EXPECT_EQ(Get("/SETCERTKEY", "Host: 127.0.0.1:9999\r\nOrigin: https://evil.example\r\n"),
              forbidden);
    EXPECT_EQ(Get("/GETCERTKEY", "Host: 127.0.0.1:9999\r\nOrigin: " + listed + "\r\n"),
              CommandAnswer("\x01" + key));
    EXPECT_EQ(testsupport::ReadFile(KeyFile()), "\x01" + key);
  }
  // The list only reports: a page of another site is served as without a list.
  static void ExpectReportOnlyServing(const std::string& listed, const std::string& key) {
    EXPECT_EQ(Get("/GETCERTKEY", "Host: 127.0.0.1:9999\r\nOrigin: https://evil.example\r\n"),
              CommandAnswer("\x01" + key));
    EXPECT_EQ(Get("/GETCERTKEY", "Host: 127.0.0.1:9999\r\nOrigin: " + listed + "\r\n"),
              CommandAnswer("\x01" + key));
  }
  // As ExpectOnlyServing, or ExpectReportOnlyServing where the list only reports.
  static void ExpectServingAsListed(const std::string& listed, const std::string& key,
                                    bool report_only) {
    if (report_only) {
      ExpectReportOnlyServing(listed, key);
    } else {
      ExpectOnlyServing(listed, key);
    }
  }
};

TEST_F(MsiPackageTest, InstallsAQuotedAutomaticServiceThatAnswersAndRemovalKeepsTheKeyFile) {
  const std::string key = InstallAndSetKey();
  std::map<std::string, std::string> definition = StoredDefinition(*prefix_, kService);
  EXPECT_EQ(definition["DisplayName"], kService);
  EXPECT_EQ(definition["Type"], "0x10");  // own process
  EXPECT_EQ(definition["Start"], "0x2");  // automatic
  EXPECT_EQ(definition["ErrorControl"], "0x1");
  EXPECT_EQ(definition["ObjectName"], "LocalSystem");
  EXPECT_EQ(definition["ImagePath"], std::string("\"") + kProgram + "\"");
  // The settings beside the definition come with the program's own /install too; of them, Wine
  // keeps the description.
  EXPECT_EQ(definition["Description"],
            "Gives web pages this PC's certificate key, on TCP port 9999.");
  EXPECT_EQ(testsupport::ListDir(AppDir()), InstalledFiles());
  EXPECT_TRUE(EventSourcesAre(*prefix_, kProgram));
  EXPECT_EQ(InstalledVersions(*prefix_), std::vector<std::string>{QUORVAN_VERSION});
  EXPECT_EQ(FileVersion(*prefix_, kProgram), ProgramVersion(QUORVAN_VERSION));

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

// msiinfo export PACKAGE TABLE: the table's rows (after its three header lines), each split at
// its tabs.
std::vector<std::vector<std::string>> TableRows(const std::string& dir, const char* table) {
  const std::string log = dir + "/msiinfo-" + table;
  // In the test's own folder: an export of a table with streams (Icon) writes them to files there.
  testsupport::ChildProcess msiinfo(
      {"msiinfo", "export", QUORVAN_MSI_PACKAGE, table}, log + ".out", log + ".err",
      {.env = std::nullopt, .working_dir = dir, .max_open_files = std::nullopt});
  const std::optional<int> exit_code = msiinfo.Wait(60s);
  msiinfo.Kill();
  EXPECT_EQ(exit_code, 0) << "msiinfo export " << table << ": " << msiinfo.Err();
  std::vector<std::vector<std::string>> rows;
  std::string out = msiinfo.Out();
  std::erase(out, '\r');
  size_t start = 0;
  for (int line = 0; start < out.size(); ++line) {
    const size_t end = std::min(out.find('\n', start), out.size());
    if (line >= 3) {
      std::vector<std::string> fields;
      const std::string row = out.substr(start, end - start);
      for (size_t at = 0;;) {
        const size_t tab = row.find('\t', at);
        fields.push_back(row.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
        if (tab == std::string::npos) break;
        at = tab + 1;
      }
      rows.push_back(std::move(fields));
    }
    start = end + 1;
  }
  return rows;
}

// What Programs and Features shows comes from the package's tables: a publisher that is not the
// product's name, the icon, no Change button, the administrators' document as help, and the
// program's version on its File row (the one its version resource has), so that Windows
// Installer compares versions when it replaces the program. The program's registration runs
// unattended: no message box where no one sees one.
TEST_F(MsiPackageTest, TablesGiveProgramsAndFeaturesItsPublisherIconHelpAndNoChange) {
  struct Field {
    const char* table;
    const char* key;  // the row's first field
    size_t column;
    std::string value;
  };
  const Field fields[] = {
      {"Property", "Manufacturer", 1, "The quorvanCert developers"},
      {"Property", "ARPNOMODIFY", 1, "1"},
      {"Property", "ARPPRODUCTICON", 1, "quorvanCert.ico"},
      {"Property", "ARPCOMMENTS", 1,
       "How to install, configure, back up and remove it: administrators.txt in the installation "
       "folder."},
      {"Icon", "quorvanCert.ico", 0, "quorvanCert.ico"},
      {"CustomAction", "SetHelpLink", 2, "ARPHELPLINK"},
      {"CustomAction", "SetHelpLink", 3, "[INSTALLDIR]administrators.txt"},
      {"CustomAction", "RegisterService", 3, "/install /silent /unattended"},
      {"CustomAction", "UnregisterService", 3, "/uninstall /silent /unattended"},
      {"File", "ProgramExe", 4, VersionNumbers(QUORVAN_VERSION)},
      {"File", "AdministratorsGuide", 1, "Documents"},
      {"File", "Licence", 1, "Documents"},
  };
  for (const Field& field : fields) {
    SCOPED_TRACE(std::string(field.table) + "." + field.key);
    std::optional<std::vector<std::string>> row;
    for (std::vector<std::string>& candidate : TableRows(dir_->path(), field.table)) {
      if (candidate[0] == field.key) row = candidate;
    }
    ASSERT_TRUE(row.has_value()) << "no such row";
    ASSERT_GT(row->size(), field.column) << testing::PrintToString(*row);
    EXPECT_EQ((*row)[field.column], field.value) << testing::PrintToString(*row);
  }
}

// The installed product as Programs and Features shows it, and its documents in the
// installation folder, with Windows line ends.
TEST_F(MsiPackageTest, ProgramsAndFeaturesShowsThePublisherNoChangeAndTheAdministratorsGuide) {
  InstallAndSetKey();
  std::vector<RegistryValues> entries = InstalledEntries(*prefix_);
  ASSERT_EQ(entries.size(), 1u);
  RegistryValues& entry = entries.front();
  EXPECT_EQ(entry["Publisher"], "The quorvanCert developers");
  EXPECT_EQ(entry["NoModify"], "0x1");
  EXPECT_EQ(entry["HelpLink"], R"(C:\Program Files\quorvanCert\administrators.txt)");
  EXPECT_TRUE(Contains(entry["Comments"], "administrators.txt")) << entry["Comments"];
  const std::string guide = testsupport::ReadFile(AppDir() + "/administrators.txt").value_or("");
  EXPECT_TRUE(Contains(guide, "\r\n")) << "no Windows line ends";
  EXPECT_TRUE(Contains(guide, "Windows")) << guide.substr(0, 200);
  const std::string licence = testsupport::ReadFile(AppDir() + "/LICENSE.txt").value_or("");
  EXPECT_TRUE(Contains(licence, "Copyright (C) ")) << licence.substr(0, 200);
  EXPECT_EQ(Remove().exit_code, 0);
  ExpectRemoved();
}

// The program's registration fails inside the installation (the service manager knows the
// service, though the registry search that the launch condition reads finds no image path for
// it): the program runs where no one could answer a message box, says its failure in the event
// log and its exit code instead, and the installation fails within its bound (a box would keep it
// waiting for ever). (Wine's msiexec then runs the rollback of the registration too, although
// the registration failed, which deletes the service it found: Windows Installer does not.)
TEST_F(MsiPackageTest, UnattendedRegistrationThatFailsEndsTheInstallationWithoutWaiting) {
  const std::string other = R"("C:\elsewhere\quorvanCert.exe")";
  Result create = prefix_->Wine({"sc", "create", kService, "binPath=", other});
  ASSERT_EQ(create.exit_code, 0) << Describe(create);
  const std::string key = std::string(R"(HKLM\System\CurrentControlSet\Services\)") + kService;
  ASSERT_EQ(prefix_->Wine({"reg", "delete", key, "/v", "ImagePath", "/f"}).exit_code, 0);

  Result install = prefix_->Wine(
      {"msiexec", "/i", kPackage, "/qn", "/norestart", "/l*v", R"(C:\unattended.log)"},
      kEventLogDebug, 300s);
  ASSERT_TRUE(install.exit_code.has_value()) << "msiexec still ran after 300 s";
  EXPECT_NE(install.exit_code, 0) << Describe(install);
  const std::string log = InstallerLog("unattended.log");
  EXPECT_TRUE(Contains(log, "RegisterService")) << "the registration did not run:\n" << log;
  const std::string failure = std::string("Service \"") + kService +
                              "\" failed to install with error: \"System Error.  Code: 1073.";
  EXPECT_TRUE(Contains(install.err, failure)) << "not on standard error\n" << Describe(install);
  bool logged = false;
  for (const LoggedEntry& entry : LoggedEntries(install.err)) {
    logged = logged || entry.text.rfind(failure, 0) == 0;
  }
  EXPECT_TRUE(logged) << "not in the event log\n" << install.err;
  EXPECT_EQ(InstalledVersions(*prefix_), std::vector<std::string>{});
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

  Result install = Install(kPackage, {"/l*v", R"(C:\refused.log)"});
  EXPECT_NE(install.exit_code.value_or(0), 0) << Describe(install);
  // Refused by the launch condition, before the registration could run (and, on Windows, show
  // its failure in a message box that nobody sees under the installer's account).
  const std::string log = InstallerLog("refused.log");
  EXPECT_TRUE(Contains(log, "LaunchConditions")) << log;
  EXPECT_FALSE(Contains(log, "RegisterService")) << log;
  EXPECT_EQ(StoredDefinition(*prefix_, kService)["ImagePath"], other);
  EXPECT_FALSE(fs::exists(AppDir() + "/quorvanCert.exe")) << "the program was installed";
}

// A newer package over an older one: one silent msiexec stops the service, replaces the program,
// registers it again through the program's own /install and starts it, with the key kept.
TEST_F(MsiPackageTest, UpgradesAnOlderVersionInPlaceKeepingTheKey) {
  const std::string key = InstallAndSetKey(kOldPackage);
  EXPECT_EQ(InstalledVersions(*prefix_), std::vector<std::string>{QUORVAN_OLD_VERSION});
  EXPECT_EQ(FileVersion(*prefix_, kProgram), ProgramVersion(QUORVAN_OLD_VERSION));
  const std::string old_pid = ServicePid();

  Result upgrade = Install(kPackage, {"/l*v", R"(C:\upgrade.log)"});
  EXPECT_EQ(upgrade.exit_code, 0) << Describe(upgrade);
  EXPECT_TRUE(Contains(InstallerLog("upgrade.log"), "RemoveExistingProducts"));
  ExpectServing();
  // The service runs the new program: a process started after the upgrade, from the replaced
  // file, which the registration names.
  EXPECT_NE(ServicePid(), old_pid) << "the service was not started again";
  EXPECT_EQ(FileVersion(*prefix_, kProgram), ProgramVersion(QUORVAN_VERSION));
  EXPECT_EQ(StoredDefinition(*prefix_, kService)["ImagePath"], std::string("\"") + kProgram + "\"");
  EXPECT_TRUE(EventSourcesAre(*prefix_, kProgram));
  EXPECT_EQ(InstalledVersions(*prefix_), std::vector<std::string>{QUORVAN_VERSION})
      << "Programs and Features lists other entries than the new version's";
  EXPECT_EQ(Get("/GETCERTKEY"), CommandAnswer("\x01" + key)) << "the key was not kept";

  Result remove = Remove();
  EXPECT_EQ(remove.exit_code, 0) << Describe(remove);
  ExpectRemoved();
  EXPECT_EQ(testsupport::ReadFile(KeyFile()), "\x01" + key);
}

// The administrator's settings given to the installer: ALLOWEDORIGINS, the list of origins, and
// LISTENADDRESSES, the addresses to listen on, are written to the service's parameters
// AllowedOrigins and ListenAddresses and honoured by the service, kept by an upgrade that does not
// give them again, read as a REG_MULTI_SZ too, and removed with the product. A malformed value is
// refused before anything is installed, with the service's own reason in the installer's log.
TEST_F(MsiPackageTest, SettingPropertiesAreHonouredAndKeptAcrossUpgradeAndRemoval) {
  const std::string parameters =
      std::string(R"(HKLM\System\CurrentControlSet\Services\)") + kService + R"(\Parameters)";
  const std::pair<const char*, const char*> malformed_cases[] = {
      {"ALLOWEDORIGINS=https://portal.example/",
       "ALLOWEDORIGINS: \"https://portal.example/\" is no origin: it has a path"},
      {"LISTENADDRESSES=127.0.0.1 localhost",
       "LISTENADDRESSES: \"localhost\" is no address to listen on: it is no IP address"},
  };
  for (const auto& [property, reason] : malformed_cases) {
    SCOPED_TRACE(property);
    Result malformed = Install(kPackage, {property, "/l*v", R"(C:\malformed.log)"});
    EXPECT_NE(malformed.exit_code.value_or(0), 0) << Describe(malformed);
    const std::string log = InstallerLog("malformed.log");
    EXPECT_TRUE(Contains(log, reason)) << log;
    EXPECT_FALSE(Contains(log, "InstallFiles")) << log;
    ExpectRemoved();
    EXPECT_EQ(QueryRegistry(*prefix_, parameters), std::nullopt);
  }

  const std::string list = "https://portal.example http://localhost:8080";
  // Served: a listed site's page; this PC's own callers. Refused: other sites, also without
  // Origin, and a rebound name; the key file stays as it was.
  auto expect_restricted_to = [](const std::string& listed, const std::string& unlisted) {
    const std::string set =
        Get("/SETCERTKEY", "Host: 127.0.0.1:9999\r\nOrigin: " + listed + "\r\n");
    const std::string key = Body(set);
    ASSERT_TRUE(testsupport::IsWellFormedKey(key)) << set;
    const std::string forbidden = CommandAnswer("FORBIDDEN", "403 Forbidden");
    EXPECT_EQ(Get("/SETCERTKEY", "Host: 127.0.0.1:9999\r\nOrigin: " + unlisted + "\r\n"),
              forbidden);
    EXPECT_EQ(Get("/SETCERTKEY", "Host: 127.0.0.1:9999\r\nSec-Fetch-Site: cross-site\r\n"),
              forbidden);
    EXPECT_EQ(Get("/GETCERTKEY", "Host: rebound.example:9999\r\n"), forbidden);
    EXPECT_EQ(testsupport::ReadFile(KeyFile()), "\x01" + key);
    EXPECT_EQ(Get("/GETCERTKEY"), CommandAnswer("\x01" + key));
  };
  // Listened on: the addresses set alone; another address of the loopback refuses connections.
  auto expect_listening_on = [](const std::vector<std::string>& addresses, const char* other) {
    EXPECT_EQ(testsupport::ListeningAddresses(kPort), addresses);
    EXPECT_TRUE(testsupport::CallAt(other, kPort, "GET /INSTALL HTTP/1.1\r\n\r\n").refused)
        << other;
  };
  const RegistryValues settings{{"AllowedOrigins", list}, {"ListenAddresses", "127.0.0.1"}};

  Result install = Install(kOldPackage, {"ALLOWEDORIGINS=" + list, "LISTENADDRESSES=127.0.0.1"});
  EXPECT_EQ(install.exit_code, 0) << Describe(install);
  ExpectServing();
  EXPECT_EQ(QueryRegistry(*prefix_, parameters), settings);
  expect_restricted_to("https://portal.example", "https://portal.example.evil.example");
  expect_listening_on({"127.0.0.1"}, "127.0.0.2");

  Result upgrade = Install(kPackage);
  EXPECT_EQ(upgrade.exit_code, 0) << Describe(upgrade);
  ExpectServing();
  EXPECT_EQ(InstalledVersions(*prefix_), std::vector<std::string>{QUORVAN_VERSION});
  EXPECT_EQ(QueryRegistry(*prefix_, parameters), settings) << "the upgrade did not keep them";
  expect_restricted_to("http://localhost:8080", "null");
  expect_listening_on({"127.0.0.1"}, "127.0.0.2");

  // As Group Policy may push them: lists of strings, read at the next start.
  for (const auto& [name, data] : {std::pair{"AllowedOrigins", R"(https://other.example\0null)"},
                                   std::pair{"ListenAddresses", R"(127.0.0.1\0127.0.0.2)"}}) {
    Result multi = prefix_->Wine(
        {"reg", "add", parameters, "/v", name, "/t", "REG_MULTI_SZ", "/d", data, "/f"});
    EXPECT_EQ(multi.exit_code, 0) << Describe(multi);
  }
  EXPECT_EQ(prefix_->Wine({"sc", "stop", kService}).exit_code, 0);
  EXPECT_TRUE(WaitFor([] { return Control("query") == kStopped; }));
  EXPECT_TRUE(WaitFor([] { return testsupport::PortIsClosed(kPort, Family::kIpv4); }));
  EXPECT_EQ(prefix_->Wine({"sc", "start", kService}).exit_code, 0);
  ExpectServing();
  expect_restricted_to("null", "https://portal.example");
  expect_listening_on({"127.0.0.1", "127.0.0.2"}, "127.0.0.3");

  Result remove = Remove();
  EXPECT_EQ(remove.exit_code, 0) << Describe(remove);
  ExpectRemoved();
  EXPECT_EQ(QueryRegistry(*prefix_, parameters), std::nullopt) << "the settings were left behind";
}

// An older version that does not record which product owns the service's registration (as
// packages of earlier releases do not) would unregister the service when the upgrade removes it:
// the upgrade is refused by a launch condition before anything changes.
TEST_F(MsiPackageTest, RefusesAnUpgradeOverAVersionWhoseRemovalWouldTakeTheServiceAway) {
  const std::string key = InstallAndSetKey(kOldPackage);
  Result forget =
      prefix_->Wine({"reg", "delete", R"(HKLM\SOFTWARE\quorvanCert)", "/v", "ServiceOwner", "/f"});
  ASSERT_EQ(forget.exit_code, 0) << Describe(forget);
  const std::string pid = ServicePid();

  Result upgrade = Install(kPackage, {"/l*v", R"(C:\unowned.log)"});
  EXPECT_NE(upgrade.exit_code.value_or(0), 0) << Describe(upgrade);
  const std::string log = InstallerLog("unowned.log");
  EXPECT_TRUE(Contains(log, "LaunchConditions")) << log;
  EXPECT_FALSE(Contains(log, "InstallFiles")) << log;
  EXPECT_FALSE(Contains(log, "RemoveExistingProducts")) << log;

  EXPECT_EQ(ServicePid(), pid) << "the service was stopped or restarted";
  EXPECT_EQ(FileVersion(*prefix_, kProgram), ProgramVersion(QUORVAN_OLD_VERSION));
  EXPECT_EQ(InstalledVersions(*prefix_), std::vector<std::string>{QUORVAN_OLD_VERSION});
  EXPECT_TRUE(EventSourcesAre(*prefix_, kProgram));
  EXPECT_EQ(Get("/GETCERTKEY"), CommandAnswer("\x01" + key));

  // Removed as such a version is: with the service.
  Result remove = Msiexec({"/x", kOldPackage});
  EXPECT_EQ(remove.exit_code, 0) << Describe(remove);
  ExpectRemoved();
}

// An older package over a newer one is refused by its launch condition before anything changes.
// (Wine's msiexec shows the condition's message in a message box, which without a display
// returns at once, and does not log it.)
TEST_F(MsiPackageTest, RefusesADowngradeAndChangesNothing) {
  const std::string key = InstallAndSetKey();
  const std::string pid = ServicePid();

  Result downgrade = Install(kOldPackage, {"/l*v", R"(C:\downgrade.log)"});
  EXPECT_NE(downgrade.exit_code.value_or(0), 0) << Describe(downgrade);
  const std::string log = InstallerLog("downgrade.log");
  EXPECT_TRUE(Contains(log, "WIX_DOWNGRADE_DETECTED = {")) << log;
  EXPECT_TRUE(Contains(log, "LaunchConditions")) << log;
  EXPECT_FALSE(Contains(log, "RemoveExistingProducts")) << log;
  EXPECT_FALSE(Contains(log, "InstallFiles")) << log;

  EXPECT_EQ(Control("query"), kRunning);
  EXPECT_EQ(ServicePid(), pid) << "the service was restarted";
  EXPECT_EQ(FileVersion(*prefix_, kProgram), ProgramVersion(QUORVAN_VERSION));
  EXPECT_EQ(InstalledVersions(*prefix_), std::vector<std::string>{QUORVAN_VERSION});
  EXPECT_TRUE(EventSourcesAre(*prefix_, kProgram));
  EXPECT_EQ(Get("/GETCERTKEY"), CommandAnswer("\x01" + key));

  EXPECT_EQ(Remove().exit_code, 0);
  ExpectRemoved();
}

// The service cannot start (port 9999 is taken), so the installation fails after the program
// registered the service: the rollback leaves no registration, no event log source, no program
// and no product behind.
TEST_F(MsiPackageTest, FailedInstallationRollsTheRegistrationBack) {
  PortHolder holder;
  ASSERT_TRUE(holder.holding()) << "cannot hold port " << kPort;
  const size_t seen = prefix_->EventLog().size();
  Result install = Install();
  EXPECT_NE(install.exit_code.value_or(0), 0) << Describe(install);
  // The service was registered: it ran, and its start failed.
  EXPECT_TRUE(WaitFor([seen] {
    return Contains(prefix_->EventLog().substr(seen), "Service failed on start: Cannot listen");
  })) << "event log since the installation:\n"
      << prefix_->EventLog().substr(seen);
  holder.Release();
  ExpectRemoved();
}

// An upgrade that fails leaves the older version as it was: installed, registered, answering,
// with its program, its entry in Programs and Features, its key and its list of origins. A
// malformed setting is refused before anything is changed, with the reason in the installer's log;
// a new program that cannot start (port 9999 held by another program) is rolled back.
TEST_F(MsiPackageTest, FailedUpgradeLeavesTheOlderVersionInstalledWithItsSettings) {
  struct FailedUpgrade {
    const char* what;
    std::vector<std::string> properties;
    bool port_taken;
    const char* refusal = "";  // in the installer's log, when the check refuses the upgrade
  };
  const FailedUpgrade cases[] = {
      {"a malformed ALLOWEDORIGINS",
       {"ALLOWEDORIGINS=https://d.example/"},
       false,
       "ALLOWEDORIGINS: \"https://d.example/\" is no origin: it has a path"},
      // No brackets in the entry: Wine's msiexec formats them out of the logged message.
      {"a malformed LISTENADDRESSES",
       {"LISTENADDRESSES=::1 127.0.0.1:9999"},
       false,
       "LISTENADDRESSES: \"127.0.0.1:9999\" is no address to listen on: it has a port"},
      {"port 9999 held by another program", {}, true},
      {"port 9999 held, with a new list", {"ALLOWEDORIGINS=https://new.example"}, true},
  };
  const std::string list = "https://portal.example";
  for (const FailedUpgrade& failed : cases) {
    SCOPED_TRACE(failed.what);
    Result install = Install(kOldPackage, {"ALLOWEDORIGINS=" + list});
    ASSERT_EQ(install.exit_code, 0) << Describe(install);
    ExpectServing();
    const std::string key = Body(Get("/SETCERTKEY"));
    ASSERT_TRUE(testsupport::IsWellFormedKey(key)) << key;
    const std::optional<std::string> origins = StoredAllowedOrigins();
    EXPECT_EQ(origins, "REG_SZ " + list);
    const std::string pid = ServicePid();

    std::optional<PortHolder> holder;
    if (failed.port_taken) {
      EXPECT_EQ(prefix_->Wine({"sc", "stop", kService}).exit_code, 0);
      EXPECT_TRUE(WaitFor([] { return Control("query") == kStopped; }, 60s));
      EXPECT_TRUE(WaitFor([] { return testsupport::PortIsClosed(kPort, Family::kIpv4); }, 60s));
      holder.emplace();
      ASSERT_TRUE(holder->holding()) << "cannot hold port " << kPort;
    }
    std::vector<std::string> options = failed.properties;
    options.insert(options.end(), {"/l*v", R"(C:\failed-upgrade.log)"});
    Result upgrade = Install(kPackage, options);
    EXPECT_NE(upgrade.exit_code.value_or(0), 0) << Describe(upgrade);
    const std::string log = InstallerLog("failed-upgrade.log");
    if (failed.port_taken) {
      holder.reset();
      // The older service was stopped before the upgrade; its administrator starts it again.
      EXPECT_TRUE(WaitFor([] { return testsupport::PortIsClosed(kPort, Family::kIpv4); }, 60s));
      if (Control("query") != kRunning) {
        Result start = prefix_->Wine({"sc", "start", kService});
        EXPECT_EQ(start.exit_code, 0) << Describe(start);
      }
    } else {
      EXPECT_TRUE(Contains(log, failed.refusal)) << log;
      EXPECT_FALSE(Contains(log, "InstallFiles")) << log;
      EXPECT_FALSE(Contains(log, "RemoveExistingProducts")) << log;
      EXPECT_EQ(ServicePid(), pid) << "the service was stopped or restarted";
    }

    ExpectServing();
    EXPECT_EQ(FileVersion(*prefix_, kProgram), ProgramVersion(QUORVAN_OLD_VERSION));
    EXPECT_EQ(testsupport::ListDir(AppDir()), InstalledFiles());
    EXPECT_EQ(InstalledVersions(*prefix_), std::vector<std::string>{QUORVAN_OLD_VERSION});
    EXPECT_EQ(StoredDefinition(*prefix_, kService)["ImagePath"],
              std::string("\"") + kProgram + "\"");
    EXPECT_TRUE(EventSourcesAre(*prefix_, kProgram));
    EXPECT_EQ(StoredAllowedOrigins(), origins) << "the list of origins was not kept";
    ExpectOnlyServing(list, key);

    // Tried again, the upgrade succeeds and keeps the settings. Only where the failed upgrade
    // changed nothing: after a rollback Wine's msiexec has lost the older version's upgrade code
    // registration (Windows Installer restores it), and refuses the upgrade as an installation
    // over a service registered otherwise.
    if (!failed.port_taken) {
      Result again = Install(kPackage, {"/l*v", R"(C:\upgrade-again.log)"});
      EXPECT_EQ(again.exit_code, 0) << Describe(again) << InstallerLog("upgrade-again.log");
      ExpectServing();
      EXPECT_EQ(InstalledVersions(*prefix_), std::vector<std::string>{QUORVAN_VERSION});
      EXPECT_EQ(FileVersion(*prefix_, kProgram), ProgramVersion(QUORVAN_VERSION));
      EXPECT_EQ(StoredAllowedOrigins(), origins);
      ExpectOnlyServing(list, key);
    }

    Result remove = Msiexec({"/x", failed.port_taken ? kOldPackage : kPackage});
    EXPECT_EQ(remove.exit_code, 0) << Describe(remove);
    ExpectRemoved();
  }
}

// AllowedOrigins set by the administrator (or Group Policy) rather than by the installer, as a
// string or a list of strings: an upgrade that does not give ALLOWEDORIGINS keeps it as it was,
// type and all, and the new version serves the listed sites only. Removing the product removes
// it with the service.
TEST_F(MsiPackageTest, UpgradeKeepsAnAllowedOriginsValueOfEitherType) {
  struct StoredList {
    const char* type;
    const char* data;         // as reg add takes it
    const char* report_only;  // AllowedOriginsReportOnly (REG_DWORD) beside it, if any
  };
  const StoredList cases[] = {
      {"REG_SZ", "https://m1.example https://m2.example", nullptr},
      {"REG_MULTI_SZ", R"(https://m1.example\0https://m2.example)", nullptr},
      {"REG_SZ", "https://m1.example https://m2.example", "1"},
      {"REG_SZ", "https://m1.example https://m2.example", "0"},
  };
  for (const StoredList& stored : cases) {
    SCOPED_TRACE(std::string(stored.type) + ", report-only " +
                 (stored.report_only ? stored.report_only : "unset"));
    const bool report_only = stored.report_only && std::string_view(stored.report_only) == "1";
    const std::string key = InstallAndSetKey(kOldPackage);
    Result add = prefix_->Wine({"reg", "add", Parameters(), "/v", "AllowedOrigins", "/t",
                                stored.type, "/d", stored.data, "/f"});
    ASSERT_EQ(add.exit_code, 0) << Describe(add);
    if (stored.report_only) {
      Result number = prefix_->Wine({"reg", "add", Parameters(), "/v", "AllowedOriginsReportOnly",
                                     "/t", "REG_DWORD", "/d", stored.report_only, "/f"});
      ASSERT_EQ(number.exit_code, 0) << Describe(number);
    }
    const std::optional<std::string> before = StoredAllowedOrigins();
    const std::optional<std::string> mode_before = StoredParameter("AllowedOriginsReportOnly");
    ASSERT_TRUE(before.has_value());
    EXPECT_TRUE(Contains(*before, stored.type)) << *before;
    EXPECT_EQ(mode_before.has_value(), stored.report_only != nullptr);
    RestartService();
    ExpectServingAsListed("https://m2.example", key, report_only);
    const std::string old_pid = ServicePid();

    Result upgrade = Install(kPackage, {"/l*v", R"(C:\kept-list-upgrade.log)"});
    EXPECT_EQ(upgrade.exit_code, 0) << Describe(upgrade) << InstallerLog("kept-list-upgrade.log");
    ExpectServing();
    EXPECT_NE(ServicePid(), old_pid) << "the service was not started again";
    EXPECT_EQ(InstalledVersions(*prefix_), std::vector<std::string>{QUORVAN_VERSION});
    EXPECT_EQ(FileVersion(*prefix_, kProgram), ProgramVersion(QUORVAN_VERSION));
    EXPECT_EQ(testsupport::ListDir(AppDir()), InstalledFiles());
    EXPECT_EQ(StoredAllowedOrigins(), before) << "the upgrade did not keep the value as it was";
    EXPECT_EQ(StoredParameter("AllowedOriginsReportOnly"), mode_before);
    ExpectServingAsListed("https://m1.example", key, report_only);

    Result remove = Remove({"/l*v", R"(C:\kept-list-remove.log)"});
    EXPECT_EQ(remove.exit_code, 0) << Describe(remove);
    ExpectRemoved();
    EXPECT_EQ(QueryRegistry(*prefix_, Parameters()), std::nullopt) << "the list was left behind";
    // An event log source was once seen left after this removal: the log says which actions ran.
    if (HasFailure()) ADD_FAILURE() << InstallerLog("kept-list-remove.log");
  }
}

// ALLOWEDORIGINSREPORTONLY: checked before anything changes, as ALLOWEDORIGINS is; written as the
// number AllowedOriginsReportOnly, kept by an upgrade that does not give it and changed by one
// that does, honoured by the service; removed with the product.
TEST_F(MsiPackageTest, ReportOnlyPropertyIsCheckedWrittenAsANumberAndKept) {
  const std::string list = "https://portal.example";
  Result malformed = Install(kPackage, {"ALLOWEDORIGINS=" + list, "ALLOWEDORIGINSREPORTONLY=yes",
                                        "/l*v", R"(C:\malformed-mode.log)"});
  EXPECT_NE(malformed.exit_code.value_or(0), 0) << Describe(malformed);
  const std::string log = InstallerLog("malformed-mode.log");
  EXPECT_TRUE(Contains(log, "ALLOWEDORIGINSREPORTONLY: \"yes\" is neither 1")) << log;
  EXPECT_FALSE(Contains(log, "InstallFiles")) << log;
  ExpectRemoved();

  struct Case {
    const char* what;
    std::vector<std::string> upgrade_properties;
    const char* stored_after;  // as reg query shows it
    bool report_only_after;
  };
  const Case cases[] = {
      {"kept by an upgrade without it", {}, "REG_DWORD 0x1", true},
      {"switched off by an upgrade", {"ALLOWEDORIGINSREPORTONLY=0"}, "REG_DWORD 0x0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result install = Install(kOldPackage, {"ALLOWEDORIGINS=" + list, "ALLOWEDORIGINSREPORTONLY=1"});
    ASSERT_EQ(install.exit_code, 0) << Describe(install);
    ExpectServing();
    const std::string key = Body(Get("/SETCERTKEY"));
    ASSERT_TRUE(testsupport::IsWellFormedKey(key)) << key;
    EXPECT_EQ(StoredParameter("AllowedOriginsReportOnly"), "REG_DWORD 0x1");
    ExpectReportOnlyServing(list, key);

    std::vector<std::string> options = c.upgrade_properties;
    options.insert(options.end(), {"/l*v", R"(C:\mode-upgrade.log)"});
    Result upgrade = Install(kPackage, options);
    EXPECT_EQ(upgrade.exit_code, 0) << Describe(upgrade) << InstallerLog("mode-upgrade.log");
    ExpectServing();
    EXPECT_EQ(InstalledVersions(*prefix_), std::vector<std::string>{QUORVAN_VERSION});
    EXPECT_EQ(StoredParameter("AllowedOriginsReportOnly"), c.stored_after);
    EXPECT_EQ(StoredAllowedOrigins(), "REG_SZ " + list) << "the upgrade did not keep the list";
    ExpectServingAsListed(list, key, c.report_only_after);

    Result remove = Remove();
    EXPECT_EQ(remove.exit_code, 0) << Describe(remove);
    ExpectRemoved();
    EXPECT_EQ(QueryRegistry(*prefix_, Parameters()), std::nullopt)
        << "the settings were left behind";
  }
}

}  // namespace
}  // namespace winetest
