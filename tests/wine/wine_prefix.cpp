#include "wine_prefix.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <utility>

#include "test_support.h"

extern char** environ;

namespace winetest {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

bool Named(std::string_view entry, std::string_view name) {
  return entry.size() > name.size() && entry.substr(0, name.size()) == name &&
         entry[name.size()] == '=';
}

}  // namespace

// ---- WinePrefix ----

WinePrefix::WinePrefix(std::string dir) : dir_(std::move(dir)), prefix_(dir_ + "/prefix") {
  fs::create_directories(dir_ + "/logs");
}

WinePrefix::~WinePrefix() { Shutdown(); }

std::vector<std::string> WinePrefix::Environment(std::string_view debug) const {
  static constexpr std::string_view kOwn[] = {"DISPLAY",   "WAYLAND_DISPLAY",  "WINEPREFIX",
                                              "WINEDEBUG", "WINEDLLOVERRIDES", "WINEARCH",
                                              "WINESERVER"};
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    bool own = false;
    for (std::string_view name : kOwn) own = own || Named(*entry, name);
    if (!own) env.emplace_back(*entry);
  }
  env.push_back("WINEPREFIX=" + prefix_);
  env.push_back("WINEARCH=win64");
  env.push_back("WINEDLLOVERRIDES=mscoree,mshtml=");
  env.push_back("WINEDEBUG=" + std::string(debug));
  return env;
}

std::string WinePrefix::NextLog(std::string_view name) {
  return dir_ + "/logs/" + std::to_string(++runs_) + "-" + std::string(name);
}

Result WinePrefix::Run(const std::vector<std::string>& argv, std::string_view debug,
                       std::chrono::milliseconds bound, std::string_view name) {
  const std::string log = NextLog(name);
  Process process(
      argv, log + ".out", log + ".err",
      {.env = Environment(debug), .working_dir = std::nullopt, .max_open_files = std::nullopt});
  Result result;
  result.exit_code = process.Wait(bound);
  process.Kill();
  result.out = process.Out();
  result.err = process.Err();
  return result;
}

std::string WinePrefix::Boot() {
  auto failed = [](std::string_view step, const Result& result) {
    std::string what(step);
    what += result.exit_code ? " exited with " + std::to_string(*result.exit_code)
                             : std::string(" did not end within its bound");
    return what + "; stderr:\n" + result.err;
  };
  started_ = true;  // from here on, a wineserver may run that Shutdown() has to end
  Result init = Run({"wineboot", "-i"}, "-all", 120s, "wineboot-init");
  if (init.exit_code != 0) return failed("wineboot -i", init);
  Result settle = Run({"wineserver", "-w"}, "-all", 60s, "wineserver-wait");
  if (settle.exit_code != 0) return failed("wineserver -w", settle);

  const std::string log = NextLog("wineserver-persistent");
  server_ = std::make_unique<Process>(
      std::vector<std::string>{"wineserver", "-p", "-f"}, log + ".out", log + ".err",
      Process::Options{
          .env = Environment("-all"), .working_dir = std::nullopt, .max_open_files = std::nullopt});
  // The service manager that this wineboot starts keeps the file as its standard error.
  Process boot({"wineboot"}, NextLog("wineboot") + ".out", event_log_path(),
               {.env = Environment(kEventLogDebug),
                .working_dir = std::nullopt,
                .max_open_files = std::nullopt});
  Result again;
  again.exit_code = boot.Wait(60s);
  boot.Kill();
  again.err = boot.Err();
  if (again.exit_code != 0) return failed("wineboot", again);
  if (server_->Wait(0ms)) return "the persistent wineserver ended:\n" + server_->Err();
  return "";
}

void WinePrefix::Shutdown() {
  if (!started_) return;
  started_ = false;
  Run({"wineserver", "-k"}, "-all", 30s, "wineserver-kill");
  if (server_ && !server_->Wait(10s)) server_->Kill();
  server_.reset();
}

Result WinePrefix::Wine(const std::vector<std::string>& args, std::string_view debug,
                        std::chrono::milliseconds bound) {
  std::vector<std::string> argv{"wine"};
  argv.insert(argv.end(), args.begin(), args.end());
  return Run(argv, debug, bound, "wine");
}

std::unique_ptr<Process> WinePrefix::LaunchWine(const std::vector<std::string>& args,
                                                std::string_view debug) {
  std::vector<std::string> argv{"wine"};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::string log = NextLog("wine-background");
  return std::make_unique<Process>(
      argv, log + ".out", log + ".err",
      Process::Options{
          .env = Environment(debug), .working_dir = std::nullopt, .max_open_files = std::nullopt});
}

std::string WinePrefix::EventLog() const {
  return testsupport::ReadFile(event_log_path()).value_or("");
}

}  // namespace winetest
