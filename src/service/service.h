#pragma once

// The service layer: a service object with its stored definition and its two events, and the
// host that runs it. host_posix.cpp runs it as a foreground daemon, as systemd expects of a
// simple service.

#include <chrono>
#include <functional>
#include <string>

namespace service {

struct ServiceDefinition {
  std::string Name;  // registered name, also the event-log source
  std::string DisplayName;
  std::string ServiceStartName;  // the account it runs under
  bool AllowStop = true;
  bool AllowPause = true;
  std::chrono::milliseconds WaitHint{5000};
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

// Runs the program for `service` and returns the exit code: raises the start event, serves
// until told to stop (SIGINT or SIGTERM on POSIX), raises the stop event. The command line is
// not looked at yet.
// A failed start is reported as "Service failed on start: <message>" and gives a non-zero exit.
int RunServiceApplication(TService& service, int argc, char** argv);

}  // namespace service
