#include "net/reactor_loop.h"

#include <exception>
#include <system_error>
#include <utility>

#include "net/loop_rules.h"
#include "net/reactor_connection.h"

namespace net {
namespace {

// Large enough for any ordinary request head in one read.
constexpr size_t kReadBufferBytes = size_t{16} * 1024;
// Connections taken from the system's queue before the loop turns to other work.
constexpr int kAcceptsPerTurn = 64;

// A connection on its way to another loop. If that loop stops before it takes the connection,
// the handover is dropped unrun, and this closes the socket.
class HandedOverSocket {
 public:
  explicit HandedOverSocket(platform::NativeSocket socket) : socket_(socket), owned_(true) {}
  HandedOverSocket(HandedOverSocket&& other) noexcept
      : socket_(other.socket_), owned_(std::exchange(other.owned_, false)) {}
  HandedOverSocket& operator=(HandedOverSocket&&) = delete;
  ~HandedOverSocket() {
    if (owned_) platform::CloseSocket(socket_);
  }
  platform::NativeSocket Release() {
    owned_ = false;
    return socket_;
  }

 private:
  platform::NativeSocket socket_;
  bool owned_;
};

}  // namespace

ReactorLoop::ReactorLoop(ServerState& state)
    : state_(state), sweep_timer_(context_), read_buffer_(kReadBufferBytes) {}

ReactorLoop::~ReactorLoop() {
  if (thread_.joinable()) {
    Shutdown();
    Join();
  }
}

void ReactorLoop::AddListener(ListeningSocket listener, std::vector<EventLoop*> targets) {
  std::vector<ReactorLoop*> reactors;
  for (EventLoop* target : targets) reactors.push_back(static_cast<ReactorLoop*>(target));
  std::unique_ptr<Listener> taken;
  try {
    taken = std::make_unique<Listener>(context_, listener, std::move(reactors));
  } catch (...) {  // not registered: the socket is still this loop's to close
    platform::CloseSocket(listener.socket);
    throw;
  }
  listeners_.push_back(std::move(taken));
}

std::vector<uint16_t> ReactorLoop::LocalPorts() const {
  std::vector<uint16_t> ports;
  for (const auto& listener : listeners_) ports.push_back(listener->port);
  return ports;
}

void ReactorLoop::Run() {
  for (auto& listener : listeners_) Accept(*listener);
  // Keeps run() going while the loop has nothing to wait for, until Shutdown.
  work_.emplace(context_.get_executor());
  thread_ = std::thread([this] {
    // A handler that throws leaves the loop's connections in an unknown state: the loop ends
    // the process as the io_uring loop does on a failure of the system.
    try {
      context_.run();
    } catch (const std::exception& failure) {
      state_.FailLoop("reactor", failure.what());
    } catch (...) {
      state_.FailLoop("reactor", "an exception of unknown type");
    }
  });
}

void ReactorLoop::Shutdown() {
  asio::post(context_, [this] { CloseEverything(); });
}

void ReactorLoop::Join() {
  if (thread_.joinable()) thread_.join();
}

void ReactorLoop::Track(ReactorConnection* connection) {
  connection->next_ = connections_;
  if (connections_ != nullptr) connections_->prev_ = connection;
  connections_ = connection;
  ArmSweep();
}

void ReactorLoop::Untrack(ReactorConnection* connection) {
  if (connection->prev_ != nullptr) connection->prev_->next_ = connection->next_;
  if (connection->next_ != nullptr) connection->next_->prev_ = connection->prev_;
  if (connections_ == connection) connections_ = connection->next_;
  connection->prev_ = connection->next_ = nullptr;
}

void ReactorLoop::Accept(Listener& listener) {
  if (!platform::AcceptsOnReadiness()) return AcceptAsync(listener);
  listener.acceptor.async_wait(asio::ip::tcp::acceptor::wait_read,
                               [this, &listener](const std::error_code& error) {
                                 if (shutting_down_ || error) return;
                                 AcceptPending(listener);
                               });
}

// Takes what the system's queue holds, up to a batch, so that a flood of connections does not
// starve the ones already open.
void ReactorLoop::AcceptPending(Listener& listener) {
  for (int taken = 0; taken < kAcceptsPerTurn; ++taken) {
    platform::IoResult accepted = platform::AcceptConnection(listener.acceptor.native_handle());
    if (accepted.status == platform::IoStatus::kWouldBlock) return Accept(listener);
    if (accepted.status == platform::IoStatus::kFailed) {
      if (platform::IsTransientAcceptError(accepted.error)) continue;
      return BackOff(listener);
    }
    ReactorLoop* target = NextTarget(listener);
    if (target == this) {
      Admit(accepted.socket, listener.protocol);
    } else {  // the connection lives on the loop it is handed to
      asio::post(target->context_,
                 [target, socket = HandedOverSocket(accepted.socket),
                  p = listener.protocol]() mutable { target->Admit(socket.Release(), p); });
    }
  }
  asio::post(context_, [this, &listener] {
    if (!shutting_down_) AcceptPending(listener);
  });
}

void ReactorLoop::AcceptAsync(Listener& listener) {
  ReactorLoop* target = NextTarget(listener);
  listener.acceptor.async_accept(
      target->context_,
      [this, &listener, target](const std::error_code& error, asio::ip::tcp::socket socket) {
        if (shutting_down_ || error == asio::error::operation_aborted) return;
        if (error && !platform::IsTransientAcceptError(error.value())) return BackOff(listener);
        if (!error && target == this) {
          Admit(std::move(socket));
        } else if (!error) {  // the socket belongs to the target's context already
          asio::post(target->context_,
                     [target, s = std::move(socket)]() mutable { target->Admit(std::move(s)); });
        }
        AcceptAsync(listener);
      });
}

// Out of descriptors or memory (see loop_rules.h).
void ReactorLoop::BackOff(Listener& listener) {
  listener.backoff.expires_after(kAcceptBackoff);
  listener.backoff.async_wait([this, &listener](const std::error_code& timer_error) {
    if (!timer_error && !shutting_down_) Accept(listener);
  });
}

ReactorLoop* ReactorLoop::NextTarget(Listener& listener) {
  return listener.targets[listener.next_target++ % listener.targets.size()];
}

// Refused at once, never queued: past the cap, or handed over just as the server stops.
bool ReactorLoop::TakeConnectionSlot() { return !shutting_down_ && state_.TakeConnectionSlot(); }

void ReactorLoop::Admit(platform::NativeSocket socket, asio::ip::tcp protocol) {
  if (!TakeConnectionSlot()) return platform::CloseSocket(socket);
  std::make_shared<ReactorConnection>(*this, socket, protocol)->Start();
}

void ReactorLoop::Admit(asio::ip::tcp::socket socket) {
  if (!TakeConnectionSlot()) {
    std::error_code ignored;
    socket.close(ignored);
    return;
  }
  std::make_shared<ReactorConnection>(*this, std::move(socket))->Start();
}

asio::executor_work_guard<asio::io_context::executor_type> ReactorLoop::KeepRunning() {
  return asio::make_work_guard(context_);
}

void ReactorLoop::ArmSweep() {
  if (sweeping_) return;
  sweeping_ = true;
  sweep_timer_.expires_after(SweepInterval(state_.limits));
  sweep_timer_.async_wait([this](const std::error_code& error) {
    sweeping_ = false;
    if (!error) Sweep();
  });
}

void ReactorLoop::Sweep() {
  const auto now = state_.now();  // the exchanges' clock
  for (ReactorConnection* c = connections_; c != nullptr;) {
    ReactorConnection* next = c->next_;
    if (c->Expired(now)) c->Close();
    c = next;
  }
  if (connections_ != nullptr && !shutting_down_) ArmSweep();
}

void ReactorLoop::CloseEverything() {
  shutting_down_ = true;
  for (auto& listener : listeners_) {
    std::error_code ignored;
    listener->acceptor.close(ignored);
    listener->backoff.cancel();
  }
  for (ReactorConnection* c = connections_; c != nullptr;) {
    ReactorConnection* next = c->next_;
    // One whose answer is committed is answered, then closed.
    c->AwaitingAnswer() ? c->GiveUpAnswer() : c->Close();
    c = next;
  }
  sweep_timer_.cancel();
  work_.reset();
}

}  // namespace net
