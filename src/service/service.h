#pragma once

// The service layer: a service object with its stored definition and its two events, and the
// application around it, which registers, removes or runs the service as its command line says.
// What differs per platform (the service manager, message boxes, signals) is behind host.h.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace service {

enum class ServiceType { kOwnProcess };  // a service in a process of its own, not interactive
enum class StartType { kAutomatic };     // started with the system
enum class ErrorSeverity { kNormal };    // a failed start is logged, the boot goes on

struct ServiceDefinition {
  std::string Name;              // registered name, also the event-log source
  std::string DisplayName;       // shown in the list of services and in install messages
  std::string ServiceStartName;  // the account it runs under, without a password
  ServiceType Type = ServiceType::kOwnProcess;
  StartType Start = StartType::kAutomatic;
  ErrorSeverity Severity = ErrorSeverity::kNormal;
  bool AllowStop = true;
  bool AllowPause = true;
  std::chrono::milliseconds WaitHint{5000};  // in every status report

  // Settings the service manager keeps beside the definition (Windows; the systemd unit has its
  // own). Their defaults set nothing.
  std::string Description;  // one sentence, shown in the list of services
  // After a failure (the process ended without reporting stopped, or it reported stopped with
  // an error) the manager starts the service again after the first delay, after the second for
  // the next failure, and so on, the last for every later one; the count starts again once the
  // service has run `FailureCountReset` without failing.
  std::vector<std::chrono::milliseconds> RestartDelays;
  std::chrono::seconds FailureCountReset{0};
  // The only privileges of its account that the service's process keeps; empty: all of them.
  std::vector<std::string> RequiredPrivileges;
  bool OwnServiceSid = false;  // a SID of the service's own (unrestricted), to grant rights to
};

class TService {
 public:
  // `started` / `stopped` start out true; a handler may clear them or throw to fail the event.
  using StartEvent = std::function<void(TService* sender, bool& started)>;
  using StopEvent = std::function<void(TService* sender, bool& stopped)>;

  explicit TService(ServiceDefinition definition) : definition_(std::move(definition)) {}
  virtual ~TService() = default;
  TService(const TService&) = delete;
  TService& operator=(const TService&) = delete;

  const ServiceDefinition& Definition() const { return definition_; }

  StartEvent OnStart;
  StopEvent OnStop;

 private:
  ServiceDefinition definition_;
};

// Runs the program for `service` and returns its exit code (0 on success):
//  - "INSTALL": registers the service and shows the outcome;
//  - "UNINSTALL" (only without "INSTALL"): removes it and shows the outcome;
//  - "SILENT" with either: no message on success (a failure is still shown);
//  - no switch: runs the service until it is stopped.
// A switch is an argument that begins with "/" or "-" and whose rest equals the word, ignoring
// case. The outcome is shown as the platform shows such things (a message box on Windows) and
// also written to standard output (success) or standard error (failure).
int RunServiceApplication(TService& service, int argc, char** argv);

}  // namespace service
