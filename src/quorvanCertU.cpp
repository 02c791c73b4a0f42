#include "quorvanCertU.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "app/origin_policy.h"
#include "keystore/certkey.h"
#include "platform/platform.h"

namespace {

// The one endpoint of the process. It is made on the first start and never released: the
// service starts at most once per process, and stopping keeps the instance.
http::HttpServer* HttpServer = nullptr;

// The origins whose pages may call, read at the start; no list serves every caller. Set before
// the endpoint's loops start and only read by them.
app::OriginPolicy AllowedOrigins;

constexpr const char* kAllowedOriginsVariable = "QUORVAN_ALLOWED_ORIGINS";
constexpr const char* kAllowedOriginsValue = "AllowedOrigins";

bool IsBlank(const std::string& text) {
  return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

// The environment variable when it holds a list (a program run by hand, a systemd drop-in), else
// the service's parameter (Windows' registry). A malformed list throws with the reason.
app::OriginPolicy ReadAllowedOrigins(const std::string& service_name) {
  std::string list;
  std::string setting;
  if (const char* variable = std::getenv(kAllowedOriginsVariable);
      variable != nullptr && !IsBlank(variable)) {
    list = variable;
    setting = kAllowedOriginsVariable;
  } else {
    std::optional<std::string> value;
    common::Status read =
        platform::ReadServiceParameter(service_name, kAllowedOriginsValue, &value);
    if (!read.ok()) throw std::runtime_error(read.message());
    list = value.value_or("");
    setting = kAllowedOriginsValue;
  }
  app::OriginPolicy policy;
  common::Status parsed = app::OriginPolicy::Parse(list, setting, &policy);
  if (!parsed.ok()) throw std::runtime_error(parsed.message());
  return policy;
}

std::string ServedOriginsEntry(const app::OriginPolicy& policy) {
  std::string entry = "Serving pages of these origins only:";
  for (const std::string& origin : policy.origins()) entry += " " + origin;
  return entry;
}

bool CallerIsAllowed(const http::RequestInfo& request) {
  auto view = [](const std::optional<std::string>& value) -> std::optional<std::string_view> {
    if (!value) return std::nullopt;
    return std::string_view(*value);
  };
  return AllowedOrigins.Allows(
      {view(request.Origin), view(request.Host), view(request.SecFetchSite)});
}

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

// The three commands answer text/html in UTF-8. This is set as soon as a command matches, so
// that a failure of the command is answered with it too.
void AnswerCommand(http::ResponseInfo& response) {
  response.ContentType = "text/html";
  response.ContentEncoding = "UTF-8";
}

void AnswerFailure(http::ResponseInfo& response, const std::string& reason) {
  response.ResponseNo = 500;
  response.ResponseText = "Internal Server Error";
  response.Content = reason;
}

// A command's answer that comes later, from the key store's threads, with the response the
// handler had prepared.
struct Waiting {
  http::DeferredAnswer answer;
  http::ResponseInfo response;
};

// Answers once the new key is on disk. The save runs on the key store's writer thread, so the
// event loop serves other requests meanwhile; a server that stops before the save has begun
// withdraws it.
void SaveNewKey(http::DeferredAnswer answer, http::ResponseInfo&& response,
                const std::string& log_source) {
  std::string key = keystore::MakeCertKey();
  auto waiting = std::make_shared<Waiting>(Waiting{std::move(answer), std::move(response)});
  keystore::SaveCertKeyAsync(
      key,
      [waiting, key, log_source](const keystore::SaveResult& saved) {
        http::ResponseInfo& answered = waiting->response;
        if (saved.ok()) {
          answered.Content = key;
        } else {
          AnswerFailure(answered, saved.message());
        }
        waiting->answer.Send(std::move(answered));
        // The key is in place and every later read gets it, so it is answered as stored; a disk
        // that could not make that durable is the administrator's to know.
        if (!saved.not_durable.empty()) platform::SystemLogError(log_source, saved.not_durable);
        // So is a save that never reached the disk for want of a writer thread.
        if (saved.no_writer) platform::SystemLogError(log_source, saved.message());
      },
      [waiting] { return waiting->answer.Commit(); });
}

// Answers with the key file's bytes, read on the key store's reader thread so that no event
// loop ever waits for the file.
void LoadKey(http::DeferredAnswer answer, http::ResponseInfo&& response) {
  auto waiting = std::make_shared<Waiting>(Waiting{std::move(answer), std::move(response)});
  keystore::LoadCertKeyAsync([waiting](const keystore::LoadResult& loaded) {
    http::ResponseInfo& answered = waiting->response;
    if (!loaded.ok()) {
      AnswerFailure(answered, loaded.status.message());
    } else if (loaded.content) {
      answered.ContentStream = loaded.content;
    } else {
      answered.Content = "NOFOUND";
    }
    waiting->answer.Send(std::move(answered));
  });
}

// Standard error first, as for a failed start: a person at the console sees it whatever the log
// does.
void Report(const std::string& log_source, const std::string& message, bool error) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  if (error) {
    platform::SystemLogError(log_source, message);
  } else {
    platform::SystemLogInfo(log_source, message);
  }
}

}  // namespace

TquorvanCertification::TquorvanCertification() : TService(StoredDefinition()) {
  OnStart = [this](service::TService* sender, bool& started) { ServiceStart(sender, started); };
  OnStop = [this](service::TService* sender, bool& stopped) { ServiceStop(sender, stopped); };
}

void TquorvanCertification::ServiceStart(service::TService*, bool& started) {
  StartHttpServer();
  started = true;
}

void TquorvanCertification::ServiceStop(service::TService*, bool& stopped) {
  StopHttpServer();
  stopped = true;
}

void TquorvanCertification::StartHttpServer() {
  AllowedOrigins = ReadAllowedOrigins(Definition().Name);
  if (HttpServer == nullptr) HttpServer = new http::HttpServer();
  HttpServer->OnCommandGet = [this](http::Context& context, const http::RequestInfo& request,
                                    http::ResponseInfo& response) {
    IdHTTPServer1CommandGet(context, request, response);
  };
  HttpServer->DefaultPort = kCommandPort;
  // The process ends after this, with exit status 1, for the service manager to restart it.
  HttpServer->OnLoopFailure = [source = Definition().Name](const std::string& message) {
    Report(source, message, true);
  };
  HttpServer->Start();
  // Once per start, so that an administrator knows which loop serves, and why not io_uring.
  std::string serving = "Serving on TCP port " + std::to_string(kCommandPort) + " with the " +
                        HttpServer->LoopKind() + " event loop";
  if (!HttpServer->LoopFallback().empty()) serving += ", since " + HttpServer->LoopFallback();
  Report(Definition().Name, serving, false);
  if (AllowedOrigins.restricted()) {
    platform::SystemLogInfo(Definition().Name, ServedOriginsEntry(AllowedOrigins));
  }
}

void TquorvanCertification::StopHttpServer() {
  if (HttpServer != nullptr) HttpServer->Stop();
}

void TquorvanCertification::IdHTTPServer1CommandGet(http::Context& context,
                                                    const http::RequestInfo& request,
                                                    http::ResponseInfo& response) {
  response.CustomHeaders.Add("Access-Control-Allow-Origin:*");
  response.CustomHeaders.Add("Access-Control-Allow-Headers:*");
  response.CustomHeaders.Add("Access-Control-Allow-Method:*");

  // Refused before any command runs: nothing is made, stored or read for a caller that is not
  // allowed. The cross-origin lines stay, so that a page can tell a refusal from no service.
  if (!CallerIsAllowed(request)) {
    AnswerCommand(response);
    response.ResponseNo = 403;
    response.ResponseText = "Forbidden";
    response.Content = "FORBIDDEN";
    return;
  }

  const std::string& path = request.Document;
  if (path == "/INSTALL") {
    AnswerCommand(response);
    response.Content = "INSTALLED";
  } else if (path == "/GETCERTKEY") {
    AnswerCommand(response);
    LoadKey(context.Defer(), std::move(response));
  } else if (path == "/SETCERTKEY") {
    AnswerCommand(response);
    SaveNewKey(context.Defer(), std::move(response), Definition().Name);
  }
}
