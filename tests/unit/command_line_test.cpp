/*
 * Pins down how program arguments become one command with its flags, and what the usage texts must
 * mention. Table rows list the arguments after the program's name; each test puts a name in front,
 * parses the line and compares the fields of the result. The Unix and Windows dialects have
 * separate tables where they differ, in plain words and /unattended, and share one for the
 * diagnose switches. The lower-level switch matching is tested first, on its own.
 */
#include "service/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Exactly one lead character is taken off and the rest must equal the word in full. That is why
// "--install" fails, its rest being "-install", and why both a letter too many and a letter too
// few fail.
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
  // A switch in the program's own slot must have no effect, and the plain word "x" must not stop
  // the scan before the switches behind it.
  const char* argv[] = {"/install", "x", "-silent", "/UNINSTALL"};
  service::Switches switches = service::ParseSwitches(4, argv);
  EXPECT_FALSE(switches.install);  // argv[0] is the program
  EXPECT_TRUE(switches.uninstall);
  EXPECT_TRUE(switches.silent);
}

// The Linux program's command line: every argument is one it knows, or the whole line is wrong.
TEST(ParseCommandLine, KnownSwitchesOrWrongUsage) {
  using service::Command;
  struct Case {
    std::vector<const char*> arguments;  // after the program's name
    Command command;
    bool silent;
    std::string problem;
  };
  // The whole line has to be read before a verdict: -h at the end still gives help although
  // "--bogus" came earlier, while --version does not excuse an unknown argument. Of several
  // unknown arguments the first is the one reported, "x" and not "y". With --check, silent comes
  // back false even when /silent was given. The single-dash switches ignore case, but -h and
  // --version do not.
  const Case cases[] = {
      {{}, Command::kRun, false, ""},
      {{"/silent"}, Command::kRun, true, ""},
      {{"-Install"}, Command::kInstall, false, ""},
      {{"/uninstall", "-SILENT"}, Command::kUninstall, true, ""},
      {{"/uninstall", "/install"}, Command::kInstall, false, ""},
      {{"--help"}, Command::kHelp, false, ""},
      {{"-h"}, Command::kHelp, false, ""},
      {{"/?"}, Command::kHelp, false, ""},
      {{"/install", "--bogus", "-h"}, Command::kHelp, false, ""},  // help wins over all
      {{"--version"}, Command::kVersion, false, ""},
      {{"--check"}, Command::kCheck, false, ""},
      {{"--check", "/silent"}, Command::kCheck, false, ""},
      {{"--check", "/install"},
       Command::kWrongUsage,
       false,
       "--check cannot be combined with /install or /uninstall"},
      {{"-uninstall", "--check"},
       Command::kWrongUsage,
       false,
       "--check cannot be combined with /install or /uninstall"},
      {{"--install"}, Command::kWrongUsage, false, "unknown argument \"--install\""},
      {{"/INSTALLX"}, Command::kWrongUsage, false, "unknown argument \"/INSTALLX\""},
      {{"install"}, Command::kWrongUsage, false, "unknown argument \"install\""},
      {{""}, Command::kWrongUsage, false, "unknown argument \"\""},
      {{"-H"}, Command::kWrongUsage, false, "unknown argument \"-H\""},  // as Unix spells it
      {{"--VERSION"}, Command::kWrongUsage, false, "unknown argument \"--VERSION\""},
      {{"--version", "x", "y"}, Command::kWrongUsage, false, "unknown argument \"x\""},
      {{"/unattended"}, Command::kWrongUsage, false, "unknown argument \"/unattended\""},
  };
  for (const Case& c : cases) {
    // The name fills slot 0, which the parser skips. The vector has no closing null pointer as a
    // real argv has, so the parser must go by the count alone.
    std::vector<const char*> argv = {"quorvanCert"};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    const std::string line = ::testing::PrintToString(c.arguments);
    const service::CommandLine parsed =
        service::ParseCommandLine(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(parsed.command, c.command) << line;
    EXPECT_EQ(parsed.silent, c.silent) << line;
    EXPECT_EQ(parsed.problem, c.problem) << line;
  }
}

// The Windows program's command line: a word without a switch's lead is ignored, as it always
// was; an unknown switch makes the whole line wrong.
TEST(ParseCommandLine, WindowsIgnoresPlainWordsButNotUnknownSwitches) {
  using service::Command;
  struct Case {
    std::vector<const char*> arguments;  // after the program's name
    Command command;
    bool silent;
    bool unattended;
    std::string problem;
  };
  // The first character decides: a word led by a slash or a dash must be a known switch, even when
  // it is only "/" or "-", and everything else, the empty string and "\\install" included, is
  // passed over. So "/ install" is an error while "install" is not. The silent and unattended
  // flags are independent: the row with -UnAttended alone leaves silent false.
  const Case cases[] = {
      {{}, Command::kRun, false, false, ""},
      {{"install"}, Command::kRun, false, false, ""},
      {{""}, Command::kRun, false, false, ""},
      {{"\\install", "+install"}, Command::kRun, false, false, ""},
      {{"unrelated", "/INSTALL", "-silent"}, Command::kInstall, true, false, ""},
      {{"/install", "/silent", "/unattended"}, Command::kInstall, true, true, ""},
      {{"-UnAttended", "-uninstall"}, Command::kUninstall, false, true, ""},
      {{"/uninstall", "/install"}, Command::kInstall, false, false, ""},
      {{"/?"}, Command::kHelp, false, false, ""},
      {{"-h"}, Command::kHelp, false, false, ""},
      {{"--help", "/bogus"}, Command::kHelp, false, false, ""},
      {{"--version"}, Command::kVersion, false, false, ""},
      {{"--check", "word"}, Command::kCheck, false, false, ""},
      {{"--check", "-install"},
       Command::kWrongUsage,
       false,
       false,
       "--check cannot be combined with /install or /uninstall"},
      {{"/INSTALLX"}, Command::kWrongUsage, false, false, "unknown argument \"/INSTALLX\""},
      {{"--install"}, Command::kWrongUsage, false, false, "unknown argument \"--install\""},
      {{"/install", "/sil"}, Command::kWrongUsage, false, false, "unknown argument \"/sil\""},
      {{"/"}, Command::kWrongUsage, false, false, "unknown argument \"/\""},
      {{"-"}, Command::kWrongUsage, false, false, "unknown argument \"-\""},
      {{"/ install"}, Command::kWrongUsage, false, false, "unknown argument \"/ install\""},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv = {"quorvanCert.exe"};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    const std::string line = ::testing::PrintToString(c.arguments);
    // The dialect is passed explicitly here; the calls that leave it out get the Unix rules.
    const service::CommandLine parsed = service::ParseCommandLine(
        static_cast<int>(argv.size()), argv.data(), service::Dialect::kWindows);
    EXPECT_EQ(parsed.command, c.command) << line;
    EXPECT_EQ(parsed.silent, c.silent) << line;
    EXPECT_EQ(parsed.unattended, c.unattended) << line;
    EXPECT_EQ(parsed.problem, c.problem) << line;
  }
}

// The helpdesk report, on both platforms: "--diagnose" or the switch DIAGNOSE, and "--json"
// only beside it.
TEST(ParseCommandLine, DiagnoseAloneWithOrWithoutJson) {
  using service::Command;
  struct Case {
    std::vector<const char*> arguments;  // after the program's name
    Command command;
    bool json;
    std::string problem;
  };
  const std::string combined = "--diagnose cannot be combined with --check, /install or /uninstall";
  // Unlike --version, the double-dash form of diagnose ignores case. Help still wins over it, and
  // /silent beside it is accepted. When --json stands with --check, the message is about the
  // missing --diagnose, not about a forbidden combination.
  const Case cases[] = {
      {{"--diagnose"}, Command::kDiagnose, false, ""},
      {{"/diagnose"}, Command::kDiagnose, false, ""},
      {{"-DIAGNOSE"}, Command::kDiagnose, false, ""},
      {{"--Diagnose"}, Command::kDiagnose, false, ""},
      {{"--diagnose", "--json"}, Command::kDiagnose, true, ""},
      {{"/json", "/diagnose"}, Command::kDiagnose, true, ""},
      {{"--diagnose", "/silent"}, Command::kDiagnose, false, ""},
      {{"--diagnose", "-h"}, Command::kHelp, false, ""},
      {{"--diagnose", "--check"}, Command::kWrongUsage, false, combined},
      {{"/install", "--diagnose"}, Command::kWrongUsage, false, combined},
      {{"--diagnose", "-uninstall"}, Command::kWrongUsage, false, combined},
      {{"--json"}, Command::kWrongUsage, false, "--json goes with --diagnose only"},
      {{"--check", "--json"}, Command::kWrongUsage, false, "--json goes with --diagnose only"},
      {{"/diagnosex"}, Command::kWrongUsage, false, "unknown argument \"/diagnosex\""},
      {{"--diagnose", "--jsonx"}, Command::kWrongUsage, false, "unknown argument \"--jsonx\""},
  };
  // Each row must give the same result in both dialects, so none of them may hold a plain word:
  // "install" is an error in one and ignored in the other.
  for (const service::Dialect dialect : {service::Dialect::kUnix, service::Dialect::kWindows}) {
    for (const Case& c : cases) {
      std::vector<const char*> argv = {"quorvanCert"};
      argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
      const std::string line = ::testing::PrintToString(c.arguments);
      const service::CommandLine parsed =
          service::ParseCommandLine(static_cast<int>(argv.size()), argv.data(), dialect);
      EXPECT_EQ(parsed.command, c.command) << line;
      EXPECT_EQ(parsed.json, c.json) << line;
      EXPECT_EQ(parsed.problem, c.problem) << line;
    }
  }
}

TEST(Usage, WindowsNamesEverySwitchAndExitStatus) {
  const std::string usage = service::WindowsUsage("prog");
  // Searching backwards from position 0 can match only at the very start, so this demands that the
  // text begin with exactly this line, up to its line break.
  EXPECT_EQ(usage.rfind("Usage: prog [/install | /uninstall] [/silent] [/unattended]\n", 0), 0u)
      << usage;
  // The exit statuses are searched for with a space on each side, so that the same digits inside a
  // longer number do not count.
  for (const char* word : {"/install", "/uninstall", "/silent", "/unattended", "--check", "--help",
                           "-h", "/?", "--version", "/diagnose", "--json", " 64 ", " 78 "}) {
    EXPECT_NE(usage.find(word), std::string::npos) << word;
  }
}

TEST(Usage, NamesEverySwitchAndExitStatus) {
  const std::string usage = service::Usage("prog");
  // The synopsis ends after [/silent] here, in step with the parser, which takes /unattended for
  // an unknown argument in the Unix dialect.
  EXPECT_EQ(usage.rfind("Usage: prog [/install | /uninstall] [/silent]\n", 0), 0u) << usage;
  for (const char* word : {"/install", "/uninstall", "/silent", "--check", "--help", "-h", "/?",
                           "--version", "--diagnose", "--json", " 64 ", " 78 "}) {
    EXPECT_NE(usage.find(word), std::string::npos) << word;
  }
}

}  // namespace
