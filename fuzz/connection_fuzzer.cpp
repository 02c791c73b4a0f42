// Fuzz target: a whole connection through the HTTP layer.
//
// Two HttpServers run in-process for the whole run, each on an ephemeral loopback port with two
// event loops, limits small enough for inputs to reach and the service's own commands
// (app::CertCommands), which keep the key in memory here, failing some loads and saves. In one,
// each loop accepts for itself; in the other, one loop accepts and hands connections over, as where
// a listening socket cannot be shared. Each input is sent over one TCP connection, then the client
// shuts down its sending side and reads until the server closes. The servers run the io_uring loop
// where the kernel allows it (there every loop accepts for itself, so the second server serves like
// the first); scripts/fuzz.sh runs this target once more with the reactor loop forced
// (QUORVAN_EVENT_LOOP=reactor), and once with a list of allowed origins (QUORVAN_ALLOWED_ORIGINS),
// which the handler then applies as the service does: a caller that is not allowed gets 403
// "FORBIDDEN" and no command.
//
// Input: one control byte, then the bytes to send. The control byte's low two bits give the
// number of writes less one; that many further bytes cut the rest at fractions (n/256) of what
// is left; bit 2 asks for a short pause after every write, so that the server reads the pieces
// separately; bit 3 picks the server that hands connections over. A seed "\x00GET /INSTALL
// HTTP/1.1\r\n\r\n" sends the request in one write.
//
// Checks, besides what the sanitizers catch:
//  - the server closes the connection within a bound (it must never wait for a limit here: the
//    client has said everything it will say);
//  - what comes back is nothing, or exactly one well-formed HTTP/1.1 answer: a status line of
//    200 or 500, or 403 exactly when the list refuses what the head says of the caller, header
//    lines from "Connection: close" to the "Server" line, a Content-Length that matches the body
//    (HEAD: no body), the cross-origin lines exactly when the method is one the handler answers;
//  - an answer comes only for a request whose head parses;
//  - the server keeps answering: every so often a plain request must get its answer.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/cert_commands.h"
#include "app/settings.h"
#include "common/ascii.h"
#include "fuzz_check.h"
#include "http/request_parser.h"
#include "memory_key_storage.h"
#include "net/server.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The longest the server may take to close a connection whose client has finished sending.
constexpr auto kCloseBound = 5s;
constexpr int kProbeEvery = 64;  // inputs between two checks that the server still answers

constexpr std::string_view kCrossOriginLines =
    "Access-Control-Allow-Origin:*\r\n"
    "Access-Control-Allow-Headers:*\r\n"
    "Access-Control-Allow-Method:*\r\n";

// The service's own commands with the administrator's list as the service reads it
// (QUORVAN_ALLOWED_ORIGINS), shared by both servers for the whole run. They keep the key in
// memory instead of the key file, so that no input touches the disk; every third load and every
// fifth save fail, as with a key file that cannot be read or written, so that the commands'
// failures are answered too.
app::CertCommands& Commands() {
  static testsupport::MemoryKeyStorage* const storage =
      new testsupport::MemoryKeyStorage({.failing_load_every = 3, .failing_save_every = 5});
  static app::CertCommands* const commands = [] {
    auto* made = new app::CertCommands(*storage, "connection_fuzzer");
    app::OriginPolicy allowed;
    common::Status read = app::ReadAllowedOrigins("connection_fuzzer", &allowed);
    FUZZ_CHECK(read.ok(), read.message());
    made->SetAllowedOrigins(std::move(allowed));
    return made;
  }();
  return *commands;
}

const app::OriginPolicy& AllowedOrigins() { return Commands().AllowedOrigins(); }

class Fixture {
 public:
  explicit Fixture(bool share_listening_sockets) {
    server_.share_listening_sockets = share_listening_sockets;
    server_.DefaultPort = 0;
    server_.Bindings = {"127.0.0.1"};
    server_.thread_count = 2;
    server_.limits.max_head_bytes = 512;
    server_.limits.max_body_bytes = 512;
    // Far beyond kCloseBound: a connection closed by a limit is a connection that hung.
    server_.limits.idle_timeout = 60s;
    server_.limits.request_timeout = 120s;
    server_.limits.max_connections = 4;
    server_.OnCommandGet = [](http::Context& context, const http::RequestInfo& request,
                              http::ResponseInfo& response) {
      Commands().Answer(context, request, response);
    };
    const common::Status started = server_.Start();
    FUZZ_CHECK(started.ok(), started.message());
    port_ = server_.LocalPorts().at(0);
  }

  uint16_t port() const { return port_; }

 private:
  net::HttpServer server_;
  uint16_t port_ = 0;
};

int MillisecondsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

struct Exchanged {
  bool connected = false;
  int connect_error = 0;
  bool closed = false;  // the server closed (end of stream or reset) within kCloseBound
  std::string answer;
};

// A client socket connected to the server, or -1 with errno set. The client half-closes first,
// so each connection leaves its port in TIME_WAIT for a minute; at a thousand connections a
// second, one source address runs short of ports. So every connection comes from another address
// of the loopback network 127.0.0.0/8, and a failed attempt is tried again for a second before
// it counts as the server's.
int Connect(uint16_t port) {
  static uint32_t next_source = 0;
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int error = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(10ms);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    FUZZ_CHECK(fd >= 0, "no socket for the client");
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + next_source++ % 60000);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) == 0 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0) {
      return fd;
    }
    error = errno;
    ::close(fd);
  }
  errno = error;
  return -1;
}

// Connects, sends every piece, shuts down the sending side and reads until the server closes.
Exchanged Exchange(uint16_t port, const std::vector<std::string_view>& pieces, bool pause) {
  Exchanged result;
  int fd = Connect(port);
  if (fd < 0) {
    result.connect_error = errno;
    return result;
  }
  result.connected = true;
  bool sending = true;  // until the server is gone
  for (std::string_view piece : pieces) {
    while (sending && !piece.empty()) {
      ssize_t n = ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
      if (n < 0) {
        sending = errno == EINTR;
        continue;
      }
      piece.remove_prefix(static_cast<size_t>(n));
    }
    if (pause) {
      timespec pause_time{0, 200'000};
      ::nanosleep(&pause_time, nullptr);
    }
  }
  ::shutdown(fd, SHUT_WR);

  const Clock::time_point deadline = Clock::now() + kCloseBound;
  char buffer[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, MillisecondsLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;  // the bound has passed
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      result.closed = true;  // end of stream, or a reset
      break;
    }
    result.answer.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return result;
}

std::string Printable(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes.substr(0, 2000)) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c >= 0x7f) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// What the client sent, as the server's parser sees it.
struct SentRequest {
  bool head_complete = false;  // a whole head that parses
  std::string method;          // in upper case
  bool allowed = true;         // by the list of allowed origins, judged by what the head says
};

SentRequest Understand(std::string_view sent) {
  SentRequest request;
  sent.remove_prefix(http::LeadingLineBreaks(sent));
  http::RequestHead head;
  request.head_complete =
      !sent.empty() && http::ParseRequestHead(sent, &head).status == http::HeadStatus::kComplete;
  if (request.head_complete) {
    request.method = common::AsciiUpperCase(head.method);
    request.allowed = AllowedOrigins().Allows({head.origin, head.host, head.sec_fetch_site});
  }
  return request;
}

void CheckAnswer(std::string_view answer, const SentRequest& request) {
  const std::string shown = Printable(answer);
  FUZZ_CHECK(request.head_complete, "answered a request whose head does not parse: " + shown);
  const size_t head_end = answer.find("\r\n\r\n");
  FUZZ_CHECK(head_end != std::string_view::npos, "answer without an empty line: " + shown);
  const std::string_view head = answer.substr(0, head_end + 2);
  const std::string_view body = answer.substr(head_end + 4);

  std::vector<std::string_view> lines;
  for (std::string_view rest = head; !rest.empty();) {
    size_t crlf = rest.find("\r\n");
    FUZZ_CHECK(crlf != std::string_view::npos, "header line without CRLF: " + shown);
    lines.push_back(rest.substr(0, crlf));
    rest.remove_prefix(crlf + 2);
  }
  FUZZ_CHECK(lines[0] == "HTTP/1.1 200 OK" || lines[0] == "HTTP/1.1 500 Internal Server Error" ||
                 lines[0] == "HTTP/1.1 403 Forbidden",
             "unexpected status line: " + shown);
  FUZZ_CHECK(lines.size() >= 3 && lines[1] == "Connection: close",
             "no \"Connection: close\" first: " + shown);
  FUZZ_CHECK(lines.back() == "Server: quorvanHTTP", "no \"Server\" line last: " + shown);
  std::optional<size_t> content_length;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    FUZZ_CHECK(!line.empty() && line.find_first_of("\r\n") == std::string_view::npos &&
                   line.find(':') != std::string_view::npos && line.front() != ' ',
               "malformed header line: " + shown);
    if (line.substr(0, 16) == "Content-Length: ") {
      FUZZ_CHECK(!content_length, "two Content-Length lines: " + shown);
      content_length = std::stoul(std::string(line.substr(16)));
    }
  }

  const bool handled =
      request.method == "GET" || request.method == "HEAD" || request.method == "POST";
  const bool has_cross_origin = head.find(kCrossOriginLines) != std::string_view::npos;
  FUZZ_CHECK(has_cross_origin == handled, "cross-origin lines for the wrong method: " + shown);
  if (!handled) FUZZ_CHECK(lines[0] == "HTTP/1.1 200 OK", "other method not 200: " + shown);
  const bool refused = lines[0] == "HTTP/1.1 403 Forbidden";
  FUZZ_CHECK(refused == (handled && !request.allowed),
             std::string(refused ? "refused" : "served") + " against the list: " + shown);
  if (refused && request.method != "HEAD") {
    FUZZ_CHECK(body == "FORBIDDEN", "a refusal with another body: " + shown);
  }
  if (request.method == "HEAD" || !content_length) {
    FUZZ_CHECK(body.empty(), "a body where none belongs: " + shown);
  } else {
    FUZZ_CHECK(body.size() == *content_length, "body does not match Content-Length: " + shown);
  }
}

void CheckStillAnswering(uint16_t port) {
  constexpr std::string_view kInstall = "GET /INSTALL HTTP/1.1\r\n\r\n";
  Exchanged probe;
  for (int attempt = 0; attempt < 50; ++attempt) {
    probe = Exchange(port, {kInstall}, false);
    if (probe.closed && probe.answer.size() > 9 &&
        probe.answer.substr(probe.answer.size() - 9) == "INSTALLED") {
      return;
    }
    std::this_thread::sleep_for(20ms);  // a connection just closed may still hold its place
  }
  FUZZ_CHECK(false, "the server stopped answering: " + Printable(probe.answer));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  // Both live for the whole run.
  static Fixture* const sharing = new Fixture(true);
  static Fixture* const handing_over = new Fixture(false);
  static int inputs = 0;
  if (size == 0) return 0;

  std::string_view input(reinterpret_cast<const char*>(bytes), size);
  const unsigned control = static_cast<unsigned char>(input[0]);
  input.remove_prefix(1);
  const size_t cuts = std::min<size_t>(control & 3u, input.size());
  const std::string_view fractions = input.substr(0, cuts);
  const std::string_view sent = input.substr(cuts);
  std::vector<std::string_view> pieces;
  std::string_view rest = sent;
  for (unsigned char fraction : fractions) {
    size_t n = rest.size() * fraction / 256;
    pieces.push_back(rest.substr(0, n));
    rest.remove_prefix(n);
  }
  pieces.push_back(rest);

  const Fixture* fixture = (control & 8u) != 0 ? handing_over : sharing;
  const Exchanged exchanged = Exchange(fixture->port(), pieces, (control & 4u) != 0);
  FUZZ_CHECK(exchanged.connected,
             std::string("cannot connect: ") + std::strerror(exchanged.connect_error));
  FUZZ_CHECK(exchanged.closed,
             "the server did not close the connection within the bound, sent: " + Printable(sent));
  if (!exchanged.answer.empty()) CheckAnswer(exchanged.answer, Understand(sent));
  if (++inputs % kProbeEvery == 0) {
    CheckStillAnswering(sharing->port());
    CheckStillAnswering(handing_over->port());
  }
  return 0;
}
