#include "http/exchange.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "http/answer_channel.h"

// The exchange alone, with no socket and no loop: bytes in, what it asks the loop to do, and the
// bytes it renders. Its clock is set by hand, never slept. What only the loops decide (reading
// and sending on a socket, the sweep that acts on Expired, lingering's shutdown, the stop) is
// tested over TCP in http_server_test.cpp.

namespace {

using namespace std::chrono_literals;
using Clock = http::Exchange::Clock;
using Next = http::Exchange::Next;

// The time the exchanges of these tests read.
Clock::time_point fake_now;
Clock::time_point FakeNow() { return fake_now; }

const std::string kOkAnswer =
    "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\nContent-Length: 4\r\n"
    "X-Seen:1\r\nServer: quorvanHTTP\r\n\r\nfine";
const std::string kBareAnswer =
    "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\n"
    "Server: quorvanHTTP\r\n\r\n";
const std::string kContinue(http::Exchange::kContinueAnswer);

// What a loop does with one exchange, written down: the exchange's asks in words, the bytes
// it would send, and what the handler saw.
struct Transcript {
  std::string asked;  // "receive", "continue", "respond", "defer", "close", separated by blanks
  std::string out;
  std::string command;
  std::string document;
};

class ExchangeTest : public ::testing::Test {
 protected:
  ExchangeTest() {
    fake_now = Clock::time_point() + 24h;
    rules_.now = &FakeNow;
    rules_.limits.max_head_bytes = 1024;
    rules_.limits.max_body_bytes = 4096;
    rules_.limits.idle_timeout = 5s;
    rules_.limits.request_timeout = 15s;
    rules_.handler = [this](http::Context& context, const http::RequestInfo& request,
                            http::ResponseInfo& response) {
      seen_command_ = request.Command;
      seen_document_ = request.Document;
      response.CustomHeaders.Add("X-Seen:1");
      if (request.Document == "/throw") throw std::runtime_error("it broke");
      if (request.Document == "/ok") response.Content = "fine";
      if (request.Document == "/big") response.Content = std::string(1 << 20, 'b');
      if (request.Document == "/slow") {  // takes three idle limits to make
        fake_now += rules_.limits.idle_timeout * 3;
        response.Content = "fine";
      }
      if (request.Document == "/defer") deferred_.emplace(context.Defer());
    };
    exchange_.Restart();  // on the clock above
  }

  // Does what the exchange asks, as a loop does: an interim answer is "sent" whole, a response
  // rendered; the first ask that is neither to receive nor to continue ends the transcript.
  // Returns false once the exchange no longer reads.
  bool Follow(Next next, Transcript* t) {
    switch (next) {
      case Next::kReceive:
        t->asked += "receive ";
        return true;
      case Next::kContinue:
        t->asked += "continue ";
        t->out += kContinue;
        exchange_.OnSent(kContinue.size());
        return true;
      case Next::kRespond:
        t->asked += "respond ";
        Respond(t);
        return false;
      case Next::kClose:
        t->asked += "close ";
        exchange_.Close();
        return false;
    }
    return false;
  }

  void Respond(Transcript* t) {
    std::shared_ptr<const std::string> body;
    const auto deferrer = [this] {
      return channel_ =
                 std::make_shared<http::AnswerChannel>([this](http::ResponseInfo&& response) {
                   delivered_.emplace(std::move(response));
                 });
    };
    if (!exchange_.Respond(deferrer, &t->out, &body)) {
      t->asked += "defer ";
      return;
    }
    if (body) t->out += *body;
  }

  // Feeds `pieces` as received one after another, then the half-close if asked.
  Transcript Drive(const std::vector<std::string>& pieces, bool half_close = false) {
    Transcript t;
    bool reading = true;
    for (size_t i = 0; i < pieces.size() && reading; ++i) {
      reading = Follow(exchange_.OnReceived(pieces[i]), &t);
    }
    if (reading && half_close) Follow(exchange_.OnPeerClosed(), &t);
    if (!t.asked.empty()) t.asked.pop_back();
    t.command = seen_command_;
    t.document = seen_document_;
    return t;
  }

  // Renders the answer the deferred handler has sent, as the loop does when it arrives.
  std::string RenderDelivered() {
    EXPECT_TRUE(delivered_.has_value());
    std::string out;
    std::shared_ptr<const std::string> body;
    if (delivered_) exchange_.Render(*delivered_, &out, &body);
    return out + (body ? *body : "");
  }

  http::ExchangeRules rules_;
  http::Exchange exchange_{rules_};
  std::string seen_command_;
  std::string seen_document_;
  // In this order, so that an answer left unsent, which answers status 500 as it goes, is
  // delivered to where it is still kept.
  std::optional<http::ResponseInfo> delivered_;
  std::shared_ptr<http::AnswerChannel> channel_;
  std::optional<http::DeferredAnswer> deferred_;
};

struct RequestCase {
  const char* name;
  std::vector<std::string> pieces;  // received one after another
  bool half_close;                  // after the last piece
  std::string asked;
  std::string out;
  std::string document = "";  // what the handler saw ("" when it was not asked)
};

std::string Chunked(const std::string& rest) {
  return "POST /ok HTTP/1.1\r\nTransfer-Encoding: chunked\r\n" + rest;
}
std::string HeadOfSize(size_t size) {  // a GET of /ok whose head is `size` bytes
  return "GET /ok HTTP/1.1\r\nX: " + std::string(size - 25, 'a') + "\r\n\r\n";
}

TEST_F(ExchangeTest, BytesInAndWhatTheExchangeAsksAndSends) {
  const std::string long_line = "GET /" + std::string(1024 - 7, 'a');  // 1024 with its CRLF
  const RequestCase cases[] = {
      {"get", {"GET /ok HTTP/1.1\r\n\r\n"}, false, "respond", kOkAnswer, "/ok"},
      {"upper-case command, decoded document",
       {"post /%6Fk?q=1 HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc"},
       false,
       "respond",
       kOkAnswer,
       "/ok"},
      {"leading empty lines, bare line feeds",
       {"\r\n\nGET /ok\n\n"},
       false,
       "respond",
       kOkAnswer,
       "/ok"},
      {"other method: bare answer, no handler",
       {"BREW /ok HTTP/1.1\r\n\r\n"},
       false,
       "respond",
       kBareAnswer},
      {"handler throws",
       {"GET /throw HTTP/1.1\r\n\r\n"},
       false,
       "respond",
       "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\nContent-Type: text/html\r\n"
       "Content-Length: 8\r\nX-Seen:1\r\nServer: quorvanHTTP\r\n\r\nit broke",
       "/throw"},
      {"head: length, no body",
       {"HEAD /ok HTTP/1.1\r\n\r\n"},
       false,
       "respond",
       kOkAnswer.substr(0, kOkAnswer.size() - 4),
       "/ok"},
      // Pipelined: what follows the request is never read as a request.
      {"pipelined",
       {"GET /ok HTTP/1.1\r\n\r\nGET /throw HTTP/1.1\r\n\r\n"},
       false,
       "respond",
       kOkAnswer,
       "/ok"},
      {"pipelined after a body",
       {"POST /ok HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcGET /throw HTTP/1.1\r\n\r\n"},
       false,
       "respond",
       kOkAnswer,
       "/ok"},
      {"pipelined, in pieces",
       {"GET /ok HTTP/1.1\r\n", "\r\nGET /throw HTTP/1.1\r\n\r\n"},
       false,
       "receive respond",
       kOkAnswer,
       "/ok"},
      // The head limit.
      {"head at the limit", {HeadOfSize(1024)}, false, "respond", kOkAnswer, "/ok"},
      {"head past the limit", {HeadOfSize(1025)}, false, "close", ""},
      {"head past the limit, in pieces",
       {HeadOfSize(1025).substr(0, 600), HeadOfSize(1025).substr(600)},
       false,
       "receive close",
       ""},
      {"head without end past the limit",
       {"GET /ok HTTP/1.1\r\nX: " + std::string(5000, 'a')},
       false,
       "close",
       ""},
      // A first line that cannot start a request is closed at once, not at a time limit.
      {"no request line", {"HELLO\r\n"}, false, "close", ""},
      {"no request line, bare line feed", {"HELLO\n"}, false, "close", ""},
      {"no request line after empty ones", {"\r\n\r\nHELLO\r\nHost: a\r\n"}, false, "close", ""},
      {"blank first: no method", {" GET /ok HTTP/1.1\r\n"}, false, "close", ""},
      {"no request line, in pieces", {"HEL", "LO\r\n"}, false, "receive close", ""},
      {"first line too long for any head", {long_line + "\r\n"}, false, "close", ""},
      {"first line whose line break cannot fit", {long_line, "\r"}, false, "receive close", ""},
      {"header line past the limit",
       {"GET /ok HTTP/1.1\r\nX: " + std::string(1024, 'a')},
       false,
       "close",
       ""},
      {"good first line waits", {"GET /ok HTTP/1.1\r\n"}, false, "receive", ""},
      {"good first line, then the rest",
       {"GET /ok HTTP/1.1\r\n", "\r\n"},
       false,
       "receive respond",
       kOkAnswer,
       "/ok"},
      {"malformed header", {"GET /ok HTTP/1.1\r\nno colon\r\n\r\n"}, false, "close", ""},
      {"unfinished head at the half-close",
       {"GET /ok HTTP/1.1\r\nX: a"},
       true,
       "receive close",
       ""},
      // The body limit, and a body of known length.
      {"body at the limit",
       {"POST /ok HTTP/1.1\r\nContent-Length: 4096\r\n\r\n" + std::string(4096, 'x')},
       false,
       "respond",
       kOkAnswer,
       "/ok"},
      {"length past the limit",
       {"POST /ok HTTP/1.1\r\nContent-Length: 4097\r\n\r\n"},
       false,
       "close",
       ""},
      {"body in pieces",
       {"POST /ok HTTP/1.1\r\nContent-Length: 6\r\n\r\nab", "cd", "ef"},
       false,
       "receive receive respond",
       kOkAnswer,
       "/ok"},
      {"body unfinished at the half-close",
       {"POST /throw HTTP/1.1\r\nContent-Length: 100\r\n\r\nabc"},
       true,
       "receive close",
       ""},
      // A POST without a length: its body ends with the half-close.
      {"post without length, half-closed",
       {"POST /ok HTTP/1.1\r\n\r\nsome body", " and more"},
       true,
       "receive receive respond",
       kOkAnswer,
       "/ok"},
      {"post without length, not half-closed",
       {"POST /ok HTTP/1.1\r\n\r\nsome body"},
       false,
       "receive",
       ""},
      {"post without length past the limit",
       {"POST /ok HTTP/1.1\r\n\r\n" + std::string(5000, 'x')},
       false,
       "close",
       ""},
      // "Expect: 100-continue".
      {"expect continue",
       {"POST /ok HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n", "abc"},
       false,
       "continue respond",
       kContinue + kOkAnswer,
       "/ok"},
      {"expect continue, chunked",
       {"POST /ok HTTP/1.1\r\nEXPECT: 100-Continue\r\nTransfer-Encoding: chunked\r\n\r\n",
        "3\r\nabc\r\n0\r\n\r\n"},
       false,
       "continue respond",
       kContinue + kOkAnswer,
       "/ok"},
      {"expect continue with the body sent already",
       {"POST /ok HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabc"},
       false,
       "respond",
       kOkAnswer,
       "/ok"},
      {"expect continue in HTTP/1.0",
       {"POST /ok HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n", "abc"},
       false,
       "receive respond",
       kOkAnswer,
       "/ok"},
      {"expect continue without a body",
       {"GET /ok HTTP/1.1\r\nExpect: 100-continue\r\n\r\n"},
       false,
       "respond",
       kOkAnswer,
       "/ok"},
      // A chunked body is decoded to its end and answered at once, without the half-close; the
      // body limit counts the decoded bytes.
      {"chunked",
       {Chunked("\r\n4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n")},
       false,
       "respond",
       kOkAnswer,
       "/ok"},
      {"chunked, extensions and trailers",
       {Chunked("\r\n4;name=\"va;lue\"\r\nWiki\r\na\r\n0123456789\r\n0\r\nX-Sum: 1\r\n\r\n")},
       false,
       "respond",
       kOkAnswer,
       "/ok"},
      {"chunked, empty", {Chunked("\r\n0\r\n\r\n")}, false, "respond", kOkAnswer, "/ok"},
      {"chunked last of the codings",
       {"POST /ok HTTP/1.1\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n1\n\x1f\n0\n\n"},
       false,
       "respond",
       kOkAnswer,
       "/ok"},
      {"chunked get",
       {"GET /ok HTTP/1.1\r\ntransfer-encoding:chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
       false,
       "respond",
       kOkAnswer,
       "/ok"},
      {"chunked at the limit",
       {Chunked("\r\n1000\r\n" + std::string(4096, 'x') + "\r\n0\r\n\r\n")},
       false,
       "respond",
       kOkAnswer,
       "/ok"},
      {"chunked past the limit",
       {Chunked("\r\n1001\r\n" + std::string(4097, 'x') + "\r\n0\r\n\r\n")},
       false,
       "close",
       ""},
      {"chunks past the limit together",
       {Chunked("\r\n800\r\n" + std::string(2048, 'x') + "\r\n801\r\n" + std::string(2049, 'x'))},
       false,
       "close",
       ""},
      {"chunk size no number", {Chunked("\r\nzz\r\n")}, false, "close", ""},
      {"no line break after the data",
       {Chunked("\r\n4\r\nWikiXX\r\n0\r\n\r\n")},
       false,
       "close",
       ""},
      {"negative chunk size", {Chunked("\r\n-1\r\n")}, false, "close", ""},
      {"chunk size too long", {Chunked("\r\nffffffffffffffffff\r\n")}, false, "close", ""},
      {"chunked with a length as well",
       {Chunked("Content-Length: 3\r\n\r\n3\r\nabc\r\n0\r\n\r\n")},
       false,
       "close",
       ""},
      {"other coding last",
       {"POST /ok HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nabc"},
       false,
       "close",
       ""},
      {"chunked in pieces, the size line cut",
       {Chunked("\r\n1"), "0\r\n0123456789abcdef\r\n", "0\r\n\r\n"},
       false,
       "receive receive respond",
       kOkAnswer,
       "/ok"},
      {"chunked unfinished at the half-close", {Chunked("\r\n5\r\nab")}, true, "receive close", ""},
  };
  for (const RequestCase& c : cases) {
    exchange_.Restart();
    seen_command_.clear();
    seen_document_.clear();
    const Transcript t = Drive(c.pieces, c.half_close);
    EXPECT_EQ(t.asked, c.asked) << c.name;
    EXPECT_EQ(t.out, c.out) << c.name;
    EXPECT_EQ(t.document, c.document) << c.name;
  }
}

// Whether bytes came beyond a complete request, which decides whether a loop may close at once
// after the answer. Each case follows the one before on the same exchange, so that a Restart
// after "more" is seen to forget it.
TEST_F(ExchangeTest, TellsWhetherBytesCameBeyondTheRequest) {
  const struct {
    const char* name;
    std::vector<std::string> pieces;
    bool half_close;
    bool more;
  } cases[] = {
      {"get alone", {"GET /ok HTTP/1.1\r\n\r\n"}, false, false},
      {"a further request", {"GET /ok HTTP/1.1\r\n\r\nGET /ok HTTP/1.1\r\n\r\n"}, false, true},
      {"get in pieces", {"GET /ok HTTP/1.1\r\n", "\r\n"}, false, false},
      {"one byte more, in pieces", {"GET /ok HTTP/1.1\r\n", "\r\nx"}, false, true},
      {"a body of its length",
       {"POST /ok HTTP/1.1\r\nContent-Length: 3\r\n\r\nab", "c"},
       false,
       false},
      {"past its length", {"POST /ok HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcd"}, false, true},
      {"chunked to its end", {Chunked("\r\n3\r\nabc\r\n0\r\n\r\n")}, false, false},
      {"past the chunked end", {Chunked("\r\n3\r\nabc\r\n0\r\n\r\nGET")}, false, true},
      {"a body to the half-close", {"POST /ok HTTP/1.1\r\n\r\nsome body"}, true, false},
  };
  for (const auto& c : cases) {
    exchange_.Restart();
    const Transcript t = Drive(c.pieces, c.half_close);
    EXPECT_EQ(t.out, kOkAnswer) << c.name;
    EXPECT_EQ(exchange_.MoreThanTheRequest(), c.more) << c.name;
  }
}

// However a head is cut (one cut anywhere, or byte by byte), it is put together and answered
// once whole, and a head too large is closed whichever piece makes it so.
TEST_F(ExchangeTest, AHeadCutAnywhereIsPutTogether) {
  const std::string requests[] = {
      "GET /ok HTTP/1.1\r\nHost: a\r\nOrigin: http://b\r\n\r\n",
      "\r\nGET /ok HTTP/1.1\nHost: a\n\n",
      "POST /ok HTTP/1.1\r\nContent-Length: 2\r\n\r\nab",
  };
  for (const std::string& request : requests) {
    for (size_t cut = 1; cut < request.size(); ++cut) {
      exchange_.Restart();
      const Transcript t = Drive({request.substr(0, cut), request.substr(cut)});
      EXPECT_EQ(t.asked, "receive respond") << request << " cut at " << cut;
      EXPECT_EQ(t.out, kOkAnswer) << request << " cut at " << cut;
    }
    exchange_.Restart();
    std::vector<std::string> bytes;
    for (char c : request) bytes.emplace_back(1, c);
    const Transcript t = Drive(bytes);
    EXPECT_EQ(t.out, kOkAnswer) << request << " byte by byte";
  }
  for (size_t cut = 1; cut < 1025; cut += 97) {
    exchange_.Restart();
    const std::string head = HeadOfSize(1025);
    const Transcript t = Drive({head.substr(0, cut), head.substr(cut)});
    EXPECT_EQ(t.out, "") << "cut at " << cut;
    EXPECT_EQ(t.asked.substr(t.asked.size() - 5), "close") << "cut at " << cut;
  }
}

// A loop may keep an exchange for its next connection: Restart leaves nothing behind.
TEST_F(ExchangeTest, RestartLeavesNothingOfTheLastConnection) {
  const std::vector<std::string> leftovers[] = {
      {"GET /throw HTTP/1.1\r\nX: a"},
      {Chunked("\r\n5\r\nab")},
      {"POST /throw HTTP/1.1\r\nContent-Length: 100\r\n\r\nabc"},
      {"POST /throw HTTP/1.1\r\n\r\nsome body"},
      {"POST /throw HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n"},
      {"GET /defer HTTP/1.1\r\n\r\n"},
      {"GET /ok HTTP/1.1\r\n\r\n"},
      {"HELLO\r\n"},
  };
  for (const std::vector<std::string>& leftover : leftovers) {
    exchange_.Restart();
    Drive(leftover);
    exchange_.StartLingering();  // harmless where it does not apply; it tests what follows
    fake_now += 1h;
    exchange_.Restart();
    EXPECT_TRUE(exchange_.Receiving()) << leftover[0];
    EXPECT_FALSE(exchange_.Expired(fake_now)) << leftover[0];
    seen_document_.clear();
    const Transcript t = Drive({"GET /ok HTTP/1.1\r\nHost: a\r\n\r\n"});
    EXPECT_EQ(t.asked, "respond") << "after: " << leftover[0];
    EXPECT_EQ(t.out, kOkAnswer) << "after: " << leftover[0];
    EXPECT_EQ(t.document, "/ok") << "after: " << leftover[0];
  }
}

// The phases a loop acts on, through a life with a deferred answer, a long answer and
// lingering.
TEST_F(ExchangeTest, SaysWhereTheConnectionIsInItsLife) {
  struct Seen {
    bool receiving, awaiting, sending, lingering, closed;
    bool operator==(const Seen&) const = default;
  };
  const auto seen = [&] {
    return Seen{exchange_.Receiving(), exchange_.AwaitingAnswer(), exchange_.Sending(),
                exchange_.Lingering(), exchange_.Closed()};
  };
  EXPECT_EQ(seen(), (Seen{true, false, false, false, false}));
  EXPECT_EQ(Drive({"GET /defer HTTP/1.1\r\n"}).asked, "receive");
  EXPECT_EQ(seen(), (Seen{true, false, false, false, false}));
  EXPECT_EQ(Drive({"\r\n"}).asked, "respond defer");
  EXPECT_EQ(seen(), (Seen{false, true, false, false, false}));

  ASSERT_TRUE(deferred_.has_value());
  http::ResponseInfo big;  // a file's bytes, shared
  big.ContentStream = std::make_shared<const std::string>(1 << 20, 'b');
  deferred_->Send(std::move(big));
  std::string out;
  std::shared_ptr<const std::string> body;
  exchange_.Render(*delivered_, &out, &body);
  EXPECT_EQ(out,
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\n"
            "Content-Length: 1048576\r\nServer: quorvanHTTP\r\n\r\n");
  ASSERT_NE(body, nullptr) << "a long body is sent from where it lies, not copied";
  EXPECT_EQ(*body, std::string(1 << 20, 'b'));
  EXPECT_EQ(seen(), (Seen{false, false, true, false, false}));

  exchange_.StartLingering();
  EXPECT_EQ(seen(), (Seen{true, false, false, true, false}));
  EXPECT_EQ(exchange_.OnReceived("GET /ok HTTP/1.1\r\n\r\n"), Next::kReceive) << "dropped";
  EXPECT_EQ(seen_document_, "/defer");
  EXPECT_EQ(exchange_.OnPeerClosed(), Next::kClose);
  exchange_.Close();
  EXPECT_EQ(seen(), (Seen{false, false, false, false, true}));
  EXPECT_EQ(exchange_.OnReceived("x"), Next::kClose);
  fake_now += 1h;
  EXPECT_FALSE(exchange_.Expired(fake_now)) << "a closed connection is past its limits' reach";
}

// The time limits by the given clock. Each case brings the exchange to a phase, letting time
// pass as it goes, then lets more pass without progress: a limit strikes exactly at its time,
// not a moment before.
struct LimitCase {
  const char* name;
  std::function<void()> bring;
  Clock::duration quiet;
  bool expired;
};

TEST_F(ExchangeTest, IdleAndTotalLimitsByTheGivenClock) {
  const auto trickle = [this](int seconds) {  // a byte every second
    for (int i = 0; i < seconds; ++i) {
      fake_now += 1s;
      exchange_.OnReceived("G");
    }
  };
  const auto ask = [this](const char* document) {
    Drive({std::string("GET ") + document + " HTTP/1.1\r\n\r\n"});
  };
  const auto nothing = [] {};
  const auto trickling_head = [&] { trickle(14); };
  const auto trickling_body = [&] {
    exchange_.OnReceived("POST /ok HTTP/1.1\r\nContent-Length: 100\r\n\r\n");
    trickle(14);
  };
  const auto awaiting = [&] { ask("/defer"); };
  const auto deferred_then_given = [&] {
    ask("/defer");
    fake_now += 1h;  // the wait is the server's
    http::ResponseInfo response;
    response.Content = "fine";
    deferred_->Send(std::move(response));
    RenderDelivered();
  };
  const auto slow_handler = [&] { ask("/slow"); };
  const auto sending_steadily = [&] {  // for 20 s, past the total limit
    ask("/big");
    for (int i = 0; i < 20; ++i) {
      fake_now += 1s;
      exchange_.OnSent(1000);
    }
  };
  const auto sending_nothing_taken = [&] {
    ask("/big");
    fake_now += 1s;
    exchange_.OnSent(0);  // the system took nothing: no progress
  };
  const auto lingering_late = [&] {  // after a body that took 12 s
    exchange_.OnReceived("POST /ok HTTP/1.1\r\nContent-Length: 100\r\n\r\n");
    trickle(12);
    Drive({std::string(88, 'x')});
    exchange_.StartLingering();
  };
  const auto lingering_trickle = [&] {
    ask("/ok");
    exchange_.StartLingering();
    trickle(14);
  };
  const LimitCase cases[] = {
      {"silent, just before idle", nothing, 5s - 1ms, false},
      {"silent, at idle", nothing, 5s, true},
      {"trickling head, before total", trickling_head, 1s - 1ms, false},
      {"trickling head, at total", trickling_head, 1s, true},
      {"trickling body, before total", trickling_body, 1s - 1ms, false},
      {"trickling body, at total", trickling_body, 1s, true},
      {"awaiting answer, past both", awaiting, 10h, false},
      {"deferred answer given, before idle", deferred_then_given, 5s - 1ms, false},
      {"deferred answer given, reader stops", deferred_then_given, 5s, true},
      {"slow handler, before idle", slow_handler, 5s - 1ms, false},
      {"slow handler, at idle", slow_handler, 5s, true},
      {"sending steadily, before idle", sending_steadily, 5s - 1ms, false},
      {"sending steadily, reader stops", sending_steadily, 5s, true},
      {"sending, nothing taken", sending_nothing_taken, 4s, true},
      {"lingering, timed anew, before idle", lingering_late, 5s - 1ms, false},
      {"lingering, at idle", lingering_late, 5s, true},
      {"lingering, trickling before total", lingering_trickle, 1s - 1ms, false},
      {"lingering, trickling at total", lingering_trickle, 1s, true},
  };
  for (const LimitCase& c : cases) {
    fake_now += 1h;
    exchange_.Restart();
    deferred_.reset();
    delivered_.reset();
    c.bring();
    fake_now += c.quiet;
    EXPECT_EQ(exchange_.Expired(fake_now), c.expired) << c.name;
  }
}

// Where the system defers accepting, a silent connection has been idle since before it was
// taken in: it is closed that much earlier; one that came with bytes is not.
TEST_F(ExchangeTest, SilentArrivalCountsAsIdleAlready) {
  rules_.silent_arrival_credit = 900ms;
  exchange_.Restart();
  EXPECT_FALSE(exchange_.Expired(fake_now + 4100ms - 1ms));
  EXPECT_TRUE(exchange_.Expired(fake_now + 4100ms));
  exchange_.Restart();
  exchange_.OnReceived("GET /ok");
  EXPECT_FALSE(exchange_.Expired(fake_now + 5s - 1ms));
  EXPECT_TRUE(exchange_.Expired(fake_now + 5s));
}

}  // namespace
