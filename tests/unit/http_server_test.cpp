#include "net/server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "http/exchange.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Family;

// A client of the server under test, on IPv4 loopback.
class TcpClient : public testsupport::Client {
 public:
  explicit TcpClient(uint16_t port) : testsupport::Client(port, Family::kIpv4) {}

  std::string ReadUntilClosed(std::chrono::milliseconds bound, bool* closed = nullptr) {
    testsupport::Received received = ReadToEnd(bound);
    if (closed != nullptr) *closed = received.closed;
    return received.bytes;
  }
};

// The ceiling on a wait for what should come at once (an answer, a close): each wait ends as soon
// as it comes, so the ceiling only has to leave room for a loaded or sanitized machine. A test
// that tells "at once" from "at a limit" sets that limit well above it (kFarLimit).
constexpr auto kWait = 30s;
constexpr auto kFarLimit = std::chrono::milliseconds(kWait * 3);

// Waits until `condition` holds, or until the ceiling passes; returns whether it holds.
template <typename Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds ceiling = kWait) {
  const auto deadline = std::chrono::steady_clock::now() + ceiling;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Threads of this process, but io_uring's workers ("iou-wrk-..."), which the kernel starts for
// a ring and ends on its own once the ring is gone, a little after the server has stopped. The
// first thread a process starts can make a runtime start helpers of its own (ThreadSanitizer
// does), so one thread is started and joined before counting.
size_t ThreadCount() {
  std::thread([] {}).join();
  size_t count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name = testsupport::ReadFile(task.path().string() + "/comm").value_or("");
    if (name.rfind("iou-", 0) != 0) ++count;
  }
  return count;
}

// A server on an ephemeral loopback port with small size limits, and time limits far enough
// above any pause of a client on a loaded machine; the tests of the time limits set their own.
// Every test runs twice: with an acceptor per event loop, and with one acceptor handing connections
// to all loops (as on platforms that cannot share a listening socket).
class HttpServerTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    server_.share_listening_sockets = GetParam();
    server_.thread_count = 2;
    server_.DefaultPort = 0;
    server_.Bindings = {"127.0.0.1"};
    server_.limits.max_head_bytes = 1024;
    server_.limits.max_body_bytes = 4096;
    server_.limits.idle_timeout = 5s;
    server_.limits.request_timeout = 15s;
    server_.limits.max_connections = 8;
    // Silent connections must reach the server at once for the limits to be timed from the
    // connect; the deferral itself is timed by the end-to-end test of stalled connections.
    server_.limits.accept_deferral = std::chrono::seconds(0);
    server_.OnCommandGet = [this](http::Context&, const http::RequestInfo& request,
                                  http::ResponseInfo& response) {
      {
        std::lock_guard<std::mutex> lock(seen_mutex_);  // the handler runs on every loop thread
        seen_command_ = request.Command;
        seen_document_ = request.Document;
      }
      response.CustomHeaders.Add("X-Seen:1");
      if (request.Document == "/throw") throw std::runtime_error("it broke");
      if (request.Document == "/big") response.Content = std::string(8 << 20, 'b');
      if (request.Document == "/huge") response.Content = std::string(64 << 20, 'h');
      if (request.Document == "/ok") response.Content = "fine";
    };
  }
  void TearDown() override { server_.Stop(); }

  uint16_t Start() {
    const common::Status started = server_.Start();
    EXPECT_TRUE(started.ok()) << started.message();
    return server_.LocalPorts().at(0);
  }

  // Sends `request` and returns all the server sends back before closing.
  std::string Exchange(uint16_t port, std::string_view request) {
    TcpClient client(port);
    EXPECT_TRUE(client.connected());
    client.Send(request);
    bool closed = false;
    std::string answer = client.ReadUntilClosed(kWait, &closed);
    EXPECT_TRUE(closed) << "server did not close after: " << request;
    return answer;
  }

  // True when the server closes the connection without sending anything.
  static bool ClosedWithoutAnswer(TcpClient& client, std::chrono::milliseconds within = kWait) {
    bool closed = false;
    std::string answer = client.ReadUntilClosed(within, &closed);
    return closed && answer.empty();
  }

  // What the handler saw last. Read under the lock: the answer's bytes that follow the handler
  // may have been sent by the kernel (io_uring), which a race detector cannot see ordering.
  std::string SeenCommand() {
    std::lock_guard<std::mutex> lock(seen_mutex_);
    return seen_command_;
  }
  std::string SeenDocument() {
    std::lock_guard<std::mutex> lock(seen_mutex_);
    return seen_document_;
  }
  void ForgetSeen() {
    std::lock_guard<std::mutex> lock(seen_mutex_);
    seen_command_.clear();
    seen_document_.clear();
  }

  net::HttpServer server_;
  std::mutex seen_mutex_;
  std::string seen_command_;
  std::string seen_document_;
};

const std::string kOkAnswer =
    "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\nContent-Length: 4\r\n"
    "X-Seen:1\r\nServer: quorvanHTTP\r\n\r\nfine";

TEST_P(HttpServerTest, HandlerSeesUpperCaseCommandAndDecodedDocument) {
  uint16_t port = Start();
  EXPECT_EQ(Exchange(port, "post /%6Fk?q=1 HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc"), kOkAnswer);
  EXPECT_EQ(SeenCommand(), "POST");
  EXPECT_EQ(SeenDocument(), "/ok");
  // Leading empty lines are skipped, bare line feeds accepted.
  EXPECT_EQ(Exchange(port, "\r\n\nGET /ok\n\n"), kOkAnswer);
}

TEST_P(HttpServerTest, OtherMethodsGetTheBareAnswerWithoutTheHandler) {
  uint16_t port = Start();
  for (const char* method : {"OPTIONS", "PUT", "DELETE", "TRACE", "BREW"}) {
    ForgetSeen();
    EXPECT_EQ(Exchange(port, std::string(method) + " /ok HTTP/1.1\r\n\r\n"),
              "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\n"
              "Server: quorvanHTTP\r\n\r\n");
    EXPECT_EQ(SeenCommand(), "") << method;
  }
}

TEST_P(HttpServerTest, HandlerExceptionBecomesStatus500WithItsMessage) {
  uint16_t port = Start();
  EXPECT_EQ(Exchange(port, "GET /throw HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\nContent-Type: text/html\r\n"
            "Content-Length: 8\r\nX-Seen:1\r\nServer: quorvanHTTP\r\n\r\nit broke");
}

TEST_P(HttpServerTest, HeadAnswerHasTheLengthButNoBody) {
  uint16_t port = Start();
  EXPECT_EQ(Exchange(port, "HEAD /ok HTTP/1.1\r\n\r\n"), kOkAnswer.substr(0, kOkAnswer.size() - 4));
}

TEST_P(HttpServerTest, HeadAndBodyLimitsCloseWithoutAnswer) {
  uint16_t port = Start();
  const std::string fits = "GET /ok HTTP/1.1\r\nX: " + std::string(1024 - 25, 'a') + "\r\n\r\n";
  ASSERT_EQ(fits.size(), 1024u);
  EXPECT_EQ(Exchange(port, fits), kOkAnswer);
  EXPECT_EQ(Exchange(port, "GET /ok HTTP/1.1\r\nX: " + std::string(1025 - 25, 'a') + "\r\n\r\n"),
            "");
  EXPECT_EQ(Exchange(port, "GET /ok HTTP/1.1\r\nX: " + std::string(5000, 'a')), "");  // no end
  EXPECT_EQ(Exchange(port, "POST /ok HTTP/1.1\r\nContent-Length: 4097\r\n\r\n"), "");
  EXPECT_EQ(
      Exchange(port, "POST /ok HTTP/1.1\r\nContent-Length: 4096\r\n\r\n" + std::string(4096, 'x')),
      kOkAnswer);

  TcpClient streaming(port);  // POST without a length, body past the limit
  streaming.Send("POST /ok HTTP/1.1\r\n\r\n" + std::string(5000, 'x'));
  EXPECT_TRUE(ClosedWithoutAnswer(streaming));
}

// The half-close reaches the exchange (which answers only then: see exchange_test.cpp).
TEST_P(HttpServerTest, PostWithoutLengthIsAnsweredAfterTheHalfClose) {
  uint16_t port = Start();
  TcpClient client(port);
  client.Send("POST /ok HTTP/1.1\r\n\r\nsome body");
  client.Send(" and more");
  client.ShutdownWrite();
  EXPECT_EQ(client.ReadUntilClosed(kWait), kOkAnswer);
}

// What a client reading a long answer saw: its bytes; how long it itself went without reading
// (between one read's return and the next read), which only this process decides; and how long
// a read waited for the server's next bytes.
struct SteadyRead {
  std::string bytes;
  bool closed = false;
  std::chrono::steady_clock::duration took{};
  std::chrono::steady_clock::duration longest_own_gap{};
  std::chrono::steady_clock::duration longest_wait{};
  std::chrono::steady_clock::duration first_byte_after{};
};

// Reads at most `piece` bytes every 10 ms until the server closes, or until it has sent nothing
// for `silence` (a ceiling: a server that answers is never near it). Room for `expected` bytes is
// made first: a buffer that grew on the way would copy all it holds each time it doubled, a pause
// of this process that grows with the answer (the copy of 32 MiB took over a second under a
// sanitizer on a loaded machine, past the idle limit).
SteadyRead ReadSteadily(TcpClient& reader, size_t piece, size_t expected,
                        std::chrono::milliseconds silence) {
  using Clock = std::chrono::steady_clock;
  SteadyRead read;
  read.bytes.reserve(expected);
  const auto start = Clock::now();
  auto last_return = start;
  for (;;) {
    std::this_thread::sleep_for(10ms);
    read.longest_own_gap = std::max(read.longest_own_gap, Clock::now() - last_return);
    const auto asked = Clock::now();
    testsupport::Received got = reader.ReadSome(piece, silence);
    last_return = Clock::now();
    read.longest_wait = std::max(read.longest_wait, last_return - asked);
    if (read.bytes.empty() && !got.bytes.empty()) read.first_byte_after = last_return - start;
    read.bytes += got.bytes;
    if (got.closed || got.bytes.empty()) {
      read.closed = got.closed;
      break;
    }
  }
  read.took = Clock::now() - start;
  return read;
}

std::string Describe(const SteadyRead& read) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  return std::to_string(read.bytes.size()) + " bytes, " + (read.closed ? "closed" : "silent") +
         " after " + std::to_string(duration_cast<milliseconds>(read.took).count()) +
         " ms, first byte after " +
         std::to_string(duration_cast<milliseconds>(read.first_byte_after).count()) +
         " ms, the client's longest pause between reads " +
         std::to_string(duration_cast<milliseconds>(read.longest_own_gap).count()) +
         " ms, its longest wait for more " +
         std::to_string(duration_cast<milliseconds>(read.longest_wait).count()) + " ms";
}

// A client that reads a long answer steadily gets all of it, however long that takes past the
// idle limit: a byte the system takes for sending counts as progress as a byte received does.
// (The system takes more only once it has sent a good part of its buffer, some megabytes: the
// answer is long and the idle limit a second, so that there are many such turns within it even
// on a slow, sanitized run.) Nor does the total limit cut it off: that bounds receiving the
// request. A client that stops reading is still dropped at the idle limit (see below), so an
// answer cut short after this process itself paused for half the idle limit (a loaded machine,
// a sanitizer's pause) proves nothing about the server: that attempt is made again. A pause of
// the server's does not end the reading either: only the server's close, or a silence far past
// any limit, does.
TEST_P(HttpServerTest, SteadyReaderGetsAWholeAnswerThatOutlastsTheIdleAndTotalLimits) {
  server_.limits.idle_timeout = 1s;
  server_.limits.request_timeout = 2s;
  uint16_t port = Start();
  const std::string head =
      "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\n"
      "Content-Length: 67108864\r\nX-Seen:1\r\nServer: quorvanHTTP\r\n\r\n";
  for (int attempt = 1;; ++attempt) {
    TcpClient reader(port);
    reader.Send("GET /huge HTTP/1.1\r\n\r\n");
    const size_t expected = head.size() + (64u << 20);
    const SteadyRead read = ReadSteadily(reader, 256 * 1024, expected, 30s);  // at most 25 MB/s
    const bool whole = read.bytes.size() == expected;
    const bool steady = read.longest_own_gap < server_.limits.idle_timeout / 2;
    std::printf("[ figures  ] attempt %d: %s\n", attempt, Describe(read).c_str());
    if (!whole && !steady && attempt < 5) continue;
    EXPECT_TRUE(whole || steady) << "this process paused too long in every attempt";
    EXPECT_GT(read.took, server_.limits.request_timeout) << "the answer did not outlast the limits";
    EXPECT_TRUE(read.closed) << Describe(read);
    EXPECT_EQ(read.bytes.size(), expected) << Describe(read);
    EXPECT_EQ(read.bytes.substr(0, head.size()), head);
    return;
  }
}

// Each limit is timed against the other set far away, so that a late close on a loaded machine
// still tells which limit closed it: never before the limit, and long before the other.
TEST_P(HttpServerTest, IdleConnectionIsClosedAtTheIdleLimit) {
  server_.limits.idle_timeout = 300ms;
  server_.limits.request_timeout = kFarLimit;
  uint16_t port = Start();
  const auto start = std::chrono::steady_clock::now();
  TcpClient idle(port);
  EXPECT_TRUE(ClosedWithoutAnswer(idle));
  EXPECT_GE(std::chrono::steady_clock::now() - start, server_.limits.idle_timeout);
}

// The held connections wait for answers that are given only at the end, so that every place is
// known to be taken once each of their requests has reached the handler.
TEST_P(HttpServerTest, ConnectionsBeyondTheCapAreClosedAtOnceAndTheCapIsReleased) {
  server_.limits.idle_timeout = kFarLimit;
  server_.limits.request_timeout = kFarLimit;
  std::mutex mutex;
  std::vector<http::DeferredAnswer> waiting;
  server_.OnCommandGet = [&, answer = server_.OnCommandGet](http::Context& context,
                                                            const http::RequestInfo& request,
                                                            http::ResponseInfo& response) {
    if (request.Document != "/hold") return answer(context, request, response);
    std::lock_guard<std::mutex> lock(mutex);
    waiting.push_back(context.Defer());
  };
  auto waiting_count = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return waiting.size();
  };
  uint16_t port = Start();
  std::vector<std::unique_ptr<TcpClient>> held;
  for (int i = 0; i < 8; ++i) {
    held.push_back(std::make_unique<TcpClient>(port));
    held.back()->Send("GET /hold HTTP/1.1\r\n\r\n");
  }
  ASSERT_TRUE(WaitUntil([&] { return waiting_count() == 8; }));
  TcpClient refused(port);
  EXPECT_TRUE(ClosedWithoutAnswer(refused));

  {
    std::lock_guard<std::mutex> lock(mutex);
    waiting.clear();  // answered as never answered, and closed
  }
  held.clear();
  EXPECT_TRUE(WaitUntil([&] { return Exchange(port, "GET /ok HTTP/1.1\r\n\r\n") == kOkAnswer; }));
}

TEST_P(HttpServerTest, ClientThatStopsReadingIsDroppedAndOthersAreServed) {
  server_.limits.idle_timeout = 300ms;
  server_.limits.request_timeout = 900ms;
  uint16_t port = Start();
  TcpClient stalled(port);
  stalled.Send("GET /big HTTP/1.1\r\n\r\n");  // 8 MiB that is never read
  EXPECT_EQ(Exchange(port, "GET /ok HTTP/1.1\r\n\r\n"), kOkAnswer);
  std::this_thread::sleep_for(1200ms);  // past both limits
  bool closed = false;
  std::string got = stalled.ReadUntilClosed(kWait, &closed);
  EXPECT_TRUE(closed);
  EXPECT_LT(got.size(), 8u << 20);
}

// "Expect: 100-continue": a client that waits for leave to send its body gets "100 Continue" at
// once, then the answer; one that sent its body already, or speaks HTTP/1.0, gets no interim
// answer.
TEST_P(HttpServerTest, ExpectContinueIsAnsweredBeforeTheBody) {
  uint16_t port = Start();
  const std::string continue_line = "HTTP/1.1 100 Continue\r\n\r\n";
  for (const char* head : {"POST /ok HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n",
                           "POST /ok HTTP/1.1\r\nEXPECT: 100-Continue\r\n"
                           "Transfer-Encoding: chunked\r\n\r\n"}) {
    TcpClient client(port);
    client.Send(head);
    testsupport::Received interim = client.ReadSome(continue_line.size(), kWait);
    EXPECT_EQ(interim.bytes, continue_line) << head;
    client.Send(std::string_view(head).find("chunked") != std::string_view::npos
                    ? "3\r\nabc\r\n0\r\n\r\n"
                    : "abc");
    EXPECT_EQ(client.ReadUntilClosed(kWait), kOkAnswer) << head;
  }
  EXPECT_EQ(Exchange(port,
                     "POST /ok HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n"
                     "\r\nabc"),
            kOkAnswer);
  EXPECT_EQ(Exchange(port,
                     "POST /ok HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 3\r\n"
                     "\r\nabc"),
            kOkAnswer);
  EXPECT_EQ(Exchange(port, "GET /ok HTTP/1.1\r\nExpect: 100-continue\r\n\r\n"), kOkAnswer);
}

// More input arriving after the answer is read and dropped (the loop shuts its sending side
// and lingers); the answer still arrives whole.
TEST_P(HttpServerTest, InputAfterTheAnswerIsDroppedAndTheAnswerArrivesWhole) {
  uint16_t port = Start();
  TcpClient late(port);
  late.Send("POST /ok HTTP/1.1\r\nContent-Length: 1\r\n\r\n");
  std::this_thread::sleep_for(50ms);
  late.Send("x" + std::string(100000, 'y'));
  EXPECT_EQ(late.ReadUntilClosed(kWait), kOkAnswer);
}

// A loop may keep a closed connection's state for the next one: whatever an exchange left
// behind (a partial head or body, a body read to the half-close, an interim answer, input after
// the answer, a long answer sent, a limit struck), the next connection on the loop is served as
// if it were the first. One loop, so that the next connection meets what the last one left.
TEST_P(HttpServerTest, EachConnectionStartsAfreshWhateverTheLastOneLeftBehind) {
  server_.thread_count = 1;
  uint16_t port = Start();
  const std::string big_head =
      "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\n"
      "Content-Length: 8388608\r\nX-Seen:1\r\nServer: quorvanHTTP\r\n\r\n";
  struct Case {
    std::string request;
    bool half_close;  // after the request
    std::string answer;
  };
  const Case cases[] = {
      {"GET /throw HTTP/1.1\r\nX: a", true, ""},
      {"POST /throw HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", true, ""},
      {"POST /throw HTTP/1.1\r\nContent-Length: 100\r\n\r\nabc", true, ""},
      {"POST /ok HTTP/1.1\r\n\r\nsome body", true, kOkAnswer},
      {"POST /throw HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n", true,
       std::string(http::Exchange::kContinueAnswer)},
      {"GET /ok HTTP/1.1\r\n\r\nGET /throw HTTP/1.1\r\n\r\n", false, kOkAnswer},
      {"GET /big HTTP/1.1\r\n\r\n", false, big_head + std::string(8 << 20, 'b')},
      {"HEAD /big HTTP/1.1\r\n\r\n", false, big_head},
      {"", false, ""},  // silent until the idle limit
  };
  for (const Case& c : cases) {
    {
      TcpClient client(port);
      client.Send(c.request);
      if (c.half_close) client.ShutdownWrite();
      bool closed = false;
      const std::string answer = client.ReadUntilClosed(kWait, &closed);
      EXPECT_TRUE(closed) << c.request;
      EXPECT_EQ(answer.size(), c.answer.size()) << c.request;
      EXPECT_TRUE(answer == c.answer) << c.request;
    }
    ForgetSeen();
    TcpClient next(port);  // no half-close: a body left expected would keep it waiting
    next.Send("GET /ok HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(next.ReadUntilClosed(kWait), kOkAnswer) << "after: " << c.request;
    EXPECT_EQ(SeenCommand(), "GET") << "after: " << c.request;
    EXPECT_EQ(SeenDocument(), "/ok") << "after: " << c.request;
  }
}

// Promptly: long before the connections' limits, which are set far away.
TEST_P(HttpServerTest, StopClosesEveryConnectionPromptly) {
  server_.limits.idle_timeout = kFarLimit;
  server_.limits.request_timeout = kFarLimit;
  server_.limits.max_connections = 1000;
  const size_t threads_before = ThreadCount();
  uint16_t port = Start();
  std::vector<std::unique_ptr<TcpClient>> open;
  for (int i = 0; i < 200; ++i) {
    open.push_back(std::make_unique<TcpClient>(port));
    if (i % 2 == 0) open.back()->Send("GET /ok HTTP/1.1\r\nHost:");  // half-sent heads
  }
  std::vector<std::unique_ptr<TcpClient>> unread;  // answers being written when the stop comes
  for (int i = 0; i < 4; ++i) {
    unread.push_back(std::make_unique<TcpClient>(port));
    unread.back()->Send("GET /big HTTP/1.1\r\n\r\n");
  }
  std::this_thread::sleep_for(100ms);
  auto start = std::chrono::steady_clock::now();
  server_.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, kWait);
  EXPECT_FALSE(server_.Active());
  // A thread that has been joined may still be listed for a moment while the kernel reaps it; a
  // thread left running stays.
  EXPECT_TRUE(WaitUntil([&] { return ThreadCount() == threads_before; }))
      << "a thread of the server is left: " << ThreadCount() << " threads, " << threads_before
      << " before";
  for (auto& client : open) EXPECT_TRUE(ClosedWithoutAnswer(*client));
  for (auto& client : unread) {
    bool closed = false;
    EXPECT_LT(client->ReadUntilClosed(kWait, &closed).size(), size_t{8} << 20);
    EXPECT_TRUE(closed);
  }
  EXPECT_TRUE(testsupport::PortIsClosed(port, Family::kIpv4));

  // The same instance starts again.
  server_.DefaultPort = port;
  EXPECT_EQ(Exchange(Start(), "GET /ok HTTP/1.1\r\n\r\n"), kOkAnswer);
}

TEST_P(HttpServerTest, StartFailsWithPortAndReasonWhenThePortIsTaken) {
  uint16_t port = Start();
  net::HttpServer second;
  second.DefaultPort = port;
  second.Bindings = {"127.0.0.1"};
  second.OnCommandGet = server_.OnCommandGet;
  const common::Status started = second.Start();
  EXPECT_FALSE(started.ok()) << "second server started on a taken port";
  EXPECT_EQ(started.message(), "Cannot listen on TCP port " + std::to_string(port) +
                                   " at 127.0.0.1: Address already in use");
  EXPECT_FALSE(second.Active());
  EXPECT_EQ(Exchange(port, "GET /ok HTTP/1.1\r\n\r\n"), kOkAnswer);
}

TEST_P(HttpServerTest, ManyClientsAtOnceAreAllAnswered) {
  server_.limits.max_connections = 1000;
  uint16_t port = Start();
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        TcpClient client(port);
        client.Send("GET /ok HTTP/1.1\r\n\r\n");
        if (client.ReadUntilClosed(kWait) == kOkAnswer) ++good;
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(good, 800);
}

// Stop while clients keep sending and handlers are running: it waits for the running handlers,
// runs none afterwards, and every client gets either the whole answer or none.
TEST_P(HttpServerTest, StopWhileRequestsAreInFlight) {
  server_.limits.max_connections = 1000;
  std::atomic<int> in_handler{0};
  std::atomic<bool> stopped{false};
  std::atomic<int> handled_after_stop{0};
  server_.OnCommandGet = [&](http::Context&, const http::RequestInfo&,
                             http::ResponseInfo& response) {
    ++in_handler;
    if (stopped) ++handled_after_stop;
    std::this_thread::sleep_for(2ms);  // a handler caught by the stop
    response.CustomHeaders.Add("X-Seen:1");
    response.Content = "fine";
    --in_handler;
  };
  uint16_t port = Start();

  std::atomic<bool> done{false};
  std::atomic<int> answered{0};
  std::mutex bad_mutex;
  std::vector<std::string> bad;
  std::vector<std::thread> clients;
  for (int t = 0; t < 6; ++t) {
    clients.emplace_back([&] {
      while (!done) {
        TcpClient client(port);
        if (!client.connected()) {  // refused once the server has stopped listening
          std::this_thread::sleep_for(1ms);
          continue;
        }
        client.Send("GET /ok HTTP/1.1\r\n\r\n");
        bool closed = false;
        std::string answer = client.ReadUntilClosed(kWait, &closed);
        if (answer == kOkAnswer) {
          ++answered;
        } else if (!closed || !answer.empty()) {
          std::lock_guard<std::mutex> lock(bad_mutex);
          bad.push_back(closed ? answer : "(not closed) " + answer);
        }
      }
    });
  }
  WaitUntil([&] { return answered >= 50; });
  server_.Stop();
  stopped = true;
  EXPECT_EQ(in_handler, 0) << "Stop returned while a handler was still running";
  std::this_thread::sleep_for(100ms);
  done = true;
  for (auto& c : clients) c.join();

  EXPECT_GT(answered, 0);
  EXPECT_EQ(handled_after_stop, 0);
  EXPECT_TRUE(bad.empty()) << bad.size() << " partial answers, the first: " << bad.front();
}

// A handler that answers later: its loop serves other requests meanwhile, the answer goes out
// when it is given (from another thread), one never given is answered with status 500, and
// stopping the server waits for an answer whose work is committed and closes the others
// unanswered (their work is told not to begin).
TEST_P(HttpServerTest, DeferredAnswersLeaveTheLoopFreeAndAreSentWhenGiven) {
  server_.thread_count = 1;             // so that the waiting request and the others share a loop
  server_.limits.idle_timeout = 300ms;  // short: the waits below outlast them, which is the
  server_.limits.request_timeout = 900ms;  // server's (the exchange's table times them exactly)
  std::mutex waiting_mutex;
  std::vector<http::DeferredAnswer> waiting;
  server_.OnCommandGet = [&](http::Context& context, const http::RequestInfo& request,
                             http::ResponseInfo& response) {
    response.CustomHeaders.Add("X-Seen:1");
    response.Content = "fine";
    if (request.Document == "/ok") return;
    http::DeferredAnswer answer = context.Defer();
    if (request.Document == "/committed") {
      EXPECT_TRUE(answer.Commit());
    }
    if (request.Document == "/later" || request.Document == "/committed") {
      std::lock_guard<std::mutex> lock(waiting_mutex);
      waiting.push_back(std::move(answer));
    }  // "/dropped": destroyed unsent
  };
  auto send_waiting = [&] {
    std::lock_guard<std::mutex> lock(waiting_mutex);
    for (http::DeferredAnswer& answer : waiting) {
      http::ResponseInfo response;
      response.CustomHeaders.Add("X-Seen:1");
      response.Content = "fine";
      std::thread([&answer, &response] { answer.Send(std::move(response)); }).join();
    }
    waiting.clear();
  };
  auto waiting_count = [&] {
    std::lock_guard<std::mutex> lock(waiting_mutex);
    return waiting.size();
  };
  uint16_t port = Start();

  TcpClient later(port);
  later.Send("GET /later HTTP/1.1\r\n\r\n");
  WaitUntil([&] { return waiting_count() > 0; });
  ASSERT_EQ(waiting_count(), 1u);
  EXPECT_EQ(Exchange(port, "GET /ok HTTP/1.1\r\n\r\n"), kOkAnswer) << "the loop was held up";
  send_waiting();
  EXPECT_EQ(later.ReadUntilClosed(kWait), kOkAnswer);

  EXPECT_EQ(Exchange(port, "GET /dropped HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\nContent-Type: "
            "text/html\r\nContent-Length: 30\r\nServer: quorvanHTTP\r\n\r\n"
            "The command was never answered");

  TcpClient given_up(port);
  given_up.Send("GET /later HTTP/1.1\r\n\r\n");
  WaitUntil([&] { return waiting_count() > 0; });
  TcpClient at_stop(port);
  at_stop.Send("GET /committed HTTP/1.1\r\n\r\n");
  WaitUntil([&] { return waiting_count() >= 2; });
  ASSERT_EQ(waiting_count(), 2u);
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    server_.Stop();
    stopped = true;
  });
  EXPECT_EQ(given_up.ReadUntilClosed(kWait), "") << "closed at once, unanswered";
  {
    std::lock_guard<std::mutex> lock(waiting_mutex);
    EXPECT_FALSE(waiting[0].Commit()) << "the given-up request's work must not begin";
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(stopped) << "Stop did not wait for the committed answer";
  send_waiting();
  EXPECT_EQ(at_stop.ReadUntilClosed(kWait), kOkAnswer);
  stopper.join();
}

// Where the kernel offers io_uring, the server uses it, unless the reactor loop is forced.
TEST(EventLoopKind, IoUringWhereTheKernelAllowsItUnlessTheReactorIsForced) {
  net::HttpServer server;
  server.DefaultPort = 0;
  server.Bindings = {"127.0.0.1"};
  server.OnCommandGet = [](http::Context&, const http::RequestInfo&, http::ResponseInfo&) {};
  ASSERT_TRUE(server.Start().ok());
  const char* forced = std::getenv("QUORVAN_EVENT_LOOP");
  if (forced != nullptr && std::string(forced) == "reactor") {
    EXPECT_EQ(server.LoopKind(), "reactor");
    return;
  }
  std::ifstream disabled("/proc/sys/kernel/io_uring_disabled");
  int disabled_level = 0;
  disabled >> disabled_level;
  if (disabled_level != 0) GTEST_SKIP() << "the kernel disables io_uring (io_uring_disabled)";
  // Refused at its first step, the ring itself: a kernel without io_uring, or a sandbox that
  // filters it out. A refusal further on is this program's to answer for.
  if (server.LoopFallback().find("(io_uring_setup: ") != std::string::npos) {
    GTEST_SKIP() << "the kernel offers no io_uring here: " << server.LoopFallback();
  }
  EXPECT_EQ(server.LoopKind(), "io_uring") << server.LoopFallback();
  EXPECT_EQ(server.LoopFallback(), "");
}

INSTANTIATE_TEST_SUITE_P(Acceptors, HttpServerTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return param.param ? "AcceptorPerLoop" : "HandedOver";
                         });

}  // namespace
