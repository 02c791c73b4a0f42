// Test harness for running the real quorvanCert program: a private copy of the binary in a
// temporary directory, a child process started and stopped with bounds, and a raw TCP client.
// Every blocking step has a time bound, so a broken service fails a test instead of hanging it.

#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "test_support.h"

namespace e2e {

using namespace std::chrono_literals;
using testsupport::Clock;
using testsupport::Family;
using testsupport::Ipv6LoopbackAvailable;
using testsupport::IsWellFormedKey;
using testsupport::ListDir;
using testsupport::ReadFile;
using testsupport::Received;
using testsupport::TempDir;
using testsupport::WriteFile;

inline constexpr int kPort = 9999;
inline constexpr const char* kKeyFileName = "mirtasolvend.tbl";
inline constexpr const char* kTempFileName = "mirtasolvend.tbl.tmp";

// One copy of the program in its own directory ("<temp>/app/quorvanCert"); its output goes to
// "<temp>/stdout.log" and "<temp>/stderr.log", outside the program's directory, so the program's
// directory holds only what the program itself puts there.
class ServiceProcess {
 public:
  // The program's directory is "<temp>/<app_dir_name>" (made with every missing parent).
  explicit ServiceProcess(const std::string& app_dir_name = "app");
  ~ServiceProcess();  // kills a child that is still running, as Kill does
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // Starts the program (fork and exec, working directory "/") with `args` without waiting for it.
  void Launch(const std::vector<std::string>& args = {});
  // Launch, then wait (bounded) until 127.0.0.1:9999 accepts. False when the child exits first
  // or the bound passes; the child is then left as it is (see WaitExit).
  bool Start(std::chrono::milliseconds bound = 30s, const std::vector<std::string>& args = {});
  // Launch with `args` and wait for the exit; nullopt (child killed) past `bound`. Stdout() and
  // Stderr() then hold this run's output alone.
  std::optional<int> Run(const std::vector<std::string>& args,
                         std::chrono::milliseconds bound = 30s);

  // Exit statuses below are the exit code, or 128 + the signal number for a child that a signal
  // ended, as a shell reports them.

  // Sends `signal` and waits for the exit; nullopt when the child has not exited within `bound`
  // (it is then killed).
  std::optional<int> Stop(int signal, std::chrono::milliseconds bound = 20s);

  // Waits for the child to exit on its own; nullopt when it is still running after `bound`.
  std::optional<int> WaitExit(std::chrono::milliseconds bound);

  // SIGKILL and reap. Does nothing when no child is running.
  void Kill();
  // Stop and Kill return once the port no longer accepts (bounded), so that the next program
  // started finds it free.

  // Launches from now on start the program with this limit on open files (soft and hard), so
  // that it cannot raise it.
  void LimitOpenFiles(unsigned long limit) { max_open_files_ = limit; }
  // Launches from now on add `entry` ("NAME=value") to the test's own environment.
  void AddEnvironment(std::string entry) { extra_env_.push_back(std::move(entry)); }
  // Launches from now on load the test's fault library (tests/e2e/fault_shim.cpp) with `fault`.
  void InjectFault(const std::string& fault);

  bool running() const { return child_ && child_->running(); }
  pid_t pid() const { return child_ ? child_->pid() : -1; }
  const std::string& app_dir() const { return app_dir_; }  // the program's directory
  std::string key_path() const { return app_dir_ + "/" + kKeyFileName; }
  std::string temp_key_path() const { return app_dir_ + "/" + kTempFileName; }
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  void AwaitPortRelease();

  TempDir dir_;
  std::string app_dir_;  // the real path, as the program sees its own directory
  std::string binary_;
  std::optional<unsigned long> max_open_files_;
  std::vector<std::string> extra_env_;
  std::unique_ptr<testsupport::ChildProcess> child_;  // the last one started
};

// Puts the test process into a mount namespace of its own, where nothing is shared with the
// rest of the system, so that tests may mount over any directory. False when that is not
// possible (it needs root). REQUIRES: no other thread is running.
bool EnterPrivateMountNamespace();

// Whether these tests run with the reactor loop forced (QUORVAN_EVENT_LOOP=reactor), which the
// program started by them inherits.
bool ReactorForced();

// A client of the service's port.
class Client : public testsupport::Client {
 public:
  explicit Client(Family family = Family::kIpv4, std::chrono::milliseconds bound = 2s)
      : testsupport::Client(kPort, family, bound) {}
};

inline bool PortIsClosed(Family family = Family::kIpv4) {
  return testsupport::PortIsClosed(kPort, family);
}

// Connects, sends `request`, and reads the whole answer; an empty answer with closed == false
// when the connection could not be made.
Received Exchange(std::string_view request, Family family = Family::kIpv4,
                  std::chrono::milliseconds bound = 5s);
// Exchange of "<method> <target> HTTP/1.1\r\nHost: localhost\r\n\r\n", the answer's bytes; a
// test failure is added when the server does not close the connection after them.
std::string Request(std::string_view method, std::string_view target);

// A response cut into its parts. `complete` is false when no empty line ends the head.
struct Response {
  bool complete = false;
  std::string status_line;           // without its CRLF
  std::vector<std::string> headers;  // each line without its CRLF, in order
  std::string body;
};
Response SplitResponse(std::string_view raw);

// The exact bytes the service answers for a command with this status and body.
std::string CommandAnswer(std::string_view body, std::string_view status = "200 OK");
// The exact bytes of a handled request that is not a command.
std::string NonCommandAnswer();
// The exact bytes of a request whose method the service does not handle.
std::string OtherMethodAnswer();

// A running service in a fresh directory for each test; killed and removed in TearDown, also
// when the test fails.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  ServiceProcess service_;
};

}  // namespace e2e
