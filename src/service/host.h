#pragma once

// What the service application needs from the platform's service manager. host_posix.cpp
// implements it with systemd and signals, host_win32.cpp with the Service Control Manager.

#include <stdexcept>
#include <string>
#include <string_view>

#include "common/status.h"
#include "service/command_line.h"
#include "service/service.h"

namespace service {

// A failure that leaves the application itself, outside the ordinary outcome of an install or
// uninstall (the service manager could not even be opened). It is shown as an application
// error and ends the program with exit code 1.
class ESystemError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class MessageKind { kInformation, kError };

// What the program's command line asks, read by this platform's rules (see command_line.h).
CommandLine ReadCommandLine(int argc, const char* const* argv);
// The text "--help" shows on this platform, for the program called `program`.
std::string UsageText(std::string_view program);

// Registers / removes the service. A failure's message says what failed and why; it is shown
// inside the install or uninstall failure text. May throw ESystemError.
// On Windows, a registered service also gets the two event log sources the program writes under
// (the service's name and the program's file name), with the program as their message file, so
// that Event Viewer shows the entries' text; removing the service removes them. A source that
// cannot be registered is reported on standard error and fails nothing: the service is what
// counts, and its entries then show without their message file.
common::Status InstallService(const ServiceDefinition& definition);
common::Status UninstallService(const ServiceDefinition& definition);

// Shows an outcome to the person or script that ran the program. On Windows, with `unattended`
// or where no one could answer a message box (session 0, a window station that is not shown),
// no box: the text goes to standard output or error only, and a failure to the event log too,
// under the program's file name.
void ShowMessage(MessageKind kind, const std::string& text, bool unattended);
// Shows a failure that ended the application, as ShowMessage shows a failure.
void ShowApplicationError(const std::string& failure_class, const std::string& message,
                          bool unattended);

// Runs the service under the platform's service manager until it stops; returns the exit code.
int RunService(TService& service);

}  // namespace service
