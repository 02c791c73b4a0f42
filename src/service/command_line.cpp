#include "service/command_line.h"

#include "common/ascii.h"

namespace service {

bool IsSwitch(std::string_view argument, std::string_view word) {
  if (argument.empty() || (argument[0] != '/' && argument[0] != '-')) return false;
  return common::EqualsIgnoringCase(argument.substr(1), word);
}

Switches ParseSwitches(int argc, const char* const* argv) {
  Switches switches;
  for (int i = 1; i < argc; ++i) {
    std::string_view argument = argv[i];
    switches.install = switches.install || IsSwitch(argument, "INSTALL");
    switches.uninstall = switches.uninstall || IsSwitch(argument, "UNINSTALL");
    switches.silent = switches.silent || IsSwitch(argument, "SILENT");
  }
  return switches;
}

namespace {

struct Seen {
  Switches switches;
  bool help = false;
  bool version = false;
  bool check = false;
  std::string unknown;  // the first argument that is none of the switches
};

bool IsHelp(std::string_view argument) {
  return argument == "--help" || argument == "-h" || argument == "/?";
}

Seen Scan(int argc, const char* const* argv) {
  Seen seen;
  seen.switches = ParseSwitches(argc, argv);
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (IsHelp(argument)) {
      seen.help = true;
    } else if (argument == "--version") {
      seen.version = true;
    } else if (argument == "--check") {
      seen.check = true;
    } else if (!IsSwitch(argument, "INSTALL") && !IsSwitch(argument, "UNINSTALL") &&
               !IsSwitch(argument, "SILENT") && seen.unknown.empty()) {
      seen.unknown.append("\"").append(argument).append("\"");
    }
  }
  return seen;
}

CommandLine Wrong(std::string problem) {
  return CommandLine{Command::kWrongUsage, false, std::move(problem)};
}

}  // namespace

CommandLine ParseCommandLine(int argc, const char* const* argv) {
  const Seen seen = Scan(argc, argv);
  const Switches& switches = seen.switches;
  if (seen.help) return CommandLine{Command::kHelp, false, ""};
  if (!seen.unknown.empty()) return Wrong("unknown argument " + seen.unknown);
  if (seen.version) return CommandLine{Command::kVersion, false, ""};
  if (seen.check) {
    if (switches.install || switches.uninstall) {
      return Wrong("--check cannot be combined with /install or /uninstall");
    }
    return CommandLine{Command::kCheck, false, ""};
  }
  // As on Windows: with both, the install is done.
  if (switches.install) return CommandLine{Command::kInstall, switches.silent, ""};
  if (switches.uninstall) return CommandLine{Command::kUninstall, switches.silent, ""};
  return CommandLine{Command::kRun, switches.silent, ""};
}

std::string Usage(std::string_view program) {
  std::string usage;
  usage.append("Usage: ").append(program).append(" [/install | /uninstall] [/silent]\n");
  usage.append("       ").append(program).append(" --check | --help | --version\n");
  usage.append(
      "\n"
      "Without a switch, runs the certificate service in the foreground, as systemd\n"
      "starts it, until SIGTERM or SIGINT.\n"
      "\n"
      "  /install     register the service as a systemd unit that starts at boot\n"
      "  /uninstall   remove that unit\n"
      "  /silent      with /install or /uninstall: no message on success\n"
      "  --check      read and check the settings, then exit without serving\n"
      "  -h, --help, /?\n"
      "               show this text\n"
      "  --version    show the version\n"
      "\n"
      "/install, /uninstall and /silent may also begin with \"-\", in any case.\n"
      "\n"
      "Exit status: 0 done, 1 failed, 64 wrong command line, 78 malformed setting.\n");
  return usage;
}

}  // namespace service
