#include <exception>

#include "service/command_line.h"
#include "service/host.h"
#include "service/service.h"

namespace service {
namespace {

// Shows the outcome of an install or uninstall and turns it into the exit code.
int ShowOutcome(const common::Status& status, const char* success_text, const char* action,
                const ServiceDefinition& definition, bool silent) {
  if (status.ok()) {
    if (!silent) ShowMessage(MessageKind::kInformation, success_text);
    return 0;
  }
  ShowMessage(MessageKind::kError, "Service \"" + definition.DisplayName + "\" failed to " +
                                       action + " with error: \"" + status.message() + "\"");
  return 1;
}

}  // namespace

int RunServiceApplication(TService& service, int argc, char** argv) {
  const Switches switches = ParseSwitches(argc, argv);
  const ServiceDefinition& definition = service.Definition();
  try {
    if (switches.install) {
      return ShowOutcome(InstallService(definition), "Service installed successfully", "install",
                         definition, switches.silent);
    }
    if (switches.uninstall) {
      return ShowOutcome(UninstallService(definition), "Service uninstalled successfully",
                         "uninstall", definition, switches.silent);
    }
  } catch (const ESystemError& failure) {
    ShowApplicationError("ESystemError", failure.what());
    return 1;
  } catch (const std::exception& failure) {  // e.g. the program's own path could not be found
    const char* action = switches.install ? "install" : "uninstall";
    return ShowOutcome(common::Status::Error(failure.what()), "", action, definition, false);
  }
  return RunService(service);
}

}  // namespace service
