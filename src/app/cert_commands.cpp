#include "app/cert_commands.h"

#include <memory>
#include <optional>
#include <utility>

#include "platform/platform.h"

namespace app {
namespace {

std::optional<std::string_view> View(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return std::string_view(*value);
}

// The three commands answer text/html in UTF-8. This is set as soon as a command matches, so
// that a failure of the command is answered with it too.
void AnswerCommand(http::ResponseInfo& response) {
  response.ContentType = "text/html";
  response.ContentEncoding = "UTF-8";
}

// A command's answer that comes later, from the storage's threads, with the response the
// handler had prepared.
struct Waiting {
  http::DeferredAnswer answer;
  http::ResponseInfo response;
};

}  // namespace

void KeyFileStorage::Load(keystore::LoadDone done) {
  keystore::LoadCertKeyAsync(path_, std::move(done));
}

void KeyFileStorage::Save(const std::string& key, keystore::SaveDone done,
                          keystore::SaveStarting starting) {
  keystore::SaveCertKeyAsync(path_, key, std::move(done), std::move(starting));
}

CertCommands::CertCommands(KeyStorage& storage, std::string log_source)
    : storage_(storage), log_source_(std::move(log_source)) {}

void CertCommands::Answer(http::Context& context, const http::RequestInfo& request,
                          http::ResponseInfo& response) const {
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
    SaveNewKey(context.Defer(), std::move(response));
  }
}

bool CertCommands::CallerIsAllowed(const http::RequestInfo& request) const {
  return allowed_origins_.Allows(
      {View(request.Origin), View(request.Host), View(request.SecFetchSite)});
}

// Answers with the key file's bytes, read on the storage's thread.
void CertCommands::LoadKey(http::DeferredAnswer answer, http::ResponseInfo&& response) const {
  auto waiting = std::make_shared<Waiting>(Waiting{std::move(answer), std::move(response)});
  storage_.Load([waiting](const keystore::LoadResult& loaded) {
    http::ResponseInfo& answered = waiting->response;
    if (!loaded.ok()) {
      http::AnswerInternalError(answered, loaded.status.message());
    } else if (loaded.content) {
      answered.ContentStream = loaded.content;
    } else {
      answered.Content = "NOFOUND";
    }
    waiting->answer.Send(std::move(answered));
  });
}

// Answers once the new key is on disk. The save runs on the storage's writer thread, so the
// event loop serves other requests meanwhile; a server that stops before the save has begun
// withdraws it.
void CertCommands::SaveNewKey(http::DeferredAnswer answer, http::ResponseInfo&& response) const {
  std::string key = keystore::MakeCertKey();
  auto waiting = std::make_shared<Waiting>(Waiting{std::move(answer), std::move(response)});
  storage_.Save(
      key,
      [waiting, key, log_source = log_source_](const keystore::SaveResult& saved) {
        http::ResponseInfo& answered = waiting->response;
        if (saved.ok()) {
          answered.Content = key;
        } else {
          http::AnswerInternalError(answered, saved.message());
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

}  // namespace app
