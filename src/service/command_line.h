#pragma once

#include <string>
#include <string_view>

namespace service {

struct Switches {
  bool install = false;
  bool uninstall = false;
  bool silent = false;
};

// True when `argument` is "/" or "-" followed by `word`, ignoring case: "/install" and
// "-INSTALL" are the switch INSTALL, "/INSTALLX" and "install" are not.
bool IsSwitch(std::string_view argument, std::string_view word);

// The Windows program's reading: the three switches, anything else ignored (the service
// manager may pass the service's own start arguments).
Switches ParseSwitches(int argc, const char* const* argv);

enum class Command { kRun, kInstall, kUninstall, kCheck, kHelp, kVersion, kWrongUsage };

struct CommandLine {
  Command command = Command::kRun;
  bool silent = false;
  std::string problem;  // with kWrongUsage: what is wrong, for the line before the usage
};

// The Linux program's reading, as a Unix daemon's: the three switches as on Windows, and
// "--help", "-h" or "/?" (help, which wins over everything else), "--version", "--check".
// Any other argument is wrong usage: the program takes no operands, so a typing slip
// ("--install", "/instal") is told rather than taken for a start of the service. "--check"
// cannot be combined with "/install" or "/uninstall".
CommandLine ParseCommandLine(int argc, const char* const* argv);

// The text "--help" shows, for the program called `program`.
std::string Usage(std::string_view program);

}  // namespace service
