#include "app/cert_commands.h"

#include <chrono>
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

// A header's value or a path as the log shows it: quoted, cut to a length that a reader can take
// in, and any byte that is not printable ASCII written as \xNN, so that no request can forge a
// line of the log or fill it.
std::string Quoted(std::string_view text) {
  constexpr size_t kShown = 200;
  constexpr char kHex[] = "0123456789abcdef";
  std::string quoted = "\"";
  for (const char c : text.substr(0, kShown)) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f && c != '"' && c != '\\') {
      quoted += c;
    } else {
      quoted += "\\x";
      quoted += kHex[byte >> 4];
      quoted += kHex[byte & 0xf];
    }
  }
  if (text.size() > kShown) quoted += "...";
  return quoted + "\"";
}

std::string WouldRefuseEntry(const http::RequestInfo& request, std::string_view reason) {
  std::string entry = "Would refuse " + request.Command + " " + Quoted(request.Document);
  if (request.Origin) entry += " from the origin " + Quoted(*request.Origin);
  entry += ": ";
  entry += reason;
  if (request.Host) entry += "; Host " + Quoted(*request.Host);
  if (request.SecFetchSite) entry += "; Sec-Fetch-Site " + Quoted(*request.SecFetchSite);
  return entry + " (report-only mode: served)";
}

std::string TableFullEntry(const RefusalLimiter& limiter) {
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(limiter.window());
  return "Would refuse more callers than are logged: at most " +
         std::to_string(limiter.capacity()) + " origins and reasons in " +
         std::to_string(minutes.count()) +
         " minutes, and the further ones are not logged (report-only mode: served)";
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
  // In report-only mode the caller is served as without a list, and only the log tells.
  const std::string_view refusal = RefusalReason(request);
  if (!refusal.empty() && refusal_limiter_) ReportWouldRefuse(request, refusal);
  if (!refusal.empty() && !refusal_limiter_) {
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

void CertCommands::SetAllowedOrigins(OriginPolicy policy, OriginMode mode,
                                     BackgroundLog::Sink report, RefusalLimiter::Now now) {
  allowed_origins_ = std::move(policy);
  origin_mode_ = mode;
  refusal_log_.reset();
  refusal_limiter_.reset();
  if (mode != OriginMode::kReportOnly || !allowed_origins_.restricted()) return;
  if (!report) {
    report = [source = log_source_](const std::string& line) {
      platform::SystemLogInfo(source, line);
    };
  }
  // The limiter bounds how many entries there are (257 in ten minutes at most), not how long
  // each one takes: a system log that does not read holds its writer for up to a second per
  // entry, and a burst of 256 made-up origins would then stop an event loop for minutes. So the
  // loops only hand the entries to a thread of their own.
  refusal_limiter_ = std::make_unique<RefusalLimiter>(now);
  refusal_log_ = std::make_unique<BackgroundLog>(std::move(report));
}

std::string_view CertCommands::RefusalReason(const http::RequestInfo& request) const {
  return allowed_origins_.RefusalReason(
      {View(request.Origin), View(request.Host), View(request.SecFetchSite)});
}

void CertCommands::ReportWouldRefuse(const http::RequestInfo& request,
                                     std::string_view reason) const {
  std::string key(reason);
  if (request.Origin) key += " " + *request.Origin;
  switch (refusal_limiter_->Note(key)) {
    case RefusalLimiter::Verdict::kQuiet:
      return;
    case RefusalLimiter::Verdict::kTableFull:
      refusal_log_->Write(TableFullEntry(*refusal_limiter_));
      return;
    case RefusalLimiter::Verdict::kLog:
      refusal_log_->Write(WouldRefuseEntry(request, reason));
      return;
  }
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
