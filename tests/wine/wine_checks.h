#pragma once

// What the Wine suites check a service by: its stored definition, its state through svcctl,
// its event log sources and entries, the installed program's version, the installed products,
// and the endpoint's answers on port 9999.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "wine_prefix.h"

namespace winetest {

inline constexpr uint16_t kPort = 9999;
inline constexpr const char* kService = "quorvanCertification";
// Where both suites put the program: the installer's folder, a path with a blank in it.
inline constexpr const char* kProgram = R"(C:\Program Files\quorvanCert\quorvanCert.exe)";
inline constexpr const char* kKeyFileName = "mirtasolvend.tbl";
// What svcctl prints (see Control): a service state, or the failure's error code.
inline constexpr const char* kStopped = "1";
inline constexpr const char* kRunning = "4";
inline constexpr const char* kPaused = "7";
inline constexpr const char* kNotRegistered = "error 1060";
// The event log sources the program writes under: the service's name and its file name.
inline constexpr const char* kEventSources[] = {kService, "quorvanCert.exe"};

// Polls `condition` every 100 ms until it holds (true) or `bound` has passed (false).
template <typename Condition>
bool WaitFor(Condition condition,
             std::chrono::milliseconds bound = std::chrono::milliseconds(60000)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::string TrimEnd(std::string text);  // without trailing CR, LF and blanks
bool Contains(std::string_view text, std::string_view part);
std::string Describe(const Result& result);  // exit code and both streams, for a failure message

// The exact bytes the endpoint answers for a command (as in the Linux build's tests).
std::string CommandAnswer(std::string_view body, std::string_view status = "200 OK");
// GET `target` on 127.0.0.1:9999 with these header lines (each ending in CRLF): the whole
// answer, or "<no connection>". A connection the service does not close is a test failure.
std::string Get(std::string_view target, std::string_view headers = "Host: localhost\r\n");
std::string Body(const std::string& answer);  // what follows the blank line

// svcctl COMMAND SERVICE (QUORVAN_SVCCTL_BINARY) in `prefix`: what it printed (a state number),
// or "error <code>" when it failed ("error 1060": no such service).
std::string Control(WinePrefix& prefix, std::string_view command, std::string_view service);
// The values of registry key `key` ("HKLM\\..."), by name, from `reg query` (for instance
// ImagePath -> "\"C:\\...\\quorvanCert.exe\"", Start -> "0x2"); nullopt without that key.
using RegistryValues = std::map<std::string, std::string>;
std::optional<RegistryValues> QueryRegistry(WinePrefix& prefix, std::string_view key);
// The service's stored definition. A missing key is a test failure.
RegistryValues StoredDefinition(WinePrefix& prefix, std::string_view service);

// Whether both event log sources (kEventSources) name `program` as their message file, with the
// three entry types; with `program` empty, whether neither source is registered.
testing::AssertionResult EventSourcesAre(WinePrefix& prefix, std::string_view program);

// An event log entry as a program passed it to ReportEventA, read from a debug log written with
// kEventLogDebug: the event ID as Wine prints it ("0xc0000001") and the entry's one string.
struct LoggedEntry {
  std::string event_id;
  std::string text;
};
std::vector<LoggedEntry> LoggedEntries(std::string_view log);
// What Event Viewer shows for the entry: the text that the message file registered for `source`
// makes of the event ID and the string (winread.exe message), or "error: ..." on failure.
std::string FormattedEntry(WinePrefix& prefix, std::string_view source, const LoggedEntry& entry);

// The version resource of the Windows file `path`, as winread.exe prints it: "1.2.3.0 1.2.3"
// (the fixed file version, then the product version string), or "error: ...".
std::string FileVersion(WinePrefix& prefix, std::string_view path);

// The entries of the products named "quorvanCert" in Programs and Features (the installer's
// Uninstall keys), each by value name: DisplayVersion, Publisher, NoModify, HelpLink ...
std::vector<RegistryValues> InstalledEntries(WinePrefix& prefix);
// Their versions (DisplayVersion), one per entry.
std::vector<std::string> InstalledVersions(WinePrefix& prefix);

// A listening IPv4 socket on 0.0.0.0:9999 (SO_REUSEADDR, so TIME_WAIT leftovers do not stop it),
// so that the service cannot start.
class PortHolder {
 public:
  PortHolder();
  ~PortHolder() { Release(); }
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;

  bool holding() const { return fd_ >= 0; }
  void Release();

 private:
  int fd_ = -1;
};

}  // namespace winetest
