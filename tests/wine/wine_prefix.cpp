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

int StatusOf(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

bool Named(std::string_view entry, std::string_view name) {
  return entry.size() > name.size() && entry.substr(0, name.size()) == name &&
         entry[name.size()] == '=';
}

}  // namespace

// ---- Process ----

Process::Process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 std::string out_path, std::string err_path)
    : out_path_(std::move(out_path)), err_path_(std::move(err_path)) {
  // Everything the child needs is prepared before fork: after it, only async-signal-safe calls.
  std::vector<std::string> args = argv;
  std::vector<std::string> vars = env;
  std::vector<char*> arg_pointers = Pointers(args);
  std::vector<char*> env_pointers = Pointers(vars);
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(125);  // the test process is gone already
    int in = ::open("/dev/null", O_RDONLY);
    // O_APPEND: a service manager that inherits the file writes at its end, after our reads.
    int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 ||
        ::dup2(err, 2) < 0) {
      ::_exit(126);
    }
    ::close_range(3, ~0u, 0);  // no test socket may live on in a Wine process
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::execvpe(arg_pointers[0], arg_pointers.data(), env_pointers.data());
    ::_exit(127);
  }
  pid_ = pid;
}

Process::~Process() { Kill(); }

std::optional<int> Process::Wait(std::chrono::milliseconds bound) {
  if (!running()) return exit_code_;
  const Clock::time_point deadline = Clock::now() + bound;
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      pid_ = -1;
      exit_code_ = StatusOf(status);
      return exit_code_;
    }
    if (done < 0 && errno != EINTR) {
      throw std::runtime_error(std::string("waitpid: ") + std::strerror(errno));
    }
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

void Process::Kill() {
  if (!running()) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  exit_code_ = StatusOf(status);
  pid_ = -1;
}

std::string Process::Out() const { return testsupport::ReadFile(out_path_).value_or(""); }
std::string Process::Err() const { return testsupport::ReadFile(err_path_).value_or(""); }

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
  Process process(argv, Environment(debug), log + ".out", log + ".err");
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
  server_ = std::make_unique<Process>(std::vector<std::string>{"wineserver", "-p", "-f"},
                                      Environment("-all"), log + ".out", log + ".err");
  // The service manager that this wineboot starts keeps the file as its standard error.
  Process boot({"wineboot"}, Environment("-all,err+eventlog"), NextLog("wineboot") + ".out",
               event_log_path());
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
  return std::make_unique<Process>(argv, Environment(debug), log + ".out", log + ".err");
}

std::string WinePrefix::EventLog() const {
  return testsupport::ReadFile(event_log_path()).value_or("");
}

}  // namespace winetest
