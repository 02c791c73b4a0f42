#pragma once

// What every test suite needs around the system under test: a private temporary directory,
// whole-file helpers, the form of a key, and a raw loopback TCP client with a bound on every
// wait, so that a broken server fails a test instead of hanging it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A directory made with mkdtemp and removed, with everything in it, on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

enum class Family { kIpv4, kIpv6 };

// What a client received before the connection ended or the time bound passed.
struct Received {
  std::string bytes;
  bool closed = false;  // the server closed (EOF or reset) within the bound
};

// A raw TCP client connection to the loopback address of one family.
class Client {
 public:
  // Connects (bounded); check connected().
  Client(uint16_t port, Family family, std::chrono::milliseconds bound = 2s);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Sends everything (bounded); false when the peer is gone or the bound passes.
  bool Send(std::string_view bytes, std::chrono::milliseconds bound = 5s);
  void ShutdownWrite();
  // True when there is something to read (data or end) within `bound`.
  bool WaitReadable(std::chrono::milliseconds bound);
  // Reads until the server closes or `bound` passes.
  Received ReadToEnd(std::chrono::milliseconds bound = 5s);
  // Waits (bounded) for something to read, then reads once, at most `max` bytes.
  Received ReadSome(size_t max, std::chrono::milliseconds bound);
  // Keeps the system from taking more than about `bytes` of the answer in ahead of the reads.
  void ShrinkReceiveBuffer(int bytes);

 private:
  int fd_ = -1;
};

// True when nothing listens on `port` of this family's loopback (the connection is refused).
bool PortIsClosed(uint16_t port, Family family);
// True when the system can reach ::1 at all.
bool Ipv6LoopbackAvailable();

// The local addresses of the sockets that listen on TCP `port`, from /proc/net/tcp and tcp6
// (what `ss -ltn` reads), as inet_ntop writes them, sorted, each once: io_uring loops listen
// each on a socket of its own, so one address may have several. Linux only; a Windows program
// under Wine listens with sockets of Linux.
std::vector<std::string> ListeningAddresses(uint16_t port);

// What a connection to `address` (an IPv4 or IPv6 literal) on `port` met: refused, or the whole
// answer to `request`. Bounded: a connection to a local address is answered at once.
struct AddressCall {
  bool refused = false;
  std::string answer;
  int error = 0;  // errno of a connection neither made nor refused
};
AddressCall CallAt(const std::string& address, uint16_t port, std::string_view request);

// True for "YYYYMMDDhhnnss" + 7 digits + "C".
bool IsWellFormedKey(std::string_view key);

std::optional<std::string> ReadFile(const std::string& path);
void WriteFile(const std::string& path, std::string_view content);
std::vector<std::string> ListDir(const std::string& dir);  // names, sorted

// Reads `json` with Python's own JSON reader (python3, as Debian installs it) and returns what
// the Python expression `expression`, of the object read as `d`, prints ("d['a'], d['b']"
// prints a tuple). nullopt where python3 cannot be run; a test failure where it cannot read the
// text or the expression fails, with Python's message.
std::optional<std::string> PythonReadsJson(const std::string& json, const std::string& expression);

}  // namespace testsupport
