#pragma once

// The certificate service: its stored definition, its start and stop events, and the HTTP
// command endpoint on TCP port 9999 that answers "/INSTALL", "/GETCERTKEY" and "/SETCERTKEY"
// (the commands themselves: app/cert_commands.h).

#include <memory>
#include <string>
#include <vector>

#include "app/cert_commands.h"
#include "app/settings.h"
#include "net/server.h"
#include "service/service.h"

inline constexpr uint16_t kCommandPort = 9999;

class TquorvanCertification : public service::TService {
 public:
  TquorvanCertification();

  void ServiceStart(service::TService* sender, bool& started);  // starts the endpoint
  void ServiceStop(service::TService* sender, bool& stopped);   // stops it

  // Reads and checks the settings (the event loops', net::CheckEventLoopSettings, the
  // administrator's list of allowed origins and its mode, app::ReadAllowedOrigins and
  // app::ReadOriginsReportOnly, and the addresses to listen on, app::ReadListenAddresses);
  // returns a line on the origins served and, when the addresses are set, one on them. Throws
  // service::EConfigError with the reason when one is malformed.
  std::vector<std::string> CheckSettings();

  // Checks the settings (CheckSettings) and makes the endpoint listen on port 9999 on every
  // local address, or on those set; names them (when set) and the loop that serves, and with a
  // list the origins served, in the system log. Throws service::EConfigError for a malformed
  // setting, std::runtime_error with the reason when the list cannot be read or the endpoint cannot
  // listen.
  void StartHttpServer();
  // Stops listening, closes every connection and waits for the endpoint's threads to end.
  void StopHttpServer();

  // Answers one HEAD, GET or POST request: the service's commands (app::CertCommands).
  void IdHTTPServer1CommandGet(http::Context& context, const http::RequestInfo& request,
                               http::ResponseInfo& response);

 private:
  std::string OriginsEntry() const;  // the line on the origins served, as the settings say

  app::KeyFileStorage key_file_;  // the program's own key file
  app::CertCommands commands_;
  // The one endpoint of the process, made with the service; a stop keeps it for a later start.
  std::unique_ptr<net::HttpServer> http_server_;
};
