#pragma once

#include <string>
#include <string_view>

namespace service {

struct Switches {
  bool install = false;
  bool uninstall = false;
  bool silent = false;
  bool unattended = false;  // Windows only: see ParseCommandLine
};

// True when `argument` is "/" or "-" followed by `word`, ignoring case: "/install" and
// "-INSTALL" are the switch INSTALL, "/INSTALLX" and "install" are not.
bool IsSwitch(std::string_view argument, std::string_view word);

// The switches INSTALL, UNINSTALL, SILENT and UNATTENDED among the arguments, anything else
// ignored.
Switches ParseSwitches(int argc, const char* const* argv);

enum class Command { kRun, kInstall, kUninstall, kCheck, kDiagnose, kHelp, kVersion, kWrongUsage };

struct CommandLine {
  Command command = Command::kRun;
  bool silent = false;
  std::string problem;      // with kWrongUsage: what is wrong, for the line before the usage
  bool unattended = false;  // no message box at all, whatever the outcome
  bool json = false;        // with kDiagnose: the report as one JSON object
};

// Whose conventions a command line follows beyond the three switches they share.
enum class Dialect {
  // A Unix daemon's: every argument is one the program knows, or the line is wrong.
  kUnix,
  // A Windows service program's: the switch UNATTENDED too, and an argument that does not begin
  // with "/" or "-" is no switch and is ignored, as it always was; only an unknown switch is
  // wrong.
  kWindows,
};

// The switches INSTALL, UNINSTALL, SILENT (and UNATTENDED on Windows), and "--help", "-h" or
// "/?" (help, which wins over everything else), "--version", "--check", "--diagnose" (also
// "/diagnose", in any case) and, with it only, "--json". Any other argument (with kWindows: any
// other that begins with "/" or "-") is wrong usage, so that a typing slip ("--install",
// "/instal") is told rather than taken for a start of the service. "--check" and "--diagnose"
// cannot be combined with "/install", "/uninstall" or each other.
CommandLine ParseCommandLine(int argc, const char* const* argv, Dialect dialect = Dialect::kUnix);

// The text "--help" shows on Linux, for the program called `program`.
std::string Usage(std::string_view program);
// The text "--help" shows on Windows.
std::string WindowsUsage(std::string_view program);

}  // namespace service
