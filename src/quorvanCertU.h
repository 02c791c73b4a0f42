#pragma once

// The certificate service: its stored definition, its start and stop events, and the HTTP
// command endpoint on TCP port 9999 that answers "/INSTALL", "/GETCERTKEY" and "/SETCERTKEY".

#include "http/server.h"
#include "service/service.h"

inline constexpr uint16_t kCommandPort = 9999;

class TquorvanCertification : public service::TService {
 public:
  TquorvanCertification();

  void ServiceStart(service::TService* sender, bool& started);  // starts the endpoint
  void ServiceStop(service::TService* sender, bool& stopped);   // stops it

  // Reads the administrator's list of allowed origins (QUORVAN_ALLOWED_ORIGINS, else the
  // service's parameter AllowedOrigins where the system has one), creates the endpoint on first
  // use and makes it listen on port 9999 on every local address; with a list, names the origins
  // served in the system log. Throws std::runtime_error with the reason when the list is
  // malformed or the endpoint cannot listen.
  void StartHttpServer();
  // Stops listening, closes every connection and waits for the endpoint's threads to end.
  void StopHttpServer();

  // Answers one HEAD, GET or POST request. Every answer carries the three cross-origin lines. A
  // caller that the list of allowed origins refuses gets 403 "FORBIDDEN", and no command runs.
  // "/GETCERTKEY" and "/SETCERTKEY" answer later (through `context`), once the key store's
  // threads have read the key file or put the new key on disk, so that no event loop waits for
  // the file; a key file that cannot be read, or a key that could not be stored, is answered
  // with status 500 and the reason as body.
  void IdHTTPServer1CommandGet(http::Context& context, const http::RequestInfo& request,
                               http::ResponseInfo& response);
};
