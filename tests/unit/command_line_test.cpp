#include "service/command_line.h"

#include <gtest/gtest.h>

namespace {

TEST(IsSwitch, SlashOrDashThenTheWholeWordIgnoringCase) {
  struct Case {
    const char* argument;
    bool is_install;
  };
  const Case cases[] = {
      {"/install", true}, {"-INSTALL", true},   {"/InStAlL", true},   {"/INSTALLX", false},
      {"/INSTAL", false}, {"install", false},   {"--install", false}, {"/", false},
      {"", false},        {"\\install", false}, {"/ install", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(service::IsSwitch(c.argument, "INSTALL"), c.is_install) << c.argument;
  }
}

TEST(ParseSwitches, AnyOrderAndTheProgramNameIsNoSwitch) {
  const char* argv[] = {"/install", "x", "-silent", "/UNINSTALL"};
  service::Switches switches = service::ParseSwitches(4, argv);
  EXPECT_FALSE(switches.install);  // argv[0] is the program
  EXPECT_TRUE(switches.uninstall);
  EXPECT_TRUE(switches.silent);
}

}  // namespace
