#pragma once

// One connection of a reactor loop: the http::Exchange fed by the system's non-blocking
// reads, its answer written the same way.
//
// Reads go into the loop's scratch buffer; only an incomplete head is copied (by the exchange),
// so an idle connection holds no buffer at all. The connection keeps itself alive through
// shared_from_this() in every pending callback; Close() cancels them.
//
// The socket is registered with the loop's reactor only when it has to wait: a request that has
// arrived with the connection is answered and closed without ever being registered.

#include <asio.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/answer_channel.h"
#include "http/exchange.h"
#include "platform/platform.h"

namespace net {

class ReactorLoop;

class ReactorConnection : public std::enable_shared_from_this<ReactorConnection> {
 public:
  // Takes ownership of `socket`, a non-blocking connected socket of `protocol`.
  ReactorConnection(ReactorLoop& loop, platform::NativeSocket socket, asio::ip::tcp protocol);
  // Takes ownership of `socket`, already registered with the loop's reactor.
  ReactorConnection(ReactorLoop& loop, asio::ip::tcp::socket socket);
  ~ReactorConnection();
  ReactorConnection(const ReactorConnection&) = delete;
  ReactorConnection& operator=(const ReactorConnection&) = delete;

  void Start();
  // Closes the socket without (further) answer. Idempotent.
  void Close();
  bool Expired(http::Exchange::Clock::time_point now) const { return exchange_.Expired(now); }
  // True while the command handler has the answer in hand (see Context::Defer).
  bool AwaitingAnswer() const { return exchange_.AwaitingAnswer(); }
  // For a stopping loop: closes a connection whose awaited answer may be given up (its work has
  // not been committed); one whose work has been is left to be answered.
  void GiveUpAnswer();

 private:
  friend class ReactorLoop;  // keeps its list of connections through prev_/next_

  void ReadAvailable();
  void WaitReadable();
  void WaitWritable();
  // Registers the socket with the loop's reactor before its first wait. Returns false (and has
  // closed the connection) when that fails.
  bool Register();
  // Returns true when the connection wants more input.
  bool Follow(http::Exchange::Next next);
  bool SendInterim(std::string_view bytes);
  void Respond();
  std::shared_ptr<http::AnswerChannel> OpenAnswerChannel();
  void OnDeferredAnswer(const http::ResponseInfo& response);
  void Write(std::string_view head, std::shared_ptr<const std::string> body);
  void WritePending();
  std::string_view Unsent() const;
  void AfterResponse();

  ReactorLoop& loop_;
  platform::NativeSocket native_;
  asio::ip::tcp protocol_;
  std::optional<asio::ip::tcp::socket> socket_;   // the reactor's view, once it has to wait
  http::Exchange exchange_;                       // where the connection is in its life
  std::shared_ptr<http::AnswerChannel> awaited_;  // while the handler has the answer in hand
  // The unsent rest of the answer: what the first send left of its head, then its body.
  std::string pending_;
  size_t pending_sent_ = 0;  // bytes of pending_ sent since
  std::shared_ptr<const std::string> body_;
  size_t body_sent_ = 0;
  ReactorConnection* prev_ = nullptr;
  ReactorConnection* next_ = nullptr;
};

}  // namespace net
