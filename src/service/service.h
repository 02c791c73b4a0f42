#pragma once

// The service layer: a service object with its stored definition and its two events, and the
// application around it, which registers, removes or runs the service as its command line says.
// What differs per platform (the service manager, message boxes, signals) is behind host.h.

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace service {

// Exit statuses beyond 0 (done) and 1 (failed), as <sysexits.h> numbers them, so that scripts
// and the service manager tell a mistake of whoever started the program from a failure of it.
inline constexpr int kExitUsage = 64;   // the command line is wrong
inline constexpr int kExitConfig = 78;  // a setting is malformed: a restart would fail again

// Thrown by a start or check event when a setting is malformed; its message names the setting
// and says what is wrong with it. The program then exits with kExitConfig.
class EConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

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
  // Reads and checks the settings a start would use, without starting anything; returns one
  // line for the person who asked about each setting in force; throws EConfigError.
  using CheckEvent = std::function<std::vector<std::string>(TService* sender)>;

  explicit TService(ServiceDefinition definition) : definition_(std::move(definition)) {}
  virtual ~TService() = default;
  TService(const TService&) = delete;
  TService& operator=(const TService&) = delete;

  const ServiceDefinition& Definition() const { return definition_; }

  StartEvent OnStart;
  StopEvent OnStop;
  CheckEvent OnCheckSettings;

 private:
  ServiceDefinition definition_;
};

// Runs the program for `service` and returns its exit code (0 on success):
//  - "INSTALL": registers the service and shows the outcome;
//  - "UNINSTALL" (only without "INSTALL"): removes it and shows the outcome;
//  - "SILENT" with either: no message on success (a failure is still shown);
//  - no switch: runs the service until it is stopped.
// A switch is an argument that begins with "/" or "-" and whose rest equals the word, ignoring
// case. The outcome is shown as the platform shows such things (a message box on Windows, but
// for "UNATTENDED" or where no one could answer it) and also written to standard output
// (success) or standard error (failure).
// Also (see ParseCommandLine): "--help", "-h", "/?" (the usage on standard output, exit 0),
// "--version" (exit 0), "--check" (OnCheckSettings: exit 0, or kExitConfig with the reason on
// standard error), and any other argument (on Windows: any other switch) exits kExitUsage with
// the usage on standard error. A start that fails on a malformed setting exits kExitConfig (on
// Windows: the service's specific exit code).
int RunServiceApplication(TService& service, int argc, char** argv);

}  // namespace service
