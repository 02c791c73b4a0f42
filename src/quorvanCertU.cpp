#include "quorvanCertU.h"

#include <memory>
#include <stdexcept>
#include <string>

#include "app/listen_addresses.h"
#include "keystore/certkey.h"
#include "net/loop_factory.h"
#include "platform/platform.h"

namespace {

service::ServiceDefinition StoredDefinition() {
  service::ServiceDefinition definition;
  definition.Name = "quorvanCertification";
  definition.DisplayName = "quorvanCertification";
  definition.ServiceStartName = "LocalSystem";
  definition.Description = "Gives web pages this PC's certificate key, on TCP port 9999.";
  // As the unit restarts the Linux service: at once after a failure, later after repeated ones.
  definition.RestartDelays = {std::chrono::seconds(2), std::chrono::seconds(15),
                              std::chrono::seconds(60)};
  definition.FailureCountReset = std::chrono::hours(24);
  // Reachable from the network: the process keeps nothing of LocalSystem's privileges but the
  // one every process has.
  definition.RequiredPrivileges = {"SeChangeNotifyPrivilege"};
  definition.OwnServiceSid = true;
  return definition;
}

// Standard error and the system's log, as for a failed start: a person at the console sees it
// whatever the log does.
void Report(const std::string& log_source, const std::string& message, bool error) {
  if (error) {
    platform::ReportError(log_source, message);
  } else {
    platform::ReportInfo(log_source, message);
  }
}

}  // namespace

TquorvanCertification::TquorvanCertification()
    : TService(StoredDefinition()),
      key_file_(keystore::CertKeyFilePath()),
      commands_(key_file_, Definition().Name),
      http_server_(std::make_unique<net::HttpServer>()) {
  OnStart = [this](service::TService* sender, bool& started) { ServiceStart(sender, started); };
  OnStop = [this](service::TService* sender, bool& stopped) { ServiceStop(sender, stopped); };
  OnCheckSettings = [this](service::TService*) { return CheckSettings(); };
  http_server_->OnCommandGet = [this](http::Context& context, const http::RequestInfo& request,
                                      http::ResponseInfo& response) {
    IdHTTPServer1CommandGet(context, request, response);
  };
  http_server_->DefaultPort = kCommandPort;
  // A round's key requests reach the key store's threads with one wake-up (bench/RESULTS.md).
  http_server_->BeforeLoopWaits = keystore::HandOverRound;
  // The process ends after this, with exit status 1, for the service manager to restart it.
  http_server_->OnLoopFailure = [source = Definition().Name](const std::string& message) {
    Report(source, message, true);
  };
}

void TquorvanCertification::ServiceStart(service::TService*, bool& started) {
  StartHttpServer();
  started = true;
}

void TquorvanCertification::ServiceStop(service::TService*, bool& stopped) {
  StopHttpServer();
  stopped = true;
}

std::vector<std::string> TquorvanCertification::CheckSettings() {
  if (common::Status loops = net::CheckEventLoopSettings(); !loops.ok()) {
    throw service::EConfigError(loops.message());
  }
  app::OriginPolicy allowed;
  if (common::Status read = app::ReadAllowedOrigins(Definition().Name, &allowed); !read.ok()) {
    throw service::EConfigError(read.message());
  }
  bool report_only = false;
  if (common::Status read = app::ReadOriginsReportOnly(Definition().Name, &report_only);
      !read.ok()) {
    throw service::EConfigError(read.message());
  }
  commands_.SetAllowedOrigins(std::move(allowed), report_only
                                                      ? app::CertCommands::OriginMode::kReportOnly
                                                      : app::CertCommands::OriginMode::kEnforce);
  std::vector<std::string> addresses;
  if (common::Status read = app::ReadListenAddresses(Definition().Name, &addresses); !read.ok()) {
    throw service::EConfigError(read.message());
  }
  http_server_->Bindings = std::move(addresses);
  std::vector<std::string> in_force{OriginsEntry()};
  // Said only when set, so that a PC without the setting is told what it always was.
  if (!http_server_->Bindings.empty()) {
    in_force.push_back("Listening on these addresses only: " +
                       app::ListenAddressesText(http_server_->Bindings));
  }
  return in_force;
}

std::string TquorvanCertification::OriginsEntry() const {
  const bool report_only =
      commands_.AllowedOriginsMode() == app::CertCommands::OriginMode::kReportOnly;
  if (!commands_.AllowedOrigins().restricted()) return app::EveryOriginEntry(report_only);
  return app::ServedOriginsEntry(commands_.AllowedOrigins(), report_only);
}

// The top of the endpoint's start: its failures become the exception that fails the service's
// start event.
void TquorvanCertification::StartHttpServer() {
  CheckSettings();
  if (common::Status started = http_server_->Start(); !started.ok()) {
    throw std::runtime_error(started.message());
  }
  // Once per start, so that an administrator knows which loop serves, and why not io_uring.
  std::string serving = "Serving on TCP port " + std::to_string(kCommandPort);
  if (!http_server_->Bindings.empty()) {
    serving += " at " + app::ListenAddressesText(http_server_->Bindings);
  }
  serving += " with the " + http_server_->LoopKind() + " event loop";
  if (!http_server_->LoopFallback().empty()) {
    serving += ", since " + http_server_->LoopFallback();
  }
  Report(Definition().Name, serving, false);
  // Without a list and without report-only mode, the service serves as it always has: no line.
  if (commands_.AllowedOrigins().restricted() ||
      commands_.AllowedOriginsMode() == app::CertCommands::OriginMode::kReportOnly) {
    platform::SystemLogInfo(Definition().Name, OriginsEntry());
  }
}

void TquorvanCertification::StopHttpServer() { http_server_->Stop(); }

void TquorvanCertification::IdHTTPServer1CommandGet(http::Context& context,
                                                    const http::RequestInfo& request,
                                                    http::ResponseInfo& response) {
  commands_.Answer(context, request, response);
}
