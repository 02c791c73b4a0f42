#pragma once

// One event loop: a thread running its own io_context, its acceptors, and the connections they
// accepted. Everything a loop owns is touched only on its thread, so nothing in it is locked.

#include <asio.hpp>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/server.h"
#include "platform/platform.h"

namespace http {

class Connection;

// What every loop of one server shares.
struct ServerState {
  Limits limits;
  CommandHandler handler;
  std::atomic<int> open_connections{0};
};

class EventLoop {
 public:
  explicit EventLoop(ServerState& state);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  asio::io_context& context() { return context_; }
  ServerState& state() { return state_; }

  // Starts accepting on `acceptor`, which must belong to this loop's context. Accepted
  // connections go to `targets` in turn (this loop alone, usually; all loops where the platform
  // cannot give each loop an acceptor of its own).
  // REQUIRES: called before Run; every target outlives this loop's accepting.
  void AddAcceptor(asio::ip::tcp::acceptor acceptor, std::vector<EventLoop*> targets);
  std::vector<uint16_t> LocalPorts() const;

  void Run();  // starts the thread
  // Thread-safe: closes the acceptors and every connection; the thread ends once the last
  // handler has drained. Join waits for that.
  void Shutdown();
  void Join();

  // For this loop's connections, on its thread.
  void Track(Connection* connection);
  void Untrack(Connection* connection);
  // Scratch space reused by every connection of the loop: what was just read, and the response
  // being written. A connection keeps its own copy only of what must outlive one callback.
  asio::mutable_buffer ReadBuffer() { return asio::buffer(read_buffer_); }
  std::string& ResponseBuffer() { return response_buffer_; }

 private:
  struct Listener {
    Listener(asio::ip::tcp::acceptor a, std::vector<EventLoop*> t)
        : acceptor(std::move(a)),
          protocol(acceptor.local_endpoint().protocol()),
          backoff(acceptor.get_executor()),
          targets(std::move(t)) {}
    asio::ip::tcp::acceptor acceptor;
    asio::ip::tcp protocol;
    asio::steady_timer backoff;  // waits out a lack of file descriptors or memory
    std::vector<EventLoop*> targets;
    size_t next_target = 0;
  };

  // Where the platform allows it, waits until `listener` has connections pending and takes
  // them itself; elsewhere accepts through the reactor, one connection at a time.
  void Accept(Listener& listener);
  void AcceptPending(Listener& listener);
  void AcceptAsync(Listener& listener);
  void BackOff(Listener& listener);
  EventLoop* NextTarget(Listener& listener);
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
  Connection* connections_ = nullptr;  // intrusive list through Connection::prev_/next_
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  asio::steady_timer sweep_timer_;
  bool sweeping_ = false;  // runs only while there are connections: an idle loop does nothing
  bool shutting_down_ = false;
  std::vector<char> read_buffer_;
  std::string response_buffer_;
  std::thread thread_;
};

}  // namespace http
