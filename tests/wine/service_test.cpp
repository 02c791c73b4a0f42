// End-to-end tests of the Windows build: quorvanCert.exe registered, started, paused, stopped
// and removed as a real service of Wine's service manager, in one fresh Wine prefix for the
// whole suite. Each test leaves the service unregistered.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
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

constexpr const char* kInstalled = "Service installed successfully";
constexpr const char* kDescription = "Gives web pages this PC's certificate key, on TCP port 9999.";
// How /install begins a warning about a setting that the service manager refused.
constexpr const char* kRefusedSetting = "Service \"quorvanCertification\" is installed without ";
constexpr const char* kInUse = "The file is in use by another program.";
constexpr const char* kUninstalled = "Service uninstalled successfully";
constexpr const char* kEventLine = "err:eventlog:ReportEventW L\"";

// A string as Wine's debug channels print it between L" and ".
std::string DebugEscaped(std::string_view text) {
  std::string escaped;
  for (char c : text) {
    switch (c) {
      case '\n':
        escaped += "\\n";
        break;
      case '\r':
        escaped += "\\r";
        break;
      case '\t':
        escaped += "\\t";
        break;
      case '"':
        escaped += "\\\"";
        break;
      case '\\':
        escaped += "\\\\";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

class WineServiceTest : public WineSuite {
 protected:
  static void SetUpTestSuite() {
    BootPrefix({{QUORVAN_WINDOWS_BINARY, "Program Files/quorvanCert/quorvanCert.exe"}});
  }
  static void TearDownTestSuite() { EndPrefix(); }

  // Stops and deletes the service and its event log sources with Wine's own tools, whatever the
  // program did.
  void TearDown() override {
    if (Control("query") != kNotRegistered) {
      Sc("stop");
      WaitForState(kStopped, 20s);
      Sc("delete");
    }
    EXPECT_EQ(Control("query"), kNotRegistered) << "the service could not be removed";
    for (const char* source : kEventSources) {
      prefix_->Wine(
          {"reg", "delete",
           std::string(R"(HKLM\System\CurrentControlSet\Services\EventLog\Application\)") + source,
           "/f"});
    }
    std::error_code ignored;
    fs::remove(AppDir() + "/" + kKeyFileName, ignored);
  }

  static std::string AppDir() { return prefix_->drive_c() + "/Program Files/quorvanCert"; }

  // quorvanCert.exe started from the console with `args`.
  static Result Program(const std::vector<std::string>& args) {
    std::vector<std::string> argv{kProgram};
    argv.insert(argv.end(), args.begin(), args.end());
    return prefix_->Wine(argv);
  }

  static Result Sc(std::string_view command) {
    return prefix_->Wine({"sc", std::string(command), kService});
  }

  // svcctl COMMAND ARGUMENT: what it printed, or "error <code>" when it failed.
  static std::string Control(std::string_view command, std::string_view argument = kService) {
    return winetest::Control(*prefix_, command, argument);
  }

  static bool WaitForState(std::string_view state, std::chrono::milliseconds bound = 60s) {
    return WaitFor([state] { return Control("query") == state; }, bound);
  }

  static bool WaitForPortOpen(std::chrono::milliseconds bound = 60s) {
    return WaitFor([] { return !testsupport::PortIsClosed(kPort, Family::kIpv4); }, bound);
  }

  // The system's own text for a Windows error code, as FormatMessageA gives it.
  static std::string SystemText(int code) {
    Result result = prefix_->Wine({QUORVAN_SVCCTL_BINARY, "text", std::to_string(code)});
    EXPECT_EQ(result.exit_code, 0) << "no system text for " << code << "\n" << Describe(result);
    return result.out;
  }

  // The program's failure message for `verb` ("install", "uninstall") and a system error: the
  // system's text may lose its trailing line break and full stop, nothing else.
  static testing::AssertionResult ReportsFailure(const Result& result, std::string_view verb,
                                                 int code) {
    std::string head = std::string("Service \"") + kService + "\" failed to " + std::string(verb) +
                       " with error: \"System Error.  Code: " + std::to_string(code) + ".\r\n";
    std::string text = TrimEnd(SystemText(code));
    std::string bare = !text.empty() && text.back() == '.' ? text.substr(0, text.size() - 1) : text;
    if (result.exit_code.value_or(0) == 0) {
      return testing::AssertionFailure() << "a failure ended with exit code 0\n"
                                         << Describe(result);
    }
    if (Contains(result.err, head + text + "\"") || Contains(result.err, head + bare + "\"")) {
      return testing::AssertionSuccess();
    }
    return testing::AssertionFailure()
           << "stderr lacks " << testing::PrintToString(head + text + "\"") << "\n"
           << Describe(result) << "\nstderr bytes: " << testing::PrintToString(result.err);
  }

  static std::map<std::string, std::string> Definition() {
    return StoredDefinition(*prefix_, kService);
  }
};

// What /install writes on standard error, apart from the warnings about settings that the service
// manager refused (Wine refuses the failure actions flag, the required privileges and the SID).
std::string WithoutRefusedSettings(const std::string& err) {
  std::string rest;
  size_t start = 0;
  while (start < err.size()) {
    size_t end = err.find('\n', start);
    end = end == std::string::npos ? err.size() : end + 1;
    std::string line = err.substr(start, end - start);
    // A warning's system text follows on a line of its own.
    const bool refused = line.rfind(kRefusedSetting, 0) == 0;
    if (!refused) rest += line;
    start = end;
    if (refused) start = std::min(err.size(), err.find('\n', start) + 1);
  }
  return rest;
}

TEST_F(WineServiceTest, SilentInstallStoresTheDefinitionAndEachSwitchFailsOnItsSecondRun) {
  Result install = Program({"/install", "/silent"});
  EXPECT_EQ(install.exit_code, 0) << Describe(install);
  EXPECT_EQ(install.out, "");
  EXPECT_EQ(WithoutRefusedSettings(install.err), "") << install.err;

  std::map<std::string, std::string> definition = Definition();
  EXPECT_EQ(definition["DisplayName"], kService);
  EXPECT_EQ(definition["Type"], "0x10");
  EXPECT_EQ(definition["Start"], "0x2");
  EXPECT_EQ(definition["ErrorControl"], "0x1");
  EXPECT_EQ(definition["ObjectName"], "LocalSystem");
  EXPECT_EQ(definition["ImagePath"], std::string("\"") + kProgram + "\"");
  EXPECT_EQ(definition["Description"], kDescription);
  EXPECT_EQ(Control("query"), kStopped);
  EXPECT_TRUE(EventSourcesAre(*prefix_, kProgram));

  // The service exists: the failure is reported although /silent is given.
  Result again = Program({"/install", "/silent"});
  EXPECT_TRUE(ReportsFailure(again, "install", 1073));
  EXPECT_EQ(again.out, "");
  EXPECT_TRUE(EventSourcesAre(*prefix_, kProgram));

  Result uninstall = Program({"-Uninstall"});
  EXPECT_EQ(uninstall.exit_code, 0) << Describe(uninstall);
  EXPECT_EQ(TrimEnd(uninstall.out), kUninstalled);
  EXPECT_EQ(Control("query"), kNotRegistered);
  EXPECT_TRUE(EventSourcesAre(*prefix_, ""));

  Result missing = Program({"-Uninstall"});
  EXPECT_TRUE(ReportsFailure(missing, "uninstall", 1060));
  EXPECT_EQ(missing.out, "");
}

// The entry of `entries` whose text begins with `start`, or none.
std::optional<LoggedEntry> FindEntry(const std::vector<LoggedEntry>& entries,
                                     std::string_view start) {
  for (const LoggedEntry& entry : entries) {
    if (entry.text.rfind(start, 0) == 0) return entry;
  }
  return std::nullopt;
}

// Wine's relay trace of the message box calls alone (the registry's RelayInclude limits it to
// them): a call shows as "Call user32.MessageBoxA(...)" on the caller's standard error.
class MessageBoxTrace {
 public:
  explicit MessageBoxTrace(WinePrefix& prefix) : prefix_(prefix) {
    Result set = prefix_.Wine({"reg", "add", kKey, "/v", "RelayInclude", "/d",
                               "user32.MessageBoxA;user32.MessageBoxW;user32.MessageBoxExA;"
                               "user32.MessageBoxExW;user32.MessageBoxIndirectA;"
                               "user32.MessageBoxIndirectW",
                               "/f"});
    EXPECT_EQ(set.exit_code, 0) << Describe(set);
  }
  ~MessageBoxTrace() { prefix_.Wine({"reg", "delete", kKey, "/v", "RelayInclude", "/f"}); }
  MessageBoxTrace(const MessageBoxTrace&) = delete;
  MessageBoxTrace& operator=(const MessageBoxTrace&) = delete;

  static constexpr const char* kDebug = "-all,err+eventlog,fixme+advapi,+relay";
  static bool ShowedABox(const std::string& err) { return Contains(err, "Call user32.MessageBox"); }

 private:
  static constexpr const char* kKey = R"(HKCU\Software\Wine\Debug)";
  WinePrefix& prefix_;
};

// A failed install shows its message box to a person at a desktop, as ever; with /unattended
// (what the installer passes) there is no box, which no one could answer: the failure goes to
// standard error, the event log (under the program's file name) and the exit code. Either way
// the program ends (a bounded wait with a wide margin: a box that waited would never end).
TEST_F(WineServiceTest, FailedInstallShowsABoxOnlyWhenAttended) {
  ASSERT_EQ(Program({"/install", "/silent"}).exit_code, 0);
  MessageBoxTrace trace(*prefix_);
  const std::string failure = std::string("Service \"") + kService +
                              "\" failed to install with error: \"System Error.  "
                              "Code: 1073.";
  struct Case {
    std::vector<std::string> args;
    bool box;
  };
  const Case cases[] = {
      {{kProgram, "/install", "/silent"}, true},
      {{kProgram, "/install", "/silent", "/unattended"}, false},
      {{kProgram, "-UNATTENDED", "-install"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Result run = prefix_->Wine(c.args, MessageBoxTrace::kDebug, 120s);
    ASSERT_TRUE(run.exit_code.has_value()) << "still running after 120 s\n" << Describe(run);
    EXPECT_EQ(run.exit_code, 1) << Describe(run);
    EXPECT_TRUE(Contains(run.err, failure)) << Describe(run);
    EXPECT_EQ(MessageBoxTrace::ShowedABox(run.err), c.box) << Describe(run);
    std::optional<LoggedEntry> entry = FindEntry(LoggedEntries(run.err), failure);
    EXPECT_EQ(entry.has_value(), !c.box) << "the failure is in the event log only without a box\n"
                                         << Describe(run);
    if (entry) {
      EXPECT_EQ(FormattedEntry(*prefix_, "quorvanCert.exe", *entry), entry->text);
    }
  }
  EXPECT_EQ(Control("query"), kStopped);
}

// The event log's key for the program's sources is volatile, so no lasting source key can be made
// under it: /install registers the service all the same and says on standard error what it
// could not do.
TEST_F(WineServiceTest, InstallSucceedsWithoutTheEventSourcesItCannotRegister) {
  const std::string sources = R"(SYSTEM\CurrentControlSet\Services\EventLog\Application)";
  prefix_->Wine({"reg", "delete", "HKLM\\" + sources, "/f"});  // Wine's, if it has one
  Result made = prefix_->Wine({QUORVAN_WINREAD_BINARY, "volatile-key", sources});
  ASSERT_EQ(made.exit_code, 0) << Describe(made);

  Result install = Program({"/install", "/silent"});
  EXPECT_EQ(install.exit_code, 0) << Describe(install);
  EXPECT_EQ(install.out, "");
  for (const char* source : kEventSources) {
    EXPECT_TRUE(
        Contains(install.err, std::string("Event log source \"") + source + "\" not registered"))
        << Describe(install);
  }
  EXPECT_EQ(Control("query"), kStopped) << "the service was not registered";
  EXPECT_TRUE(EventSourcesAre(*prefix_, ""));
  Result uninstall = Program({"/uninstall", "/silent"});
  EXPECT_EQ(uninstall.exit_code, 0) << Describe(uninstall);

  // A lasting key again, for the tests after this one.
  EXPECT_EQ(prefix_->Wine({"reg", "delete", "HKLM\\" + sources, "/f"}).exit_code, 0);
  EXPECT_EQ(prefix_->Wine({"reg", "add", "HKLM\\" + sources, "/f"}).exit_code, 0);
}

TEST_F(WineServiceTest, SwitchesTakeSlashOrDashAndIgnoreCase) {
  struct Case {
    std::vector<std::string> install, uninstall;
    std::string install_out, uninstall_out;
  };
  const Case cases[] = {
      {{"/install"}, {"/uninstall"}, kInstalled, kUninstalled},
      {{"-INSTALL"}, {"-UNINSTALL"}, kInstalled, kUninstalled},
      {{"-InStAlL", "/Silent"}, {"/SILENT", "/UnInstall"}, "", ""},
      {{"/INSTALL", "unrelated", "-silent"}, {"-uninstall"}, "", kUninstalled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.install) + " then " +
                 testing::PrintToString(c.uninstall));
    Result install = Program(c.install);
    EXPECT_EQ(install.exit_code, 0) << Describe(install);
    EXPECT_EQ(TrimEnd(install.out), c.install_out);
    EXPECT_EQ(Control("query"), kStopped);
    Result uninstall = Program(c.uninstall);
    EXPECT_EQ(uninstall.exit_code, 0) << Describe(uninstall);
    EXPECT_EQ(TrimEnd(uninstall.out), c.uninstall_out);
    EXPECT_EQ(Control("query"), kNotRegistered);
  }
}

TEST_F(WineServiceTest, InstallWinsWhenBothSwitchesAreGiven) {
  const std::vector<std::string> cases[] = {
      {"/install", "-uninstall", "/SILENT"},
      {"-UNINSTALL", "/Install"},
  };
  for (const std::vector<std::string>& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    Result both = Program(args);
    EXPECT_EQ(both.exit_code, 0) << Describe(both);
    EXPECT_FALSE(Contains(both.out, "uninstall")) << both.out;
    EXPECT_EQ(Control("query"), kStopped) << "the service is not registered";
    EXPECT_EQ(Sc("delete").exit_code, 0);
  }
}

// An argument with a longer word, a doubled dash or another lead is no switch: the command line
// is refused as wrong usage before anything is done. One with no lead is ignored: with only
// such words, the program tries to run as a service, which fails from the console (each such run
// costs Wine's wait for the service manager's pipe, up to 10 s).
TEST_F(WineServiceTest, LongerWordsAndOtherLeadsAreNoSwitches) {
  Result install = Program({"/INSTALLX", "-installs", "--install", "install", "\\install",
                            "+install", "/", "-", "/ install", "/SILENTX"});
  EXPECT_EQ(install.exit_code, 64) << Describe(install);
  EXPECT_FALSE(Contains(install.out, kInstalled)) << install.out;
  EXPECT_EQ(Control("query"), kNotRegistered);

  Result words = Program({"install", "\\install", "+install"});
  EXPECT_EQ(words.exit_code, 1) << Describe(words);
  EXPECT_FALSE(Contains(words.out, kInstalled)) << words.out;
  EXPECT_EQ(Control("query"), kNotRegistered);

  ASSERT_EQ(Program({"/install", "/silent"}).exit_code, 0);
  Result uninstall = Program({"/UNINSTALLX", "-uninstal", "--uninstall", "uninstall", "/silent"});
  EXPECT_EQ(uninstall.exit_code, 64) << Describe(uninstall);
  EXPECT_FALSE(Contains(uninstall.out, kUninstalled)) << uninstall.out;
  EXPECT_EQ(Control("query"), kStopped) << "the service was removed";
}

// The conventions of a command-line program, on the console of whoever ran it: help, the
// version, a check of the settings, and a refusal of an unknown switch, each without touching
// the service (registered here, so that its settings can be read and a stray start seen).
TEST_F(WineServiceTest, HelpVersionCheckAndUnknownSwitchesAnswerOnTheConsoleAlone) {
  ASSERT_EQ(Program({"/install", "/silent"}).exit_code, 0);
  const std::string usage = "Usage: quorvanCert [/install | /uninstall] [/silent] [/unattended]";
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out_start;  // what standard output begins with
    std::string err_part;   // what standard error holds ("": nothing at all)
  };
  const Case cases[] = {
      {{"--help"}, 0, usage, ""},
      {{"-h"}, 0, usage, ""},
      {{"/?"}, 0, usage, ""},
      {{"/install", "/?"}, 0, usage, ""},
      {{"--version"}, 0, std::string("quorvanCert ") + QUORVAN_VERSION + "\r\n", ""},
      {{"--check"}, 0, "The settings are valid.\r\nServing pages of every origin.\r\n", ""},
      {{"/bogus"}, 64, "", "quorvanCert: unknown argument \"/bogus\"\r\n\r\n" + usage},
      {{"-uninstall", "--silent"}, 64, "", "unknown argument \"--silent\""},
      {{"--check", "/install"}, 64, "", "--check cannot be combined with /install or /uninstall"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Result run = Program(c.args);
    EXPECT_EQ(run.exit_code, c.exit_code) << Describe(run);
    EXPECT_EQ(run.out.rfind(c.out_start, 0), 0u) << Describe(run);
    if (c.err_part.empty()) {
      EXPECT_EQ(run.err, "") << Describe(run);
    } else {
      EXPECT_TRUE(Contains(run.err, c.err_part)) << Describe(run);
      EXPECT_EQ(run.out, "") << Describe(run);
    }
    EXPECT_EQ(Control("query"), kStopped) << "the service was touched";
    EXPECT_TRUE(testsupport::PortIsClosed(kPort, Family::kIpv4)) << "something serves";
  }
}

// A malformed setting is a mistake in the configuration, which a restart would meet again:
// "--check" says so with exit status 78, and a start fails with 78 as the service's own exit
// code, the reason in the event log.
TEST_F(WineServiceTest, MalformedSettingFailsTheCheckAndTheStartWithStatus78) {
  const std::string parameters =
      std::string(R"(HKLM\System\CurrentControlSet\Services\)") + kService + R"(\Parameters)";
  const std::pair<const char*, const char*> cases[] = {
      {"AllowedOrigins", "https://d.example/"},
      {"ListenAddresses", "localhost"},
  };
  ASSERT_EQ(Program({"/install", "/silent"}).exit_code, 0);
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(name);
    ASSERT_EQ(prefix_->Wine({"reg", "add", parameters, "/v", name, "/d", value, "/f"}).exit_code,
              0);

    Result check = Program({"--check"});
    EXPECT_EQ(check.exit_code, 78) << Describe(check);
    EXPECT_TRUE(Contains(check.err, std::string(name) + ": \"" + value + "\"")) << Describe(check);
    EXPECT_EQ(check.out, "") << Describe(check);

    const size_t seen = prefix_->EventLog().size();
    ASSERT_EQ(Sc("start").exit_code, 0);
    EXPECT_TRUE(WaitForState(kStopped)) << Control("query");
    Result query = Sc("query");
    EXPECT_TRUE(Contains(query.out, "1066")) << Describe(query);
    EXPECT_TRUE(Contains(query.out, "78")) << "not the service's exit code 78\n" << Describe(query);
    EXPECT_TRUE(WaitFor([seen, name] {
      return Contains(prefix_->EventLog().substr(seen),
                      std::string("Service failed on start: ") + name);
    })) << prefix_->EventLog().substr(seen);
    EXPECT_TRUE(testsupport::PortIsClosed(kPort, Family::kIpv4)) << "served a malformed setting";
    ASSERT_EQ(prefix_->Wine({"reg", "delete", parameters, "/v", name, "/f"}).exit_code, 0);
  }
}

// The addresses to listen on, from the service's parameter ListenAddresses as a string of
// addresses separated by blanks or as a list of strings: the service listens on those alone, and
// a connection to another address of this PC's loopback is refused.
TEST_F(WineServiceTest, ListenAddressesFromTheRegistryKeepTheServiceToThem) {
  const std::string parameters =
      std::string(R"(HKLM\System\CurrentControlSet\Services\)") + kService + R"(\Parameters)";
  struct Case {
    const char* type;
    const char* data;
    std::vector<std::string> listeners;
    const char* refused;
  };
  const Case cases[] = {
      {"REG_SZ", "127.0.0.1", {"127.0.0.1"}, "127.0.0.2"},
      {"REG_MULTI_SZ", R"(127.0.0.1\0127.0.0.2)", {"127.0.0.1", "127.0.0.2"}, "127.0.0.3"},
      {"REG_SZ", "::1", {"::1"}, "127.0.0.1"},
  };
  ASSERT_EQ(Program({"/install", "/silent"}).exit_code, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    Result add = prefix_->Wine(
        {"reg", "add", parameters, "/v", "ListenAddresses", "/t", c.type, "/d", c.data, "/f"});
    ASSERT_EQ(add.exit_code, 0) << Describe(add);
    Result start = Sc("start");
    ASSERT_EQ(start.exit_code, 0) << Describe(start);
    ASSERT_TRUE(WaitForState(kRunning)) << Control("query");
    // Running is reported once the endpoint listens.
    EXPECT_EQ(testsupport::ListeningAddresses(kPort), c.listeners);
    const std::string install = "GET /INSTALL HTTP/1.1\r\nHost: 127.0.0.1:9999\r\n\r\n";
    for (const std::string& address : c.listeners) {
      EXPECT_EQ(testsupport::CallAt(address, kPort, install).answer, CommandAnswer("INSTALLED"))
          << address;
    }
    const testsupport::AddressCall other = testsupport::CallAt(c.refused, kPort, install);
    EXPECT_TRUE(other.refused) << c.refused << ": " << std::strerror(other.error) << "\n"
                               << other.answer;

    ASSERT_EQ(Sc("stop").exit_code, 0);
    EXPECT_TRUE(WaitForState(kStopped)) << Control("query");
    EXPECT_TRUE(WaitFor([] { return testsupport::ListeningAddresses(kPort).empty(); }));
  }
}

// The list in report-only mode, as an administrator or Group Policy sets it: the number
// AllowedOriginsReportOnly (REG_DWORD) beside AllowedOrigins. A page of an unlisted site is served
// as without a list; with the number 0 the list refuses it again; a number other than 0 or 1 is
// malformed, as is a value of a type the service does not read. (Information entries of the event
// log, where the service says what it would refuse, are traces under Wine, which the suite's
// event log does not show.)
TEST_F(WineServiceTest, ReportOnlyParameterServesUnlistedCallers) {
  ASSERT_EQ(Program({"/install", "/silent"}).exit_code, 0);
  const std::string parameters =
      std::string(R"(HKLM\System\CurrentControlSet\Services\)") + kService + R"(\Parameters)";
  ASSERT_EQ(prefix_
                ->Wine({"reg", "add", parameters, "/v", "AllowedOrigins", "/d",
                        "https://portal.example", "/f"})
                .exit_code,
            0);
  struct Case {
    const char* type;
    const char* data;
    int check_status;
    const char* said;  // in --check's output (0) or its error (78)
    bool unlisted_served;
  };
  const Case cases[] = {
      {"REG_DWORD", "1", 0, "Report-only mode: serving pages of every origin", true},
      {"REG_DWORD", "0", 0, "Serving pages of these origins only: https://portal.example", false},
      {"REG_SZ", "1", 0, "Report-only mode: serving pages of every origin", true},
      {"REG_DWORD", "2", 78, "AllowedOriginsReportOnly: \"2\" is neither 1", false},
      {"REG_BINARY", "01", 78, "AllowedOriginsReportOnly under HKLM", false},
  };
  const std::string unlisted = "Host: 127.0.0.1:9999\r\nOrigin: https://other.example\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.data);
    ASSERT_EQ(prefix_
                  ->Wine({"reg", "add", parameters, "/v", "AllowedOriginsReportOnly", "/t", c.type,
                          "/d", c.data, "/f"})
                  .exit_code,
              0);
    Result check = Program({"--check"});
    EXPECT_EQ(check.exit_code, c.check_status) << Describe(check);
    EXPECT_TRUE(Contains(c.check_status == 0 ? check.out : check.err, c.said)) << Describe(check);
    if (c.check_status != 0) continue;
    ASSERT_EQ(Sc("start").exit_code, 0);
    ASSERT_TRUE(WaitForState(kRunning)) << Control("query");
    ASSERT_TRUE(WaitForPortOpen()) << "nothing listens on " << kPort;
    EXPECT_EQ(Get("/INSTALL", unlisted),
              CommandAnswer(c.unlisted_served ? "INSTALLED" : "FORBIDDEN",
                            c.unlisted_served ? "200 OK" : "403 Forbidden"));
    ASSERT_EQ(Sc("stop").exit_code, 0);
    ASSERT_TRUE(WaitForState(kStopped)) << Control("query");
    ASSERT_TRUE(WaitFor([] { return testsupport::PortIsClosed(kPort, Family::kIpv4); }));
  }
}

TEST_F(WineServiceTest, ServesWhileRunningOrPausedAndClosesThePortOnStop) {
  ASSERT_EQ(Program({"/install", "/silent"}).exit_code, 0);
  Result start = Sc("start");
  ASSERT_EQ(start.exit_code, 0) << Describe(start);
  // Running is reported only once the endpoint listens; the port then is the service's own.
  ASSERT_TRUE(WaitForState(kRunning)) << Control("query");
  ASSERT_TRUE(WaitForPortOpen()) << "nothing listens on " << kPort;

  EXPECT_EQ(Get("/INSTALL"), CommandAnswer("INSTALLED"));
  const std::string set = Get("/SETCERTKEY");
  const std::string key = Body(set);
  ASSERT_TRUE(testsupport::IsWellFormedKey(key)) << set;
  EXPECT_EQ(set, CommandAnswer(key));
  const std::string stored = "\x01" + key;
  EXPECT_EQ(testsupport::ReadFile(AppDir() + "/" + kKeyFileName), stored);
  EXPECT_EQ(testsupport::ListDir(AppDir()),
            (std::vector<std::string>{kKeyFileName, "quorvanCert.exe"}));
  EXPECT_EQ(Get("/GETCERTKEY"), CommandAnswer(stored));

  EXPECT_FALSE(Contains(Control("pause"), "error"));
  EXPECT_TRUE(WaitForState(kPaused)) << Control("query");
  EXPECT_EQ(Get("/INSTALL"), CommandAnswer("INSTALLED")) << "a paused service keeps serving";
  EXPECT_FALSE(Contains(Control("continue"), "error"));
  EXPECT_TRUE(WaitForState(kRunning)) << Control("query");
  EXPECT_EQ(Control("interrogate"), kRunning);

  Result stop = Sc("stop");
  EXPECT_EQ(stop.exit_code, 0) << Describe(stop);
  ASSERT_TRUE(WaitForState(kStopped)) << Control("query");
  EXPECT_TRUE(testsupport::PortIsClosed(kPort, Family::kIpv4)) << "stopped, yet still listening";
  Result query = Sc("query");
  EXPECT_TRUE(Contains(query.out, "STOPPED")) << Describe(query);

  // A second start serves again, with the key kept.
  ASSERT_EQ(Sc("start").exit_code, 0);
  ASSERT_TRUE(WaitForState(kRunning)) << Control("query");
  ASSERT_TRUE(WaitForPortOpen());
  EXPECT_EQ(Get("/GETCERTKEY"), CommandAnswer(stored));
  EXPECT_EQ(Sc("stop").exit_code, 0);
  EXPECT_TRUE(WaitForState(kStopped)) << Control("query");

  Result uninstall = Program({"-uninstall", "-silent"});
  EXPECT_EQ(uninstall.exit_code, 0) << Describe(uninstall);
  EXPECT_EQ(Control("query"), kNotRegistered);
}

TEST_F(WineServiceTest, StartFailsIntoTheEventLogWhenThePortIsTaken) {
  PortHolder holder;
  ASSERT_TRUE(holder.holding()) << "cannot hold port " << kPort;
  ASSERT_EQ(Program({"/install", "/silent"}).exit_code, 0);
  const size_t seen = prefix_->EventLog().size();

  Sc("start");  // its answer depends on how far the start got before it failed
  EXPECT_TRUE(WaitForState(kStopped)) << Control("query");
  const std::string expected = std::string(kEventLine) +
                               "Service failed on start: Cannot listen on TCP port 9999 at "
                               "0.0.0.0: ";
  std::string entries;
  const Clock::time_point deadline = Clock::now() + 30s;
  do {
    entries = prefix_->EventLog().substr(seen);
    if (Contains(entries, expected)) break;
    std::this_thread::sleep_for(100ms);
  } while (Clock::now() < deadline);
  EXPECT_TRUE(Contains(entries, expected)) << "event log since the start:\n" << entries;

  // Event Viewer's view: the ID the service passed, formatted by the message file registered for
  // the service's source, is the entry's text exactly.
  std::optional<LoggedEntry> entry =
      FindEntry(LoggedEntries(entries), "Service failed on start: Cannot listen on TCP port 9999");
  ASSERT_TRUE(entry.has_value()) << entries;
  EXPECT_EQ(entry->event_id, "0xc0000001") << "an error entry with the message's own ID";
  EXPECT_EQ(FormattedEntry(*prefix_, kService, *entry), entry->text);
  // A start that failed, not a stop: what makes a manager that keeps failure actions (Wine's
  // does not) start the service again.
  Result query = Sc("query");
  EXPECT_TRUE(Contains(query.out, "1066")) << "no service-specific exit code\n" << Describe(query);

  // The failed start left nothing behind: with the port free, the service starts.
  holder.Release();
  ASSERT_EQ(Sc("start").exit_code, 0);
  ASSERT_TRUE(WaitForState(kRunning)) << Control("query");
  EXPECT_TRUE(WaitForPortOpen());
  EXPECT_EQ(Get("/INSTALL"), CommandAnswer("INSTALLED"));
}

// Registered first, so that the entry, written under the program's file name, can be read as Event
// Viewer would.
TEST_F(WineServiceTest, ConsoleRunWithoutSwitchesServesNothingAndLogsTheDispatcherFailure) {
  ASSERT_EQ(Program({"/install", "/silent"}).exit_code, 0);
  std::unique_ptr<Process> run = prefix_->LaunchWine({kProgram}, kEventLogDebug);
  bool served = false;
  const Clock::time_point deadline = Clock::now() + 20s;
  while (!run->Wait(0ms) && Clock::now() < deadline) {
    served = served || !testsupport::PortIsClosed(kPort, Family::kIpv4);
    std::this_thread::sleep_for(20ms);
  }
  std::optional<int> exit_code = run->Wait(0ms);
  ASSERT_TRUE(exit_code.has_value()) << "still running after 20 s";
  EXPECT_NE(*exit_code, 0);
  EXPECT_FALSE(served) << "something listened on " << kPort;
  std::string text = TrimEnd(SystemText(1063));
  if (!text.empty() && text.back() == '.') text.pop_back();
  EXPECT_TRUE(Contains(run->Err(), kEventLine + DebugEscaped(text))) << run->Err();
  std::optional<LoggedEntry> entry = FindEntry(LoggedEntries(run->Err()), text);
  ASSERT_TRUE(entry.has_value()) << run->Err();
  EXPECT_EQ(FormattedEntry(*prefix_, "quorvanCert.exe", *entry), entry->text);
  EXPECT_EQ(Control("query"), kStopped) << "the console run touched the service";
}

std::string WithoutCarriageReturns(std::string text) {
  std::erase(text, '\r');
  return text;
}

// What /install hands the service manager beside the definition, as the structures at the call
// hold it (Wine's manager keeps the description only), and the token the service then runs with.
TEST_F(WineServiceTest, InstallAsksForRestartsOnlyTheNeededPrivilegeAndAServiceSid) {
  Result settings = prefix_->Wine({QUORVAN_SVCCONFIG_BINARY, "settings"});
  ASSERT_EQ(settings.exit_code, 0) << Describe(settings);
  EXPECT_EQ(WithoutCarriageReturns(settings.out),
            std::string("description: ") + kDescription +
                "\n"
                "failure actions: reset 86400 s, reboot message (none), command (none), actions "
                "restart after 2000 ms, restart after 15000 ms, restart after 60000 ms\n"
                "failure actions flag: 1\n"
                "required privileges: SeChangeNotifyPrivilege\n"
                "service SID: unrestricted\n");

  // The check the service makes at its start: nothing to report for a token that holds only the
  // privilege it asks for; Wine's administrator token holds many more.
  Result privileges = prefix_->Wine({QUORVAN_SVCCONFIG_BINARY, "privileges"});
  ASSERT_EQ(privileges.exit_code, 0) << Describe(privileges);
  const std::string lines = WithoutCarriageReturns(privileges.out);
  EXPECT_TRUE(Contains(lines, "process: Se")) << lines;
  EXPECT_TRUE(Contains(lines, "\nrestricted: \n")) << lines;

  // Under Wine's manager, which refuses the required privileges, the service says so once per
  // start, and runs.
  Result install = Program({"/install", "/silent"});
  ASSERT_EQ(install.exit_code, 0) << Describe(install);
  EXPECT_TRUE(Contains(install.err, kRefusedSetting)) << "Wine refused nothing?\n" << install.err;
  const size_t seen = prefix_->EventLog().size();
  ASSERT_EQ(Sc("start").exit_code, 0);
  ASSERT_TRUE(WaitForState(kRunning)) << Control("query");
  const std::string entry =
      std::string(kEventLine) + "The service runs with privileges it does not need ";
  std::string entries;
  WaitFor([&] {
    entries = prefix_->EventLog().substr(seen);
    return Contains(entries, entry);
  });
  size_t count = 0;
  for (size_t at = entries.find(entry); at != std::string::npos; at = entries.find(entry, at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 1u) << entries;
  EXPECT_TRUE(Contains(entries, entry + "(it asks the service manager for "
                                        "SeChangeNotifyPrivilege only, and this manager did not "
                                        "remove the others): SeTcbPrivilege, "))
      << entries;
  EXPECT_EQ(Get("/INSTALL"), CommandAnswer("INSTALLED"));
}

// Another program has the key file open for a moment (a scanner that shares everything, a writer
// that shares reading and writing): saves and reads wait for it. One that keeps it is answered
// with 500 after about a second, saying so, and the key stays.
TEST_F(WineServiceTest, KeyFileHeldByAnotherProgramIsWaitedForAboutASecond) {
  ASSERT_EQ(Program({"/install", "/silent"}).exit_code, 0);
  ASSERT_EQ(Sc("start").exit_code, 0);
  ASSERT_TRUE(WaitForState(kRunning)) << Control("query");
  ASSERT_TRUE(WaitForPortOpen());
  const std::string key_file = R"(C:\Program Files\quorvanCert\)" + std::string(kKeyFileName);
  std::string stored = "\x01" + Body(Get("/SETCERTKEY"));

  // Started, and once it has the file open: the holder, for `ms` milliseconds.
  auto hold = [&](const char* mode, int ms) {
    std::unique_ptr<Process> holder =
        prefix_->LaunchWine({QUORVAN_HOLDFILE_BINARY, mode, std::to_string(ms), key_file});
    EXPECT_TRUE(WaitFor([&] { return Contains(holder->Out(), "held") || holder->Wait(0ms); }))
        << "holdfile did not open the file";
    EXPECT_TRUE(Contains(holder->Out(), "held")) << holder->Err();
    return holder;
  };

  {
    std::unique_ptr<Process> scanner = hold("read", 300);
    const std::string set = Get("/SETCERTKEY");
    const std::string key = Body(set);
    EXPECT_EQ(set, CommandAnswer(key));
    stored = "\x01" + key;
    EXPECT_EQ(testsupport::ReadFile(AppDir() + "/" + kKeyFileName), stored);
    EXPECT_EQ(scanner->Wait(20s), 0) << scanner->Err();
  }
  {
    std::unique_ptr<Process> writer = hold("write", 300);
    EXPECT_EQ(Get("/GETCERTKEY"), CommandAnswer(stored));
    EXPECT_EQ(writer->Wait(20s), 0) << writer->Err();
  }

  struct Case {
    const char* mode;
    const char* command;
    const char* failure;
  };
  for (const Case& c : {Case{"read", "/SETCERTKEY", "Cannot write file"},
                        Case{"write", "/GETCERTKEY", "Cannot open file"}}) {
    SCOPED_TRACE(std::string(c.command) + " while held for " + c.mode);
    std::unique_ptr<Process> holder = hold(c.mode, 60000);
    const Clock::time_point sent = Clock::now();
    const std::string answer = Get(c.command);
    const auto waited = Clock::now() - sent;
    EXPECT_TRUE(answer.rfind("HTTP/1.1 500 ", 0) == 0) << answer;
    EXPECT_EQ(Body(answer), std::string(c.failure) + " \"" + key_file + "\". " + kInUse);
    EXPECT_GE(waited, 900ms) << "answered without waiting for the other program";
    EXPECT_EQ(testsupport::ReadFile(AppDir() + "/" + kKeyFileName), stored);
    holder->Kill();
  }
  EXPECT_EQ(Get("/GETCERTKEY"), CommandAnswer(stored));
}

// A save and a read meet while another program keeps the key file: the first waits for it and
// fails, saying so; the second, asked while the first waits, is answered as it would be alone
// (a read finds the file readable when the holder shares reading) and the key stays. How long
// the second waited is recorded: a read waits about a second in all, the wait for the save
// included; a save still waits for the read's wait and then for its own.
TEST_F(WineServiceTest, KeyFileHeldWhileASaveAndAReadMeetIsWaitedForByBoth) {
  ASSERT_EQ(Program({"/install", "/silent"}).exit_code, 0);
  ASSERT_EQ(Sc("start").exit_code, 0);
  ASSERT_TRUE(WaitForState(kRunning)) << Control("query");
  ASSERT_TRUE(WaitForPortOpen());
  const std::string key_file = R"(C:\Program Files\quorvanCert\)" + std::string(kKeyFileName);
  const std::string stored = "\x01" + Body(Get("/SETCERTKEY"));
  const std::string in_use_read = "Cannot open file \"" + key_file + "\". " + kInUse;
  const std::string in_use_save = "Cannot write file \"" + key_file + "\". " + kInUse;

  struct Case {
    const char* mode;   // holdfile's
    const char* first;  // the command that meets the held file first ...
    std::string first_answer;
    const char* second;  // ... and the one asked while it waits
    std::string second_answer;
  };
  const std::string failed = "HTTP/1.1 500 ";
  for (const Case& c : {Case{"write", "/SETCERTKEY", in_use_save, "/GETCERTKEY", in_use_read},
                        Case{"read", "/SETCERTKEY", in_use_save, "/GETCERTKEY", stored},
                        Case{"write", "/GETCERTKEY", in_use_read, "/SETCERTKEY", in_use_save}}) {
    const std::string what =
        std::string(c.second) + " while " + c.first + " waits for a " + c.mode + " holder";
    SCOPED_TRACE(what);
    std::unique_ptr<Process> holder =
        prefix_->LaunchWine({QUORVAN_HOLDFILE_BINARY, c.mode, "60000", key_file});
    ASSERT_TRUE(WaitFor([&] { return Contains(holder->Out(), "held") || holder->Wait(0ms); }));
    ASSERT_TRUE(Contains(holder->Out(), "held")) << holder->Err();

    std::string first;
    std::thread waiting([&] { first = Get(c.first); });
    std::this_thread::sleep_for(200ms);  // the first is then waiting for the holder
    const Clock::time_point sent = Clock::now();
    const std::string second = Get(c.second);
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
    waiting.join();

    EXPECT_EQ(Body(first), c.first_answer);
    EXPECT_EQ(first.rfind(failed, 0), 0u) << first;
    if (c.second_answer == stored) {
      EXPECT_EQ(second, CommandAnswer(stored));
    } else {
      EXPECT_EQ(second.rfind(failed, 0), 0u) << second;
      EXPECT_EQ(Body(second), c.second_answer);
    }
    // A ceiling against a wait without end, not a measurement (that is recorded).
    EXPECT_LT(waited, 20s);
    RecordProperty(what, std::to_string(waited.count()) + " ms");
    std::printf("%s: answered after %lld ms\n", what.c_str(),
                static_cast<long long>(waited.count()));
    EXPECT_EQ(testsupport::ReadFile(AppDir() + "/" + kKeyFileName), stored);
    holder->Kill();
  }
  EXPECT_EQ(Get("/GETCERTKEY"), CommandAnswer(stored));
}

// A folder whose name the system's code page (1252) cannot spell: registered, started and serving
// from there, with the key file beside the program. A path in an answer is in the code page.
TEST_F(WineServiceTest, InstalledFromAFolderOutsideTheCodePageStartsAndServes) {
  const std::string name = "ключ-κλειδί-钥匙";
  const std::string dir = prefix_->drive_c() + "/probe/" + name;
  std::error_code error;
  fs::create_directories(dir, error);
  fs::copy_file(QUORVAN_WINDOWS_BINARY, dir + "/quorvanCert.exe",
                fs::copy_options::overwrite_existing, error);
  ASSERT_FALSE(error) << error.message();

  Result install = prefix_->Wine({dir + "/quorvanCert.exe", "/install", "/silent"});
  ASSERT_EQ(install.exit_code, 0) << Describe(install);
  const size_t seen = prefix_->EventLog().size();
  ASSERT_EQ(Sc("start").exit_code, 0);
  ASSERT_TRUE(WaitForState(kRunning)) << Control("query") << "\n" << prefix_->EventLog();
  ASSERT_TRUE(WaitForPortOpen());
  // The entry the service writes at its start under Wine (the privileges it keeps), as Event
  // Viewer shows it: through the message file registered by its real name.
  std::optional<LoggedEntry> entry;
  WaitFor([&] {
    entry = FindEntry(LoggedEntries(prefix_->EventLog().substr(seen)), "The service runs with");
    return entry.has_value();
  });
  ASSERT_TRUE(entry.has_value()) << prefix_->EventLog().substr(seen);
  EXPECT_EQ(FormattedEntry(*prefix_, kService, *entry), entry->text);
  const std::string set = Get("/SETCERTKEY");
  const std::string key = Body(set);
  EXPECT_EQ(set, CommandAnswer(key));
  EXPECT_EQ(testsupport::ReadFile(dir + "/" + kKeyFileName), "\x01" + key);
  EXPECT_EQ(Get("/GETCERTKEY"), CommandAnswer("\x01" + key));

  // A key file that cannot be replaced: the answer names it in the code page, which has "?" for
  // every letter of that folder's name.
  fs::permissions(dir + "/" + kKeyFileName,
                  fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  const std::string refused = Get("/SETCERTKEY");
  const std::string spelled =
      std::string(4, '?') + "-" + std::string(6, '?') + "-" + std::string(2, '?');
  EXPECT_TRUE(
      Contains(refused, "Cannot write file \"C:\\probe\\" + spelled + "\\mirtasolvend.tbl\"."))
      << refused;
  EXPECT_EQ(testsupport::ReadFile(dir + "/" + kKeyFileName), "\x01" + key);
  fs::permissions(dir + "/" + kKeyFileName, fs::perms::owner_write, fs::perm_options::add);

  EXPECT_EQ(Sc("stop").exit_code, 0);
  EXPECT_TRUE(WaitForState(kStopped)) << Control("query");
  Result uninstall = prefix_->Wine({dir + "/quorvanCert.exe", "/uninstall", "/silent"});
  EXPECT_EQ(uninstall.exit_code, 0) << Describe(uninstall);
  fs::remove_all(prefix_->drive_c() + "/probe", error);
}

// Whether `text` is one JSON document, as a fleet tool would read it (Python's own reader).
testing::AssertionResult ParsesAsJson(const std::string& text) {
  const testsupport::TempDir scratch;
  const std::string dir = scratch.path();
  const std::string path = dir + "/report.json";
  testsupport::WriteFile(path, text);
  testsupport::ChildProcess python(
      {"/usr/bin/python3", "-c", "import json, sys; json.load(open(sys.argv[1]))", path},
      dir + "/python.out", dir + "/python.err");
  const std::optional<int> code = python.Wait(60s);
  if (code == 0) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "not JSON: " << python.Err() << "\n" << text;
}

// What the test helper "runprobe" prints for a probe: its lines, each split at its tabs.
std::vector<std::vector<std::string>> RunProbe(WinePrefix& prefix,
                                               const std::vector<std::string>& args) {
  std::vector<std::string> argv{QUORVAN_RUNPROBE_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  const Result result = prefix.Wine(argv);
  EXPECT_EQ(result.exit_code, 0) << Describe(result);
  std::vector<std::vector<std::string>> rows;
  size_t start = 0;
  while (start < result.out.size()) {
    size_t end = result.out.find('\n', start);
    if (end == std::string::npos) end = result.out.size();
    std::string line = TrimEnd(result.out.substr(start, end - start));
    std::vector<std::string> fields;
    size_t from = 0;
    for (size_t tab = line.find('\t'); tab != std::string::npos; tab = line.find('\t', from)) {
      fields.push_back(line.substr(from, tab - from));
      from = tab + 1;
    }
    fields.push_back(line.substr(from));
    if (!line.empty()) rows.push_back(std::move(fields));
    start = end + 1;
  }
  return rows;
}

// Another Windows program holds the port: the service's start fails saying where to look, and
// the report shows the port held by another program, named as far as the system tells.
TEST_F(WineServiceTest, PortHeldByAnotherProgramMakesTheStartPointAtTheReportWhichShowsIt) {
  std::unique_ptr<Process> holder = prefix_->LaunchWine({QUORVAN_HOLDPORT_BINARY, "9999"});
  ASSERT_TRUE(WaitFor([&] { return Contains(holder->Out(), "listening ") || holder->Wait(0ms); }))
      << "holdport did not listen";
  ASSERT_TRUE(Contains(holder->Out(), "listening ")) << holder->Err();
  const std::string holder_pid = TrimEnd(holder->Out().substr(holder->Out().find(' ') + 1));

  // The system's own table. Wine (8.0) lists the listener with owner pid 0: its sockets live in
  // the wineserver, not in the program's process, so it cannot tell whose a socket is, and the
  // report cannot name the program; Windows names it. The checks of the name are kept for a
  // system that tells.
  bool owner_known = false;
  bool listed = false;
  for (const std::vector<std::string>& row : RunProbe(*prefix_, {"listeners", "9999"})) {
    ASSERT_EQ(row.size(), 3u);
    listed = listed || row[0] == "0.0.0.0";
    owner_known = owner_known || (row[1] == holder_pid && Contains(row[2], "holdport.exe"));
  }
  EXPECT_TRUE(listed) << "the table lacks the listener on 0.0.0.0";

  Result report = Program({"/diagnose"});
  EXPECT_EQ(report.exit_code, 1) << "the service does not answer\n" << Describe(report);
  EXPECT_TRUE(Contains(report.out, "0.0.0.0")) << report.out;
  if (owner_known) {
    EXPECT_TRUE(Contains(report.out, holder_pid)) << report.out;
    EXPECT_TRUE(Contains(report.out, "holdport.exe")) << report.out;
  }
  Result json = Program({"/diagnose", "/json"});
  EXPECT_EQ(json.exit_code, 1) << Describe(json);
  EXPECT_TRUE(ParsesAsJson(json.out));
  EXPECT_TRUE(Contains(json.out, "0.0.0.0")) << json.out;

  // The service's start fails, and its entry says what to run.
  ASSERT_EQ(Program({"/install", "/silent"}).exit_code, 0);
  const size_t seen = prefix_->EventLog().size();
  Sc("start");  // its answer depends on how far the start got before it failed
  EXPECT_TRUE(WaitForState(kStopped)) << Control("query");
  const std::string expected = DebugEscaped(
      "Cannot listen on TCP port 9999 at 0.0.0.0: Address already in use. Another program holds "
      "the port: \"quorvanCert /diagnose\" names it.");
  EXPECT_TRUE(WaitFor([&] { return Contains(prefix_->EventLog().substr(seen), expected); }, 30s))
      << "event log since the start:\n"
      << prefix_->EventLog().substr(seen);
  holder->Kill();
}

// Beside the running service the report shows what the service manager says of it: every fact
// the probe finds (its state, its start type, its process, its recovery settings), and never
// the key.
TEST_F(WineServiceTest, ReportBesideTheRunningServiceShowsTheManagersViewAndNotTheKey) {
  ASSERT_EQ(Program({"/install", "/silent"}).exit_code, 0);
  ASSERT_EQ(Sc("start").exit_code, 0);
  ASSERT_TRUE(WaitForState(kRunning)) << Control("query");
  ASSERT_TRUE(WaitForPortOpen());
  const std::string key = Body(Get("/SETCERTKEY"));
  ASSERT_TRUE(testsupport::IsWellFormedKey(key)) << key;

  std::map<std::string, std::string> facts;
  for (const std::vector<std::string>& row : RunProbe(*prefix_, {"service", kService})) {
    ASSERT_EQ(row.size(), 2u);
    facts[row[0]] = row[1];
  }
  EXPECT_EQ(facts["registered"], "yes");
  EXPECT_EQ(facts["state"], "running");
  EXPECT_EQ(facts["start type"], "automatic");
  EXPECT_FALSE(facts["main pid"].empty());
  EXPECT_EQ(facts["command line"], std::string("\"") + kProgram + "\"")
      << "as /install registered it";
  // Wine keeps no failure actions (QueryServiceConfig2 answers 124); Windows lists them.
  EXPECT_FALSE(facts["recovery"].empty());

  Result report = Program({"/diagnose"});
  EXPECT_EQ(report.exit_code, 0) << Describe(report);
  for (const auto& [name, value] : facts) {
    if (name == "registered") continue;
    EXPECT_TRUE(Contains(report.out, value)) << name << "\n" << report.out;
  }

  EXPECT_FALSE(Contains(report.out, key)) << "the report shows the key";

  Result json = Program({"/diagnose", "/json"});
  EXPECT_EQ(json.exit_code, 0) << Describe(json);
  EXPECT_TRUE(ParsesAsJson(json.out));
  for (const char* value : {"running", "automatic"}) {
    EXPECT_TRUE(Contains(json.out, std::string("\"") + value + "\"")) << value << "\n" << json.out;
  }
  EXPECT_FALSE(Contains(json.out, key)) << "the report shows the key";
}

// The browsers' local network policies where their templates put them: the registry's policy
// keys (values 1, 2, ... of a key per list; Firefox's switches as DWORDs beside SkipDomains) and
// a policies.json beside firefox.exe, found through the App Paths entry. Each is found by the
// probe with its entries in order, and the report names it.
TEST_F(WineServiceTest, ReportFindsTheBrowsersPoliciesInTheRegistryAndBesideFirefox) {
  const std::string policies = R"(HKLM\SOFTWARE\Policies\)";
  const std::string app_path =
      R"(HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\App Paths\firefox.exe)";
  const std::string service_key =
      std::string(R"(HKLM\System\CurrentControlSet\Services\)") + kService;
  const std::string parameters = service_key + R"(\Parameters)";
  // Whatever the test's outcome, the later tests find no policy and no setting of this one.
  struct Cleanup {
    std::function<void()> run;
    ~Cleanup() { run(); }
  } cleanup{[&] {
    for (const char* vendor : {"Google", R"(Microsoft\Edge)", "Mozilla"}) {
      prefix_->Wine({"reg", "delete", policies + vendor, "/f"});
    }
    prefix_->Wine({"reg", "delete", app_path, "/f"});
    prefix_->Wine({"reg", "delete", service_key, "/f"});  // the service is not registered here
    std::error_code ignored;
    fs::remove_all(prefix_->drive_c() + "/Apps", ignored);
  }};
  struct Value {
    const char* key;  // beneath HKLM\SOFTWARE\Policies
    const char* name;
    const char* type;
    const char* data;
  };
  const Value values[] = {
      {R"(Google\Chrome\LoopbackNetworkAllowedForUrls)", "2", "REG_SZ", "[*.]example.com"},
      {R"(Google\Chrome\LoopbackNetworkAllowedForUrls)", "1", "REG_SZ", "https://app.example.com"},
      // Past a gap in the row: named as a value a browser may skip.
      {R"(Google\Chrome\LoopbackNetworkAllowedForUrls)", "4", "REG_SZ", "https://late.example.com"},
      {R"(Microsoft\Edge\LocalNetworkAccessBlockedForUrls)", "1", "REG_SZ", "https://bad.example"},
      {R"(Mozilla\Firefox\LocalNetworkAccess\SkipDomains)", "1", "REG_SZ", "app.example.com"},
      {R"(Mozilla\Firefox\LocalNetworkAccess)", "Enabled", "REG_DWORD", "1"},
  };
  for (const Value& v : values) {
    Result added = prefix_->Wine(
        {"reg", "add", policies + v.key, "/v", v.name, "/t", v.type, "/d", v.data, "/f"});
    ASSERT_EQ(added.exit_code, 0) << Describe(added);
  }
  const std::string firefox_dir = prefix_->drive_c() + "/Apps/Firefox";
  fs::create_directories(firefox_dir + "/distribution");
  testsupport::WriteFile(firefox_dir + "/distribution/policies.json",
                         R"({"policies": {"LocalNetworkAccess": {"SkipDomains": ["x.example"]}}})");
  ASSERT_EQ(prefix_
                ->Wine({"reg", "add", app_path, "/ve", "/t", "REG_SZ", "/d",
                        R"("C:\Apps\Firefox\firefox.exe")", "/f"})
                .exit_code,
            0);

  const std::vector<std::vector<std::string>> expected = {
      {"source", "Google Chrome", R"(HKLM\SOFTWARE\Policies\Google\Chrome)"},
      {"list", "LoopbackNetworkAllowedForUrls", "https://app.example.com", "[*.]example.com"},
      {"error",
       "The value \"4\" of LoopbackNetworkAllowedForUrls is not in the row 1, 2, ...: a browser "
       "may skip it."},
      {"source", "Microsoft Edge", R"(HKLM\SOFTWARE\Policies\Microsoft\Edge)"},
      {"list", "LocalNetworkAccessBlockedForUrls", "https://bad.example"},
      {"source", "Firefox", R"(HKLM\SOFTWARE\Policies\Mozilla\Firefox)"},
      {"list", "LocalNetworkAccess.Enabled", "true"},
      {"list", "LocalNetworkAccess.SkipDomains", "app.example.com"},
      {"source", "Firefox", R"(C:\Apps\Firefox\distribution\policies.json)"},
      {"json", "68"},
  };
  EXPECT_EQ(RunProbe(*prefix_, {"policies"}), expected);

  Result report = Program({"/diagnose"});
  for (const char* part :
       {R"(HKLM\SOFTWARE\Policies\Google\Chrome)", R"(HKLM\SOFTWARE\Policies\Microsoft\Edge)",
        R"(HKLM\SOFTWARE\Policies\Mozilla\Firefox)",
        R"(C:\Apps\Firefox\distribution\policies.json)", "https://app.example.com",
        "[*.]example.com", "https://bad.example", "x.example"}) {
    EXPECT_TRUE(Contains(report.out, part)) << part << "\n" << report.out;
  }
  Result json = Program({"/diagnose", "/json"});
  EXPECT_TRUE(ParsesAsJson(json.out));

  // With a list of allowed origins, each browser that does not let an origin through gets the
  // registry line that would.
  ASSERT_EQ(prefix_
                ->Wine({"reg", "add", parameters, "/v", "AllowedOrigins", "/t", "REG_SZ", "/d",
                        "https://app.example.com https://other.example.org", "/f"})
                .exit_code,
            0);
  report = Program({"/diagnose"});
  std::vector<std::string> deploy;  // the report's reg add lines
  for (size_t start = 0, end; start < report.out.size(); start = end + 1) {
    end = std::min(report.out.find('\n', start), report.out.size());
    const std::string line = TrimEnd(report.out.substr(start, end - start));
    const size_t command = line.find("reg add ");
    if (command != std::string::npos) deploy.push_back(line.substr(command));
  }
  struct Deploy {
    const char* key;  // beneath HKLM\SOFTWARE\Policies
    const char* entry;
    bool needed;
  };
  for (const Deploy& d : {
           Deploy{R"(Google\Chrome\LoopbackNetworkAllowedForUrls)", "https://app.example.com",
                  false},
           Deploy{R"(Google\Chrome\LoopbackNetworkAllowedForUrls)", "https://other.example.org",
                  true},
           Deploy{R"(Microsoft\Edge\LoopbackNetworkAllowedForUrls)", "https://app.example.com",
                  true},
           Deploy{R"(Microsoft\Edge\LoopbackNetworkAllowedForUrls)", "https://other.example.org",
                  true},
           Deploy{R"(Mozilla\Firefox\LocalNetworkAccess\SkipDomains)", "\"app.example.com\"",
                  false},
           Deploy{R"(Mozilla\Firefox\LocalNetworkAccess\SkipDomains)", "\"other.example.org\"",
                  true},
       }) {
    const std::string head = "reg add \"" + policies + d.key + "\" ";
    const bool found = std::any_of(deploy.begin(), deploy.end(), [&](const std::string& line) {
      return line.rfind(head, 0) == 0 && Contains(line, d.entry);
    });
    EXPECT_EQ(found, d.needed) << d.key << " " << d.entry << "\n" << report.out;
  }
}

// The file probe says what this process may do with a file, and changes nothing: an open that
// is closed at once, and for a missing file the folder's permission to make one, without making
// it.
TEST_F(WineServiceTest, FileProbeTellsWhatMayBeDoneWithAFileAndChangesNothing) {
  const std::string dir = prefix_->drive_c() + "/probe";
  fs::create_directories(dir);
  testsupport::WriteFile(dir + "/plain.txt", "plain");
  testsupport::WriteFile(dir + "/readonly.txt", "kept");
  // Without write permission for anyone: the read-only attribute under Wine.
  fs::permissions(dir + "/readonly.txt",
                  fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  struct Case {
    const char* path;
    const char* exists;
    const char* readable;
    const char* writable;
  };
  for (const Case& c : {Case{R"(C:\probe\plain.txt)", "1", "1", "1"},
                        Case{R"(C:\probe\readonly.txt)", "1", "1", "0"},
                        Case{R"(C:\probe\missing.txt)", "0", "0", "1"},
                        Case{R"(C:\nofolder\missing.txt)", "0", "0", "0"}}) {
    SCOPED_TRACE(c.path);
    std::map<std::string, std::string> found;
    for (const std::vector<std::string>& row : RunProbe(*prefix_, {"file", c.path})) {
      ASSERT_EQ(row.size(), 2u);
      found[row[0]] = row[1];
    }
    EXPECT_EQ(found, (std::map<std::string, std::string>{{"exists", c.exists},
                                                         {"readable", c.readable},
                                                         {"writable", c.writable},
                                                         {"error", "0"}}));
  }
  EXPECT_EQ(testsupport::ListDir(dir), (std::vector<std::string>{"plain.txt", "readonly.txt"}));
  EXPECT_EQ(testsupport::ReadFile(dir + "/plain.txt"), "plain");
  EXPECT_EQ(testsupport::ReadFile(dir + "/readonly.txt"), "kept");
  EXPECT_FALSE(fs::exists(prefix_->drive_c() + "/nofolder"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace winetest
