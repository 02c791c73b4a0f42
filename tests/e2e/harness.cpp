/*
 * Runs a copy of the service binary as a child process, talks to it over TCP and builds the exact
 * answers that tests can compare with. Start and Run both go through Launch, which sends the
 * child's output to two log files under `dir_`; Stdout and Stderr read those files back. Stop and
 * Kill end the child and then wait for its port to close, so that a following launch finds it
 * free. Extra environment entries must be added before the launch, because they are handed over at
 * that moment.
 */
#include "harness.h"

#include <sched.h>
#include <sys/mount.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace e2e {
namespace fs = std::filesystem;

// ---- ServiceProcess ----

ServiceProcess::ServiceProcess(const std::string& app_dir_name) {
  app_dir_ = dir_.path() + "/" + app_dir_name;
  fs::create_directories(app_dir_);
  binary_ = app_dir_ + "/quorvanCert";
  // Without an overwrite option this throws if the target already exists.
  fs::copy_file(QUORVAN_BINARY, binary_);
  // Replaces the mode outright, so the copy is executable whatever mode the source file had.
  fs::permissions(binary_, fs::perms(0755), fs::perm_options::replace);
}

ServiceProcess::~ServiceProcess() { Kill(); }

// Throws while a child is still running, but an ended child may be replaced, so one object can
// serve several launches in turn.
void ServiceProcess::Launch(const std::vector<std::string>& args) {
  if (running()) throw std::logic_error("ServiceProcess::Launch: already running");
  std::vector<std::string> argv{binary_};
  argv.insert(argv.end(), args.begin(), args.end());
  std::optional<std::vector<std::string>> env;
  // With nothing to add, `env` stays empty. Otherwise the list holds this process's own entries
  // first and the extra ones after them.
  if (!extra_env_.empty()) {
    env.emplace();
    for (char** entry = environ; *entry != nullptr; ++entry) env->emplace_back(*entry);
    env->insert(env->end(), extra_env_.begin(), extra_env_.end());
  }
  // Started from "/": the program must find its files without help.
  child_ = std::make_unique<testsupport::ChildProcess>(
      argv, dir_.path() + "/stdout.log", dir_.path() + "/stderr.log",
      testsupport::ChildProcess::Options{
          .env = std::move(env), .working_dir = "/", .max_open_files = max_open_files_});
}

// Takes effect at the next launch only; a child already running keeps the environment it was
// given.
void ServiceProcess::InjectFault(const std::string& fault) {
  AddEnvironment(std::string("LD_PRELOAD=") + QUORVAN_FAULT_SHIM);
  AddEnvironment("QUORVAN_FAULT=" + fault);
}

// Polls about every 20 ms and gives up early once the child has ended. On a timeout it returns
// false and leaves the child running, so the caller still has to stop it.
bool ServiceProcess::Start(std::chrono::milliseconds bound, const std::vector<std::string>& args) {
  Launch(args);
  const Clock::time_point deadline = Clock::now() + bound;
  while (Clock::now() < deadline) {
    if (WaitExit(0ms)) break;
    // The port might belong to someone else (another program on this machine that serves on
    // it): only our child's own word that it serves, with the port answering, counts.
    if (Stderr().find("Serving on TCP port ") != std::string::npos &&
        Client(Family::kIpv4, 200ms).connected() && !WaitExit(0ms)) {
      return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  std::cerr << "The program did not start serving (" << (running() ? "still running" : "ended")
            << "); its standard error:\n"
            << Stderr() << std::endl;
  return false;
}

// Returns the exit status, or nullopt if the program outlived `bound` and was killed. The old logs
// go first; the error code keeps a missing file from throwing.
std::optional<int> ServiceProcess::Run(const std::vector<std::string>& args,
                                       std::chrono::milliseconds bound) {
  std::error_code ignored;
  fs::remove(dir_.path() + "/stdout.log", ignored);
  fs::remove(dir_.path() + "/stderr.log", ignored);
  Launch(args);
  std::optional<int> status = WaitExit(bound);
  if (!status) Kill();
  return status;
}

std::optional<int> ServiceProcess::WaitExit(std::chrono::milliseconds bound) {
  return child_ ? child_->Wait(bound) : std::nullopt;
}

// A nullopt result means there was no child or it did not end within `bound` and had to be killed.
// The port is awaited even after a voluntary exit.
std::optional<int> ServiceProcess::Stop(int signal, std::chrono::milliseconds bound) {
  if (!child_) return std::nullopt;
  child_->Signal(signal);
  std::optional<int> status = child_->Wait(bound);
  if (!status) child_->Kill();
  AwaitPortRelease();
  return status;
}

// Does nothing without a running child, so TearDown and the destructor can both call it.
void ServiceProcess::Kill() {
  if (!running()) return;
  child_->Kill();
  AwaitPortRelease();
}

// A program killed while its io_uring ring waits for connections leaves the listening sockets to
// the kernel's own clean-up of the ring, which goes on for some milliseconds after the process
// has been reaped: the sockets still accept meanwhile. The next program would find the port
// taken, and Start would take the old listener for the new program's.
void ServiceProcess::AwaitPortRelease() {
  // The wait is bounded: after two seconds it returns without an error even if the port still
  // accepts.
  const Clock::time_point deadline = Clock::now() + 2s;
  auto released = [] {
    return PortIsClosed(Family::kIpv4) && (!Ipv6LoopbackAvailable() || PortIsClosed(Family::kIpv6));
  };
  while (!released() && Clock::now() < deadline) std::this_thread::sleep_for(2ms);
}

std::string ServiceProcess::Stdout() const {
  return ReadFile(dir_.path() + "/stdout.log").value_or("");
}

std::string ServiceProcess::Stderr() const {
  return ReadFile(dir_.path() + "/stderr.log").value_or("");
}

// ---- Free helpers ----

bool EnterPrivateMountNamespace() {
  // A new mount namespace can inherit shared propagation, so unshare alone would let later mounts
  // spread back to the host. The recursive private remount stops that. Both calls need privileges,
  // and false is returned if either fails.
  return ::unshare(CLONE_NEWNS) == 0 &&
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

bool ReactorForced() {
  const char* wanted = std::getenv("QUORVAN_EVENT_LOOP");
  return wanted != nullptr && std::string(wanted) == "reactor";
}

// A failed connection gives a default Received, not an error.
Received Exchange(std::string_view request, Family family, std::chrono::milliseconds bound) {
  Client client(family);
  if (!client.connected()) return {};
  client.Send(request, bound);  // a server that closes early is judged by what it answered
  return client.ReadToEnd(bound);
}

std::string Request(std::string_view method, std::string_view target) {
  std::string request(method);
  request.append(" ").append(target).append(" HTTP/1.1\r\nHost: localhost\r\n\r\n");
  Received received = Exchange(request);
  // A non-fatal check: the test is marked as failed, but the bytes received so far are still
  // returned.
  EXPECT_TRUE(received.closed) << method << " " << target << ": the connection was not closed";
  return received.bytes;
}

// Without a blank line the result stays at its defaults. For "A\r\nB: 1\r\n\r\nhi", `end` is 7,
// the body starts at 11 as "hi", the status line is "A" and the one header is "B: 1".
Response SplitResponse(std::string_view raw) {
  Response response;
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string_view::npos) return response;
  response.complete = true;
  response.body = raw.substr(end + 4);
  // Keeps the CRLF of the last header line, so each search below finds an end; without it the last
  // one would yield npos and break the arithmetic.
  std::string_view head = raw.substr(0, end + 2);
  size_t eol = head.find("\r\n");
  response.status_line = head.substr(0, eol);
  head.remove_prefix(eol + 2);
  while (!head.empty()) {
    eol = head.find("\r\n");
    response.headers.emplace_back(head.substr(0, eol));
    head.remove_prefix(eol + 2);
  }
  return response;
}

namespace {
// Inserted verbatim into the expected answers, with no space after the colons, unlike the other
// header lines.
constexpr std::string_view kCrossOriginLines =
    "Access-Control-Allow-Origin:*\r\n"
    "Access-Control-Allow-Headers:*\r\n"
    "Access-Control-Allow-Method:*\r\n";
}  // namespace

std::string CommandAnswer(std::string_view body, std::string_view status) {
  std::string answer = "HTTP/1.1 ";
  answer.append(status).append("\r\n");
  answer.append("Connection: close\r\nContent-Encoding: UTF-8\r\nContent-Type: text/html\r\n");
  // Counts bytes, not characters, so a non-ASCII body gets the length it has on the wire.
  answer.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  answer.append(kCrossOriginLines);
  answer.append("Server: quorvanHTTP\r\n\r\n");
  answer.append(body);
  return answer;
}

// Carries no Content-Length, so the closing of the connection marks the end of the answer.
std::string NonCommandAnswer() {
  std::string answer = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\n";
  answer.append(kCrossOriginLines);
  answer.append("Server: quorvanHTTP\r\n\r\n");
  return answer;
}

std::string OtherMethodAnswer() {
  return "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\n"
         "Server: quorvanHTTP\r\n\r\n";
}

// ---- ServiceTest ----

void ServiceTest::SetUp() {
  // A fatal failure here makes GoogleTest skip the test body, while TearDown still runs and ends a
  // child that never began serving.
  ASSERT_TRUE(service_.Start()) << "the service did not start; stderr:\n" << service_.Stderr();
}

void ServiceTest::TearDown() { service_.Kill(); }

}  // namespace e2e
