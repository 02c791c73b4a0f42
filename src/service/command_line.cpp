#include "service/command_line.h"

#include <algorithm>

namespace service {
namespace {

char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c; }

}  // namespace

bool IsSwitch(std::string_view argument, std::string_view word) {
  if (argument.empty() || (argument[0] != '/' && argument[0] != '-')) return false;
  std::string_view rest = argument.substr(1);
  return rest.size() == word.size() &&
         std::equal(rest.begin(), rest.end(), word.begin(),
                    [](char a, char b) { return AsciiUpper(a) == AsciiUpper(b); });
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
