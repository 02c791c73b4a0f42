#include "quorvanCertU.h"

#include <cstdlib>
#include <memory>
#include <stdexcept>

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
  return definition;
}

// The three commands answer text/html in UTF-8. This is set as soon as a command matches, so
// that a failure of the command is answered with it too.
void AnswerCommand(http::ResponseInfo& response) {
  response.ContentType = "text/html";
  response.ContentEncoding = "UTF-8";
}

// Answers once the new key is on disk. The save runs on the key store's writer thread, so the
// event loop serves other requests meanwhile.
void SaveNewKey(http::DeferredAnswer answer, http::ResponseInfo&& response,
                const std::string& log_source) {
  struct Waiting {
    http::DeferredAnswer answer;
    http::ResponseInfo response;
  };
  std::string key = keystore::MakeCertKey();
  auto waiting = std::make_shared<Waiting>(Waiting{std::move(answer), std::move(response)});
  keystore::SaveCertKeyAsync(key, [waiting, key, log_source](const keystore::SaveResult& saved) {
    http::ResponseInfo& answered = waiting->response;
    if (saved.ok()) {
      answered.Content = key;
    } else {
      answered.ResponseNo = 500;
      answered.ResponseText = "Internal Server Error";
      answered.Content = saved.message();
    }
    waiting->answer.Send(std::move(answered));
    // The key is in place and every later read gets it, so it is answered as stored; a disk that
    // could not make that durable is the administrator's to know. Logged on the writer thread,
    // which waits for the log (a second at most) where no event loop does.
    if (!saved.not_durable.empty()) platform::SystemLogError(log_source, saved.not_durable);
  });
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
  HttpServer->Start();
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
    std::optional<std::string> content;
    common::Status status = keystore::LoadCertKey(&content);
    if (!status.ok()) throw std::runtime_error(status.message());
    response.Content = content ? std::move(*content) : std::string("NOFOUND");
  } else if (path == "/SETCERTKEY") {
    AnswerCommand(response);
    SaveNewKey(context.Defer(), std::move(response), Definition().Name);
  }
}
