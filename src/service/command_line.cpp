/*
 * Turns the arguments into one CommandLine in two stages: Scan notes everything that was given,
 * then ParseCommandLine decides which of it counts. Because nothing is decided while scanning, the
 * order of the arguments does not matter, only the order of the tests in ParseCommandLine. The
 * dialect decides which arguments are unknown and whether UNATTENDED has effect. The help texts at
 * the end describe the same rules by hand and have to change along with them.
 */
#include "service/command_line.h"

#include "common/ascii.h"

namespace service {

bool IsSwitch(std::string_view argument, std::string_view word) {
  // The test for an empty argument must come first, since the next one reads its first character.
  // Only one lead character is removed: "--install" leaves "-install", which is not INSTALL, so it
  // ends up as an unknown argument.
  if (argument.empty() || (argument[0] != '/' && argument[0] != '-')) return false;
  return common::EqualsIgnoringCase(argument.substr(1), word);
}

Switches ParseSwitches(int argc, const char* const* argv) {
  Switches switches;
  // Starts at 1 because argv[0] is the program itself. Each flag is only ever raised, so a
  // repeated switch changes nothing.
  for (int i = 1; i < argc; ++i) {
    std::string_view argument = argv[i];
    switches.install = switches.install || IsSwitch(argument, "INSTALL");
    switches.uninstall = switches.uninstall || IsSwitch(argument, "UNINSTALL");
    switches.silent = switches.silent || IsSwitch(argument, "SILENT");
    switches.unattended = switches.unattended || IsSwitch(argument, "UNATTENDED");
  }
  return switches;
}

namespace {

// What was on the line, before any rule on combinations or precedence is applied. Several flags
// can be set at once; ParseCommandLine picks the winner.
struct Seen {
  Switches switches;
  bool help = false;
  bool version = false;
  bool check = false;
  bool diagnose = false;
  bool json = false;
  std::string unknown;  // the first argument that is none of the switches
};

bool IsHelp(std::string_view argument) {
  // These are compared exactly, unlike the switches: "-H" is not help and is reported as unknown
  // in both dialects.
  return argument == "--help" || argument == "-h" || argument == "/?";
}

// "--diagnose", or the switch DIAGNOSE in the Windows manner ("/diagnose", "-DIAGNOSE").
bool IsDiagnose(std::string_view argument) {
  // The first comparison is needed because IsSwitch takes off a single dash and would compare
  // "-diagnose" with DIAGNOSE.
  return common::EqualsIgnoringCase(argument, "--diagnose") || IsSwitch(argument, "DIAGNOSE");
}

bool IsOwnSwitch(std::string_view argument, Dialect dialect) {
  for (std::string_view word : {"INSTALL", "UNINSTALL", "SILENT"}) {
    if (IsSwitch(argument, word)) return true;
  }
  // ParseSwitches records UNATTENDED in either dialect, but here it is known on Windows only, so
  // "/unattended" is an unknown argument on Unix.
  return dialect == Dialect::kWindows && IsSwitch(argument, "UNATTENDED");
}

// Whether `argument` is for the program at all: on Windows a word without a switch's lead is
// not.
bool IsForTheProgram(std::string_view argument, Dialect dialect) {
  // On Unix even an empty argument is for the program, and so is wrong usage.
  if (dialect == Dialect::kUnix) return true;
  return !argument.empty() && (argument[0] == '/' || argument[0] == '-');
}

Seen Scan(int argc, const char* const* argv, Dialect dialect) {
  Seen seen;
  // The install, uninstall, silent and unattended flags come from this call alone. The loop below
  // goes over the same arguments again for the others, and asks IsOwnSwitch just to keep those
  // four from being called unknown.
  seen.switches = ParseSwitches(argc, argv);
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (IsHelp(argument)) {
      seen.help = true;
    } else if (argument == "--version") {
      seen.version = true;
    } else if (argument == "--check") {
      seen.check = true;
    } else if (IsDiagnose(argument)) {
      seen.diagnose = true;
    } else if (argument == "--json" || IsSwitch(argument, "JSON")) {
      seen.json = true;
    } else if (!IsOwnSwitch(argument, dialect) && IsForTheProgram(argument, dialect) &&
               seen.unknown.empty()) {
      // The quotes do more than mark the text in the message: an empty argument is stored as two
      // quote characters, so unknown is no longer empty and the error is not lost. Later unknown
      // arguments are dropped, as the message names the first.
      seen.unknown.append("\"").append(argument).append("\"");
    }
  }
  return seen;
}

CommandLine Wrong(std::string problem) {
  // The values go by position: command, silent, problem, unattended. The field json comes last and
  // keeps its default of false, here and wherever else four values are given.
  return CommandLine{Command::kWrongUsage, false, std::move(problem), false};
}

CommandLine Diagnose(const Seen& seen) {
  // The combination is refused rather than one command being preferred, so /uninstall is not
  // quietly skipped in favour of a report. SILENT and UNATTENDED are accepted beside it but not
  // passed on.
  if (seen.check || seen.switches.install || seen.switches.uninstall) {
    return Wrong("--diagnose cannot be combined with --check, /install or /uninstall");
  }
  CommandLine line{Command::kDiagnose, false, "", false};
  line.json = seen.json;
  return line;
}

}  // namespace

CommandLine ParseCommandLine(int argc, const char* const* argv, Dialect dialect) {
  const Seen seen = Scan(argc, argv, dialect);
  const Switches& switches = seen.switches;
  // The order of these tests is the precedence. "--help --bogus" shows the help, while "--version
  // --bogus" is wrong usage, because an unknown argument is tested after help but before the
  // version. "--version --json" prints the version, as the complaint about --json comes later
  // still.
  if (seen.help) return CommandLine{Command::kHelp, false, "", false};
  if (!seen.unknown.empty()) return Wrong("unknown argument " + seen.unknown);
  if (seen.version) return CommandLine{Command::kVersion, false, "", false};
  if (seen.diagnose) return Diagnose(seen);
  // A line with --diagnose has already returned, so --json is alone or beside a command that has
  // no use for it, as in "--check --json".
  if (seen.json) return Wrong("--json goes with --diagnose only");
  if (seen.check) {
    if (switches.install || switches.uninstall) {
      return Wrong("--check cannot be combined with /install or /uninstall");
    }
    return CommandLine{Command::kCheck, false, "", false};
  }
  const bool unattended = dialect == Dialect::kWindows && switches.unattended;
  // With both, the install is done.
  if (switches.install) return CommandLine{Command::kInstall, switches.silent, "", unattended};
  if (switches.uninstall) return CommandLine{Command::kUninstall, switches.silent, "", unattended};
  // With no command given, the service runs. "/silent" alone lands here too: it modifies a command
  // and is not one.
  return CommandLine{Command::kRun, switches.silent, "", unattended};
}

// The port and the exit codes are plain text here, so a change to kPort in diagnosis.cpp, to
// kExitUsage or to kExitConfig has to be repeated in both help texts.
std::string Usage(std::string_view program) {
  std::string usage;
  usage.append("Usage: ").append(program).append(" [/install | /uninstall] [/silent]\n");
  usage.append("       ").append(program).append(
      " --check | --diagnose [--json] | --help | --version\n");
  usage.append(
      "\n"
      "Without a switch, runs the certificate service in the foreground, as systemd\n"
      "starts it, until SIGTERM or SIGINT.\n"
      "\n"
      "  /install     register the service as a systemd unit that starts at boot\n"
      "  /uninstall   remove that unit\n"
      "  /silent      with /install or /uninstall: no message on success\n"
      "  --check      read and check the settings, then exit without serving\n"
      "  --diagnose   print a report for the helpdesk: the key file's state (never the\n"
      "               key), the settings, who holds port 9999, whether the service\n"
      "               answers, systemd's view, the event loop, the browsers' policies;\n"
      "               exit 0 when the service answers, else 1\n"
      "  --json       with --diagnose: the report as one JSON object\n"
      "  -h, --help, /?\n"
      "               show this text\n"
      "  --version    show the version\n"
      "\n"
      "/install, /uninstall and /silent may also begin with \"-\", in any case.\n"
      "\n"
      "Exit status: 0 done, 1 failed, 64 wrong command line, 78 malformed setting.\n");
  return usage;
}

// The program's name is filled in, but the service's name is written out in the text and does not
// follow the ServiceDefinition.
std::string WindowsUsage(std::string_view program) {
  std::string usage;
  usage.append("Usage: ").append(program).append(
      " [/install | /uninstall] [/silent] [/unattended]\n");
  usage.append("       ").append(program).append(
      " --check | /diagnose [--json] | --help | --version\n");
  usage.append(
      "\n"
      "Without a switch, runs as the service quorvanCertification when the Service\n"
      "Control Manager starts it; started from a command prompt, it serves nothing and\n"
      "exits 1.\n"
      "\n"
      "  /install     register the service, which then starts with Windows; run\n"
      "               \"sc start quorvanCertification\" to start it now\n"
      "  /uninstall   remove the service\n"
      "  /silent      with /install or /uninstall: no message on success\n"
      "  /unattended  no message box at all: the outcome goes to standard output or\n"
      "               standard error only, and a failure also to the event log (for\n"
      "               installers and scripts; a program with no desktop to show a box\n"
      "               on, such as one started by Windows Installer, does so by itself)\n"
      "  --check      read and check the service's settings in the registry, then exit\n"
      "               without serving\n"
      "  /diagnose    print a report for the helpdesk: the key file's state (never the\n"
      "               key), the settings, who holds port 9999, whether the service\n"
      "               answers, the service's configuration, the browsers' policies;\n"
      "               exit 0 when the service answers, else 1\n"
      "  --json       with /diagnose: the report as one JSON object\n"
      "  -h, --help, /?\n"
      "               show this text\n"
      "  --version    show the version\n"
      "\n"
      "The switches that begin with \"/\" may also begin with \"-\", in any case. A word\n"
      "that begins with neither is ignored.\n"
      "\n"
      "Exit status: 0 done, 1 failed, 64 wrong command line, 78 malformed setting.\n");
  return usage;
}

}  // namespace service
