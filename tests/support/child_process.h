#pragma once

// A bounded child process for tests that run real programs.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// A child process (execvp, its own process group, standard input from /dev/null, output
// appended to two files, no descriptor of the test inherited). It dies with the test process
// (PR_SET_PDEATHSIG), so a crashed test leaves nothing running. The destructor kills the group
// of a child that is still running.
class ChildProcess {
 public:
  struct Options {
    std::optional<std::vector<std::string>> env;  // nullopt: the test's own environment
    std::optional<std::string> working_dir;       // nullopt: the test's own
    std::optional<unsigned long> max_open_files;  // both limits on open files; nullopt: inherited
  };
  ChildProcess(const std::vector<std::string>& argv, std::string out_path, std::string err_path,
               const Options& options);
  ChildProcess(const std::vector<std::string>& argv, std::string out_path, std::string err_path)
      : ChildProcess(argv, std::move(out_path), std::move(err_path), Options()) {}
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Sends `signal` to the child alone. Nothing when it has already ended.
  void Signal(int signal);
  // The exit code (128 + signal for a signal) once the child has ended; nullopt while it still
  // runs after `bound`.
  std::optional<int> Wait(std::chrono::milliseconds bound);
  // SIGKILL to the child's process group, then reap. Nothing when it has already ended.
  void Kill();
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }  // -1 once the child has been reaped
  std::string Out() const;
  std::string Err() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
  std::string out_path_;
  std::string err_path_;
};

}  // namespace testsupport
