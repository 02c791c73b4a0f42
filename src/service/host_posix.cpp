#include <asio.hpp>
#include <cstdio>
#include <exception>
#include <string>

#include "service/service.h"

namespace service {
namespace {

void ReportFailure(const std::string& event, const std::string& message) {
  std::fprintf(stderr, "Service failed on %s: %s\n", event.c_str(), message.c_str());
}

// Raises an event; a failure is reported and turns into false.
template <typename Event>
bool Raise(const Event& event, TService& service, const char* name) {
  bool done = true;
  try {
    if (event) event(&service, done);
  } catch (const std::exception& failure) {
    ReportFailure(name, failure.what());
    return false;
  }
  return done;
}

}  // namespace

int RunServiceApplication(TService& service, int /*argc*/, char** /*argv*/) {
  // Installed before the start, so that an early SIGTERM still ends the run in order.
  asio::io_context signals_context(1);
  asio::signal_set signals(signals_context, SIGINT, SIGTERM);
  signals.async_wait([](const std::error_code&, int) {});

  if (!Raise(service.OnStart, service, "start")) return 1;
  signals_context.run();  // returns once SIGINT or SIGTERM has arrived
  return Raise(service.OnStop, service, "stop") ? 0 : 1;
}

}  // namespace service
