#include "http/server.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "http/event_loop.h"
#include "platform/platform.h"

namespace http {
namespace {

using asio::ip::tcp;

// Descriptors kept free for everything but connections: listeners, the key file, the loops' own,
// and the slots in which the io_uring loop takes in connections past the cap to close them.
constexpr long kReservedDescriptors = 64;

// One loop by default: the clients of this server run on the same machine, and a second loop
// measured slower there (it costs more CPU per request in context switches than it gains).
// QUORVAN_EVENT_LOOPS, read once, overrides the default (for measuring and tuning).
unsigned LoopCount(unsigned requested) {
  if (requested != 0) return requested;
  static const unsigned from_environment = [] {
    const char* value = std::getenv("QUORVAN_EVENT_LOOPS");
    return value != nullptr ? static_cast<unsigned>(std::clamp(std::atoi(value), 0, 64)) : 0u;
  }();
  return from_environment != 0 ? from_environment : 1u;
}

[[noreturn]] void ThrowListenError(uint16_t port, const tcp::endpoint& endpoint,
                                   const std::error_code& error) {
  // An IPv6 address in brackets, as in a URL: "[::]", not ":::" before the reason.
  const std::string address = endpoint.address().is_v6()
                                  ? "[" + endpoint.address().to_string() + "]"
                                  : endpoint.address().to_string();
  throw std::runtime_error("Cannot listen on TCP port " + std::to_string(port) + " at " + address +
                           ": " + platform::ErrorText(error.value()));
}

// True when the system has no IPv6 at all, or not on this address: then it is skipped.
bool IsIpv6Unavailable(const tcp::endpoint& endpoint, const std::error_code& error) {
  return endpoint.address().is_v6() && (error == asio::error::address_family_not_supported ||
                                        error == std::errc::address_not_available);
}

// Opens, binds and listens; returns false (leaving nothing open) for an unavailable IPv6
// address, throws for every other failure.
// *deferring is set when the system defers accepting on this socket.
bool Listen(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, uint16_t port,
            std::chrono::seconds accept_deferral, bool* deferring) {
  std::error_code error;
  acceptor.open(endpoint.protocol(), error);
  if (!error) {
    platform::PrepareListeningSocket(acceptor.native_handle());
    if (accept_deferral.count() > 0 &&
        platform::DeferAcceptUntilData(acceptor.native_handle(),
                                       static_cast<int>(accept_deferral.count()))) {
      *deferring = true;
    }
    if (endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), error);
  }
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  // Loops take connections until the queue is empty; another loop may have emptied it first.
  if (!error) acceptor.non_blocking(true, error);
  if (!error) return true;
  acceptor.close();
  if (IsIpv6Unavailable(endpoint, error)) return false;
  ThrowListenError(port, endpoint, error);
}

std::vector<tcp::endpoint> Endpoints(const std::vector<std::string>& bindings, uint16_t port) {
  std::vector<tcp::endpoint> endpoints;
  if (bindings.empty()) {
    endpoints.emplace_back(tcp::v4(), port);
    endpoints.emplace_back(tcp::v6(), port);
  }
  for (const std::string& address : bindings) {
    std::error_code error;
    asio::ip::address parsed = asio::ip::make_address(address, error);
    if (error) throw std::runtime_error("Not an IP address to listen on: " + address);
    endpoints.emplace_back(parsed, port);
  }
  return endpoints;
}

// Gives every further loop its own acceptor on the same listening socket, so that all loops
// take connections from one queue, and returns the loops left without one: where the platform
// cannot share a socket, loop 0 accepts for them and hands each connection over.
std::vector<EventLoop*> ShareAcceptor(tcp::acceptor& acceptor, const tcp::endpoint& endpoint,
                                      std::vector<std::unique_ptr<EventLoop>>& loops, bool share) {
  std::vector<EventLoop*> served_by_first{loops[0].get()};
  for (size_t i = 1; i < loops.size(); ++i) {
    std::optional<platform::NativeSocket> copy;
    if (share) copy = platform::DuplicateListeningSocket(acceptor.native_handle());
    if (!copy) {
      served_by_first.push_back(loops[i].get());
      continue;
    }
    loops[i]->AddAcceptor(tcp::acceptor(loops[i]->AcceptorContext(), endpoint.protocol(),
                                        static_cast<tcp::acceptor::native_handle_type>(*copy)),
                          {loops[i].get()});
  }
  return served_by_first;
}

}  // namespace

HttpServer::HttpServer() = default;

HttpServer::~HttpServer() { Stop(); }

void HttpServer::Start() {
  if (Active()) throw std::logic_error("HttpServer::Start: already active");
  if (!OnCommandGet) throw std::logic_error("HttpServer::Start: no OnCommandGet handler");
  state_ = std::make_unique<ServerState>();
  state_->limits = limits;
  // A connection past the descriptor limit would wait in the system's queue instead of being
  // refused at once: the cap never exceeds what the process can open.
  long descriptors = platform::PrepareProcessForServing() - kReservedDescriptors;
  state_->limits.max_connections =
      static_cast<int>(std::clamp<long>(descriptors, 1, limits.max_connections));
  state_->handler = OnCommandGet;
  state_->on_loop_failure = OnLoopFailure;

  std::vector<std::unique_ptr<EventLoop>> loops =
      MakeEventLoops(*state_, LoopCount(thread_count), &loop_fallback_);
  loop_kind_ = EventLoopKind();
  size_t listening = 0;
  bool deferring = false;
  for (const tcp::endpoint& endpoint : Endpoints(Bindings, DefaultPort)) {
    tcp::acceptor acceptor(loops[0]->AcceptorContext());
    if (!Listen(acceptor, endpoint, DefaultPort, limits.accept_deferral, &deferring))
      continue;  // throws: loops close what is bound
    std::vector<EventLoop*> targets =
        ShareAcceptor(acceptor, endpoint, loops, share_listening_sockets);
    loops[0]->AddAcceptor(std::move(acceptor), std::move(targets));
    ++listening;
  }
  if (listening == 0) {
    throw std::runtime_error("Cannot listen on TCP port " + std::to_string(DefaultPort) +
                             ": no address to bind");
  }
  // A connection taken in before its first bytes has waited out the deferral already: its idle
  // time is counted from the connect, not from the accept (a little less, so never early).
  if (deferring) {
    state_->silent_arrival_credit =
        std::chrono::duration_cast<std::chrono::milliseconds>(limits.accept_deferral) * 9 / 10;
  }
  for (auto& loop : loops) loop->Run();
  loops_ = std::move(loops);
}

void HttpServer::Stop() {
  for (auto& loop : loops_) loop->Shutdown();
  for (auto& loop : loops_) loop->Join();
  loops_.clear();
  state_.reset();
}

std::vector<uint16_t> HttpServer::LocalPorts() const { return loops_.at(0)->LocalPorts(); }

}  // namespace http
