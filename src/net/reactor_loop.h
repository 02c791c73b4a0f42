#pragma once

// The reactor loop: a thread running its own io_context, its acceptors, and the connections
// they accepted (see event_loop.h). Asio's reactor is epoll on Linux and the completion port on
// Windows.

#include <asio.hpp>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/event_loop.h"
#include "net/server_state.h"
#include "platform/platform.h"

namespace net {

class ReactorConnection;

class ReactorLoop final : public EventLoop {
 public:
  explicit ReactorLoop(ServerState& state);
  ~ReactorLoop() override;
  ReactorLoop(const ReactorLoop&) = delete;
  ReactorLoop& operator=(const ReactorLoop&) = delete;

  asio::io_context& context() { return context_; }
  ServerState& state() { return state_; }

  // Registers the socket with this loop's reactor; throws std::system_error when it cannot.
  void AddListener(ListeningSocket listener, std::vector<EventLoop*> targets) override;
  std::vector<uint16_t> LocalPorts() const override;

  void Run() override;
  void Shutdown() override;
  void Join() override;

  // For this loop's connections, on its thread.
  bool ShuttingDown() const { return shutting_down_; }
  // Thread-safe: keeps the loop running (through a shutdown) while the guard lives.
  asio::executor_work_guard<asio::io_context::executor_type> KeepRunning();
  void Track(ReactorConnection* connection);
  void Untrack(ReactorConnection* connection);
  // Scratch space reused by every connection of the loop: what was just read, and the response
  // being written. A connection keeps its own copy only of what must outlive one callback.
  asio::mutable_buffer ReadBuffer() { return asio::buffer(read_buffer_); }
  std::string& ResponseBuffer() { return response_buffer_; }

 private:
  struct Listener {
    Listener(asio::io_context& context, const ListeningSocket& socket, std::vector<ReactorLoop*> t)
        : protocol(socket.ipv6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4()),
          acceptor(context, protocol,
                   static_cast<asio::ip::tcp::acceptor::native_handle_type>(socket.socket)),
          port(socket.port),
          backoff(context),
          targets(std::move(t)) {}
    asio::ip::tcp protocol;
    asio::ip::tcp::acceptor acceptor;
    uint16_t port;
    asio::steady_timer backoff;  // waits out a lack of file descriptors or memory
    std::vector<ReactorLoop*> targets;
    size_t next_target = 0;
  };

  // Where the platform allows it, waits until `listener` has connections pending and takes
  // them itself; elsewhere accepts through the reactor, one connection at a time.
  void Accept(Listener& listener);
  void AcceptPending(Listener& listener);
  void AcceptAsync(Listener& listener);
  void BackOff(Listener& listener);
  ReactorLoop* NextTarget(Listener& listener);
  // Starts serving a connection on this loop, or closes it at once when it may not be served.
  bool TakeConnectionSlot();
  void Admit(platform::NativeSocket socket, asio::ip::tcp protocol);
  void Admit(asio::ip::tcp::socket socket);
  void ArmSweep();
  void Sweep();
  void CloseEverything();

  ServerState& state_;
  asio::io_context context_{1};
  std::vector<std::unique_ptr<Listener>> listeners_;
  ReactorConnection* connections_ =
      nullptr;  // intrusive list through ReactorConnection::prev_/next_
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  asio::steady_timer sweep_timer_;
  bool sweeping_ = false;  // runs only while there are connections: an idle loop does nothing
  bool shutting_down_ = false;
  std::vector<char> read_buffer_;
  std::string response_buffer_;
  std::thread thread_;
};

}  // namespace net
