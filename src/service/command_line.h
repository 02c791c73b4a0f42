#pragma once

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

Switches ParseSwitches(int argc, const char* const* argv);

}  // namespace service
