#pragma once

// The application: the three commands of the service's HTTP endpoint and the lines every answer
// carries. One handler for the service, its tests and every fuzzer alike; only where the key
// is kept differs (KeyStorage).
//
//   "/INSTALL"     "INSTALLED": the service is there.
//   "/GETCERTKEY"  the key file's bytes as they are, or "NOFOUND" when there is none.
//   "/SETCERTKEY"  a new key, made, stored, and then answered.
// Every answer carries the three cross-origin lines. A caller that the list of allowed origins
// refuses gets 403 "FORBIDDEN", and no command runs; where the list only reports, that caller is
// served as without a list, and the refusal it would have met is logged (rate-limited). A key file
// that cannot be read, or a key that could not be stored, is answered with status 500 and the
// reason as body. Any other path gets the empty answer of status 200.

#include <memory>
#include <string>
#include <utility>

#include "app/background_log.h"
#include "app/origin_policy.h"
#include "app/refusal_limiter.h"
#include "common/status.h"
#include "http/handler.h"
#include "keystore/certkey.h"

namespace app {

// Where the commands read and store the key. Both calls answer later, on a thread of the
// storage's own, so that no event loop waits for a disk; `done` must not throw, and `starting`
// (called just before a save's replace begins) may withdraw the save (see
// keystore::SaveCertKeyAsync).
class KeyStorage {
 public:
  virtual ~KeyStorage() = default;
  virtual void Load(keystore::LoadDone done) = 0;
  virtual void Save(const std::string& key, keystore::SaveDone done,
                    keystore::SaveStarting starting) = 0;
};

// The service's: the key file at one path, which the service makes once (the program's own,
// keystore::CertKeyFilePath()) and hands over, through the key store's reader and writer.
//
// Reads. The key store reads a key file in one way, on either of two threads: LoadCertKey on the
// caller's, LoadCertKeyAsync on the key store's reader thread. A load here is always the latter:
// it is asked for on an event loop, which must not wait for a disk. Either read, begun after a
// save was answered as stored, returns that save's key or the key of a save asked for after it:
// the writer answers a save only once its rename has replaced the file, which a rename does at
// once for every reader, and where the platform's does not, reads wait for it (see
// keystore/certkey.h). So a "/GETCERTKEY" asked after a "/SETCERTKEY" was answered gets that key
// or a newer one.
class KeyFileStorage final : public KeyStorage {
 public:
  explicit KeyFileStorage(std::string path) : path_(std::move(path)) {}

  const std::string& path() const { return path_; }

  void Load(keystore::LoadDone done) override;
  void Save(const std::string& key, keystore::SaveDone done,
            keystore::SaveStarting starting) override;

 private:
  const std::string path_;
};

class CertCommands {
 public:
  // What only an administrator needs to know (a key in place but not made durable) goes to the
  // system log under `log_source`.
  CertCommands(KeyStorage& storage, std::string log_source);

  // How a list of allowed origins is applied: its refusals carried out, or only reported.
  enum class OriginMode { kEnforce, kReportOnly };

  // The callers served; none given serves every caller. REQUIRES: set before the server that
  // calls Answer starts (Answer only reads it, from every loop at once).
  // In report-only mode each request the list would refuse is served, and an information entry
  // "Would refuse ..." goes to `report` (by default the system log under the log source), from a
  // thread of its own, at most once per origin and reason in each of `limiter`'s windows.
  void SetAllowedOrigins(OriginPolicy policy, OriginMode mode = OriginMode::kEnforce,
                         BackgroundLog::Sink report = {},
                         RefusalLimiter::Now now = &RefusalLimiter::Clock::now);
  const OriginPolicy& AllowedOrigins() const { return allowed_origins_; }
  OriginMode AllowedOriginsMode() const { return origin_mode_; }

  // The command handler (http::CommandHandler). Thread-safe.
  void Answer(http::Context& context, const http::RequestInfo& request,
              http::ResponseInfo& response) const;

 private:
  // Why the list refuses the request; empty when it is served or no list is in force.
  std::string_view RefusalReason(const http::RequestInfo& request) const;
  void ReportWouldRefuse(const http::RequestInfo& request, std::string_view reason) const;
  void LoadKey(http::DeferredAnswer answer, http::ResponseInfo&& response) const;
  void SaveNewKey(http::DeferredAnswer answer, http::ResponseInfo&& response) const;

  KeyStorage& storage_;
  std::string log_source_;
  OriginPolicy allowed_origins_;
  OriginMode origin_mode_ = OriginMode::kEnforce;
  // Report-only mode with a list only. Pointers, so that Answer (const) may use them.
  std::unique_ptr<RefusalLimiter> refusal_limiter_;
  std::unique_ptr<BackgroundLog> refusal_log_;
};

}  // namespace app
