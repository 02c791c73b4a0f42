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

}  // namespace service
