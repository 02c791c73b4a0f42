#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace e2e {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

int MillisecondsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

// Polls `fd` for `events` until `deadline`; true when one of them (or an error) is reported.
bool PollUntil(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, MillisecondsLeft(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

int StatusOf(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

// A non-blocking socket connected to the loopback address of `family`, port 9999, or -1 (with
// errno set) when the connection is refused or the bound passes.
int ConnectLoopback(Family family, std::chrono::milliseconds bound) {
  sockaddr_storage address{};
  socklen_t length;
  if (family == Family::kIpv4) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(kPort);
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof *v4;
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(kPort);
    v6->sin6_addr = in6addr_loopback;
    length = sizeof *v6;
  }
  int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0) return fd;
  if (errno == EINPROGRESS && PollUntil(fd, POLLOUT, Clock::now() + bound)) {
    int error = 0;
    socklen_t size = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
    if (error == 0) return fd;
    errno = error;
  } else if (errno == EINPROGRESS) {
    errno = ETIMEDOUT;
  }
  int saved = errno;
  ::close(fd);
  errno = saved;
  return -1;
}

}  // namespace

// ---- TempDir ----

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/quorvan-e2e-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) Fail("mkdtemp " + pattern);
  path_ = fs::canonical(pattern).string();
}

TempDir::~TempDir() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

// ---- ServiceProcess ----

ServiceProcess::ServiceProcess() {
  app_dir_ = dir_.path() + "/app";
  fs::create_directory(app_dir_);
  binary_ = app_dir_ + "/quorvanCert";
  fs::copy_file(QUORVAN_BINARY, binary_);
  fs::permissions(binary_, fs::perms(0755), fs::perm_options::replace);
}

ServiceProcess::~ServiceProcess() { Kill(); }

void ServiceProcess::Launch() {
  if (running()) throw std::logic_error("ServiceProcess::Launch: already running");
  exit_status_.reset();
  // Everything the child needs is prepared before fork: after it, only async-signal-safe calls.
  const std::string out_path = dir_.path() + "/stdout.log";
  const std::string err_path = dir_.path() + "/stderr.log";
  char* const argv[] = {binary_.data(), nullptr};
  pid_t pid = ::fork();
  if (pid < 0) Fail("fork");
  if (pid == 0) {
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(126);
    int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    ::close_range(3, ~0u, 0);  // no test socket or file may live on in the service
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    if (::chdir("/") != 0) ::_exit(126);  // the program must find its files without help
    ::execv(argv[0], argv);
    ::_exit(127);
  }
  pid_ = pid;
}

bool ServiceProcess::Start(std::chrono::milliseconds bound) {
  Launch();
  const Clock::time_point deadline = Clock::now() + bound;
  while (Clock::now() < deadline) {
    if (WaitExit(0ms)) return false;
    int fd = ConnectLoopback(Family::kIpv4, 200ms);
    if (fd >= 0) {
      ::close(fd);
      // The port might belong to someone else: only a child still running counts.
      return !WaitExit(0ms).has_value();
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::optional<int> ServiceProcess::WaitExit(std::chrono::milliseconds bound) {
  if (!running()) return exit_status_;
  const Clock::time_point deadline = Clock::now() + bound;
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      pid_ = -1;
      exit_status_ = StatusOf(status);
      return exit_status_;
    }
    if (done < 0 && errno != EINTR) Fail("waitpid");
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

std::optional<int> ServiceProcess::Stop(int signal, std::chrono::milliseconds bound) {
  if (!running()) return exit_status_;
  ::kill(pid_, signal);
  std::optional<int> status = WaitExit(bound);
  if (!status) Kill();
  return status;
}

void ServiceProcess::Kill() {
  if (!running()) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  exit_status_ = StatusOf(status);
  pid_ = -1;
}

std::string ServiceProcess::Stdout() const {
  return ReadFile(dir_.path() + "/stdout.log").value_or("");
}

std::string ServiceProcess::Stderr() const {
  return ReadFile(dir_.path() + "/stderr.log").value_or("");
}

// ---- Client ----

Client::Client(Family family, std::chrono::milliseconds bound)
    : fd_(ConnectLoopback(family, bound)) {}

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

bool Client::Send(std::string_view bytes, std::chrono::milliseconds bound) {
  if (fd_ < 0) return false;
  const Clock::time_point deadline = Clock::now() + bound;
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!PollUntil(fd_, POLLOUT, deadline)) return false;
    } else if (n < 0 && errno != EINTR) {
      return false;
    }
  }
  return true;
}

void Client::ShutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

bool Client::WaitReadable(std::chrono::milliseconds bound) {
  return fd_ >= 0 && PollUntil(fd_, POLLIN, Clock::now() + bound);
}

Received Client::ReadToEnd(std::chrono::milliseconds bound) {
  Received received;
  if (fd_ < 0) return received;
  const Clock::time_point deadline = Clock::now() + bound;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n > 0) {
      received.bytes.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      received.closed = true;  // end of stream, or reset
      return received;
    } else if (n < 0 && errno != EINTR && !PollUntil(fd_, POLLIN, deadline)) {
      return received;
    }
  }
}

// ---- Free helpers ----

bool PortIsClosed(Family family) {
  int fd = ConnectLoopback(family, 1s);
  if (fd >= 0) {
    ::close(fd);
    return false;
  }
  return errno == ECONNREFUSED;
}

bool Ipv6LoopbackAvailable() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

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
  EXPECT_TRUE(received.closed) << method << " " << target << ": the connection was not closed";
  return received.bytes;
}

Response SplitResponse(std::string_view raw) {
  Response response;
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string_view::npos) return response;
  response.complete = true;
  response.body = raw.substr(end + 4);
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
constexpr std::string_view kCrossOriginLines =
    "Access-Control-Allow-Origin:*\r\n"
    "Access-Control-Allow-Headers:*\r\n"
    "Access-Control-Allow-Method:*\r\n";
}  // namespace

std::string CommandAnswer(std::string_view body, std::string_view status) {
  std::string answer = "HTTP/1.1 ";
  answer.append(status).append("\r\n");
  answer.append("Connection: close\r\nContent-Encoding: UTF-8\r\nContent-Type: text/html\r\n");
  answer.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  answer.append(kCrossOriginLines);
  answer.append("Server: quorvanHTTP\r\n\r\n");
  answer.append(body);
  return answer;
}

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

bool IsWellFormedKey(std::string_view key) {
  if (key.size() != 22 || key[21] != 'C') return false;
  if (!std::all_of(key.begin(), key.begin() + 21, [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  auto field = [&](size_t at, size_t width) {
    return std::stoi(std::string(key.substr(at, width)));
  };
  int month = field(4, 2), day = field(6, 2), hour = field(8, 2), minute = field(10, 2),
      second = field(12, 2);
  return month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour < 24 && minute < 60 &&
         second < 61;
}

std::optional<std::string> ReadFile(const std::string& path) {
  std::error_code error;
  if (!fs::is_regular_file(path, error)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void WriteFile(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// ---- ServiceTest ----

void ServiceTest::SetUp() {
  ASSERT_TRUE(service_.Start()) << "the service did not start; stderr:\n" << service_.Stderr();
}

void ServiceTest::TearDown() { service_.Kill(); }

}  // namespace e2e
