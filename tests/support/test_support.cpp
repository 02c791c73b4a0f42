#include "test_support.h"

#include <gtest/gtest.h>

#include "child_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace testsupport {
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

// A non-blocking socket connected to the loopback address of `family`, `port`, or -1 (with
// errno set) when the connection is refused or the bound passes.
int ConnectLoopback(uint16_t port, Family family, std::chrono::milliseconds bound) {
  sockaddr_storage address{};
  socklen_t length;
  if (family == Family::kIpv4) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof *v4;
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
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
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/quorvan-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) Fail("mkdtemp " + pattern);
  path_ = fs::canonical(pattern).string();
}

TempDir::~TempDir() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

// ---- Client ----

Client::Client(uint16_t port, Family family, std::chrono::milliseconds bound)
    : fd_(ConnectLoopback(port, family, bound)) {}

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

Received Client::ReadSome(size_t max, std::chrono::milliseconds bound) {
  Received received;
  if (fd_ < 0 || !PollUntil(fd_, POLLIN, Clock::now() + bound)) return received;
  received.bytes.resize(max);
  ssize_t n;
  do {
    n = ::recv(fd_, received.bytes.data(), max, 0);
  } while (n < 0 && errno == EINTR);
  received.bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
  received.closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  return received;
}

void Client::ShrinkReceiveBuffer(int bytes) {
  if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

// ---- Free helpers ----

bool PortIsClosed(uint16_t port, Family family) {
  int fd = ConnectLoopback(port, family, 1s);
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

std::vector<std::string> ListeningAddresses(uint16_t port) {
  std::vector<std::string> found;
  for (const bool v6 : {false, true}) {
    std::ifstream table(v6 ? "/proc/net/tcp6" : "/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the column titles
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      const size_t colon = local.find(':');
      if (state != "0A" || colon == std::string::npos) continue;  // 0A: listening
      if (std::stoi(local.substr(colon + 1), nullptr, 16) != static_cast<int>(port)) continue;
      // The address as 32-bit words in the machine's byte order, each eight hex digits.
      unsigned char bytes[16];
      const size_t words = v6 ? 4 : 1;
      for (size_t i = 0; i < words; ++i) {
        const auto word = static_cast<uint32_t>(std::stoul(local.substr(i * 8, 8), nullptr, 16));
        std::memcpy(bytes + i * 4, &word, 4);
      }
      char text[INET6_ADDRSTRLEN];
      ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes, text, sizeof text);
      found.emplace_back(text);
    }
  }
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

AddressCall CallAt(const std::string& address, uint16_t port, std::string_view request) {
  sockaddr_storage peer{};
  socklen_t peer_size = 0;
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&peer);
      ::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    peer_size = sizeof *v4;
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&peer);
    if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) != 1) {
      throw std::invalid_argument("CallAt: no IP address: " + address);
    }
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    peer_size = sizeof *v6;
  }
  AddressCall outcome;
  const int fd = ::socket(peer.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Local addresses answer a connection at once; the bounds are for a service that hangs.
  const timeval bound{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), peer_size) != 0) {
    outcome.refused = errno == ECONNREFUSED;
    outcome.error = errno;
  } else {
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[4096];
    for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
      outcome.answer.append(buffer, static_cast<size_t>(got));
    }
  }
  ::close(fd);
  return outcome;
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

std::optional<std::string> PythonReadsJson(const std::string& json, const std::string& expression) {
  TempDir dir;
  WriteFile(dir.path() + "/value.json", json);
  WriteFile(dir.path() + "/read.py",
            "import json, sys\n"
            "d = json.load(open(sys.argv[1], encoding='utf-8'))\n"
            "print((" +
                expression + "))\n");
  ChildProcess python({"python3", dir.path() + "/read.py", dir.path() + "/value.json"},
                      dir.path() + "/out", dir.path() + "/err");
  const std::optional<int> status = python.Wait(std::chrono::seconds(60));
  if (status == 127) return std::nullopt;
  EXPECT_EQ(status, 0) << python.Err() << "\nreading:\n" << json;
  std::string printed = python.Out();
  if (!printed.empty() && printed.back() == '\n') printed.pop_back();
  return printed;
}

}  // namespace testsupport
