#pragma once

// A private Wine prefix for the Windows build's end-to-end tests: bounded child processes, the
// prefix's boot with one persistent wineserver, and a record of the service manager's standard
// error, where the services' event-log entries land (see kEventLogDebug).

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.h"

namespace winetest {

using Process = testsupport::ChildProcess;

using namespace std::chrono_literals;

// The debug channels that show what a program passes to the event log: the entry's text
// ("err:eventlog:ReportEventW L"<text>""), and before it the arguments of the ANSI call, the
// event ID among them ("fixme:advapi:ReportEventA (<handle>,<type>,<category>,<ID>,...").
inline constexpr const char* kEventLogDebug = "-all,err+eventlog,fixme+advapi";

// How a bounded child ended and what it wrote.
struct Result {
  std::optional<int> exit_code;  // nullopt: still running at its bound, then killed
  std::string out;
  std::string err;
};

// A Wine prefix in `dir` (which the caller owns and removes). Every Wine command runs with
// WINEPREFIX, WINEDLLOVERRIDES="mscoree,mshtml=" (no Mono or Gecko installers), the given
// WINEDEBUG and without DISPLAY.
class WinePrefix {
 public:
  explicit WinePrefix(std::string dir);
  ~WinePrefix();  // Shutdown()
  WinePrefix(const WinePrefix&) = delete;
  WinePrefix& operator=(const WinePrefix&) = delete;

  // wineboot -i, wineserver -w, a persistent "wineserver -p -f", then wineboot once more with
  // its standard error in event_log_path(). Empty on success, else what failed.
  std::string Boot();
  // wineserver -k and the end of the persistent wineserver (killed when it lingers). Idempotent.
  void Shutdown();

  // Runs `wine ARGS...` and waits for it, at most `bound`.
  Result Wine(const std::vector<std::string>& args, std::string_view debug = "-all",
              std::chrono::milliseconds bound = 30s);
  // Starts `wine ARGS...` without waiting.
  std::unique_ptr<Process> LaunchWine(const std::vector<std::string>& args,
                                      std::string_view debug = "-all");

  const std::string& prefix() const { return prefix_; }
  std::string drive_c() const { return prefix_ + "/drive_c"; }
  std::string event_log_path() const { return dir_ + "/eventlog.txt"; }
  std::string EventLog() const;  // what the service manager's standard error holds so far

 private:
  std::vector<std::string> Environment(std::string_view debug) const;
  std::string NextLog(std::string_view name);
  Result Run(const std::vector<std::string>& argv, std::string_view debug,
             std::chrono::milliseconds bound, std::string_view name);

  std::string dir_;
  std::string prefix_;
  int runs_ = 0;
  std::unique_ptr<Process> server_;  // the persistent wineserver
  bool started_ = false;
};

}  // namespace winetest
