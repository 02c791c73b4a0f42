/*
 * Carries one run of the program from its arguments to its exit code. RunServiceApplication parses
 * the line and offers it first to RunProgramCommand, which settles help, version, wrong usage, the
 * settings check and the diagnosis without touching the service manager. Only when that returns -1
 * does the line go on to an install, an uninstall or, failing both, a run of the service. Install
 * and uninstall end in ShowOutcome, so that their message and exit code agree.
 */
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "service/command_line.h"
#include "service/diagnosis.h"
#include "service/host.h"
#include "service/service.h"
#include "version.h"

namespace service {
namespace {

constexpr char kProgramName[] = "quorvanCert";

// Shows the outcome of an install or uninstall and turns it into the exit code.
int ShowOutcome(const common::Status& status, const char* success_text, const char* action,
                const ServiceDefinition& definition, const CommandLine& line) {
  if (status.ok()) {
    // Silence covers success only: the error below is shown even with /silent, so a script that
    // fails still leaves a reason.
    if (!line.silent) ShowMessage(MessageKind::kInformation, success_text, line.unattended);
    return 0;
  }
  ShowMessage(MessageKind::kError,
              "Service \"" + definition.DisplayName + "\" failed to " + action + " with error: \"" +
                  status.message() + "\"",
              line.unattended);
  return 1;
}

void Write(std::FILE* stream, const std::string& text) {
  std::fputs(text.c_str(), stream);
  std::fflush(stream);
}

int CheckSettings(TService& service) {
  // Filled by the handler and printed only after it has returned, so a malformed setting puts
  // nothing on standard output, just the reason on standard error.
  std::vector<std::string> in_force;
  try {
    if (service.OnCheckSettings) in_force = service.OnCheckSettings(&service);
  } catch (const EConfigError& malformed) {
    Write(stderr, std::string(kProgramName) + ": " + malformed.what() + "\n");
    return kExitConfig;
  }
  std::string said = "The settings are valid.\n";
  for (const std::string& line : in_force) said += line + "\n";
  Write(stdout, said);
  return 0;
}

// What the command line asks that is not the service's own business: the conventions of a
// command-line program. Returns the exit code, or -1 for a command that is the service's.
int RunProgramCommand(const CommandLine& line, TService& service) {
  switch (line.command) {
    case Command::kHelp:
      Write(stdout, UsageText(kProgramName));
      return 0;
    case Command::kVersion:
      Write(stdout, std::string(kProgramName) + " " + kProgramVersion + "\n");
      return 0;
    case Command::kWrongUsage:
      Write(stderr,
            std::string(kProgramName) + ": " + line.problem + "\n\n" + UsageText(kProgramName));
      return kExitUsage;
    case Command::kCheck:
      return CheckSettings(service);
    case Command::kDiagnose:
      return RunDiagnosis(service.Definition(), line.json);
    default:
      return -1;
  }
}

}  // namespace

int RunServiceApplication(TService& service, int argc, char** argv) {
  const CommandLine line = ReadCommandLine(argc, argv);
  // Exit code 0 also ends the program here, hence the test for 0 or more: -1 alone means go on.
  if (const int code = RunProgramCommand(line, service); code >= 0) return code;
  const ServiceDefinition& definition = service.Definition();
  // Worked out before the try block because the handler below needs it to name the action that
  // failed.
  const bool install = line.command == Command::kInstall;
  try {
    if (install) {
      return ShowOutcome(InstallService(definition), "Service installed successfully", "install",
                         definition, line);
    }
    if (line.command == Command::kUninstall) {
      return ShowOutcome(UninstallService(definition), "Service uninstalled successfully",
                         "uninstall", definition, line);
    }
  } catch (const ESystemError& failure) {
    // ESystemError derives from std::runtime_error, so its handler has to stand before the one for
    // std::exception, which would otherwise take it.
    ShowApplicationError("ESystemError", failure.what(), line.unattended);
    return 1;
  } catch (const std::exception& failure) {  // e.g. the program's own path could not be found
    const char* action = install ? "install" : "uninstall";
    CommandLine failed = line;
    failed.silent = false;
    return ShowOutcome(common::Status::Error(failure.what()), "", action, definition, failed);
  }
  // Reached with kRun only, and outside the try block: what RunService throws goes to the caller
  // and is not reported as a failed install or uninstall.
  return RunService(service);
}

}  // namespace service
