#include "net/server.h"

#include <algorithm>
#include <asio/ip/tcp.hpp>
#include <cstdlib>
#include <optional>
#include <stdexcept>

#include "net/listen_advice.h"
#include "net/loop_count.h"
#include "net/loop_factory.h"
#include "platform/platform.h"

namespace net {
namespace {

using asio::ip::tcp;

// Descriptors kept free for everything but connections: listeners, the key file, the loops' own,
// and the slots in which the io_uring loop takes in connections past the cap to close them.
constexpr long kReservedDescriptors = 64;

common::Status ListenError(uint16_t port, const tcp::endpoint& endpoint,
                           platform::ErrorCode error) {
  std::string what = "Cannot listen on TCP port ";
  what += std::to_string(port);
  what += " at ";
  // An IPv6 address in brackets, as in a URL: "[::]", not ":::" before the reason.
  const bool ipv6 = endpoint.address().is_v6();
  if (ipv6) what += '[';
  what += endpoint.address().to_string();
  if (ipv6) what += ']';
  what += ':';
  common::Status failed = platform::ErrorStatus(what, error);
#ifdef _WIN32
  // Windows' own text does not say where to look; the advice does.
  const std::string advice = WindowsListenAdvice(error);
  if (!advice.empty()) return common::Status::Error(failed.message() + " " + advice);
#endif
  return failed;
}

// The addresses to listen on: every local one of both families, or those given.
common::Status Endpoints(const std::vector<std::string>& bindings, uint16_t port,
                         std::vector<tcp::endpoint>* endpoints) {
  if (bindings.empty()) {
    endpoints->emplace_back(tcp::v4(), port);
    endpoints->emplace_back(tcp::v6(), port);
  }
  for (const std::string& address : bindings) {
    std::error_code error;
    asio::ip::address parsed = asio::ip::make_address(address, error);
    if (error) return common::Status::Error("Not an IP address to listen on: " + address);
    endpoints->emplace_back(parsed, port);
  }
  return common::Status::OK();
}

// How the loops take their connections from one address. kOneQueue: every further loop has its
// own handle of the listening socket, so that all take connections from one queue (the reactor:
// epoll wakes one waiting loop per connection, in turn). kQueueEach: every loop listens on a
// socket of its own, with its own queue, among which the system spreads connections; that is
// for io_uring, whose accepts on one shared queue all went to the same loop, the others idle.
// Where the platform cannot do either, loop 0 accepts for the loops left and hands each
// connection over.
enum class Sharing { kNone, kOneQueue, kQueueEach };

// Gives every further loop its way to the address's connections (see Sharing), and returns the
// loops left without one, for loop 0 to accept for.
std::vector<EventLoop*> ShareListener(const ListeningSocket& listener, int deferral,
                                      std::vector<std::unique_ptr<EventLoop>>& loops,
                                      Sharing sharing) {
  std::vector<EventLoop*> served_by_first{loops[0].get()};
  for (size_t i = 1; i < loops.size(); ++i) {
    std::optional<platform::NativeSocket> copy;
    if (sharing == Sharing::kQueueEach) {
      const platform::Listening beside = platform::ListenBeside(listener.socket, deferral);
      if (beside.error == 0) copy = beside.socket;
    }
    if (!copy && sharing != Sharing::kNone) {
      copy = platform::DuplicateListeningSocket(listener.socket);
    }
    if (!copy) {
      served_by_first.push_back(loops[i].get());
      continue;
    }
    ListeningSocket shared = listener;
    shared.socket = *copy;
    loops[i]->AddListener(shared, {loops[i].get()});
  }
  return served_by_first;
}

// Binds every address and hands each listening socket to the loops. *deferring is set when
// the system defers accepting on them. On an error, what is bound so far belongs to the loops,
// which close it when they go.
// `every_address`: the endpoints are the wildcards of both families, not addresses given.
common::Status ListenOnAll(const std::vector<tcp::endpoint>& endpoints, bool every_address,
                           uint16_t port, std::chrono::seconds accept_deferral, Sharing sharing,
                           std::vector<std::unique_ptr<EventLoop>>& loops, bool* deferring) {
  size_t listening = 0;
  const int deferral = static_cast<int>(accept_deferral.count());
  const bool queue_each = sharing == Sharing::kQueueEach && loops.size() > 1;
  for (const tcp::endpoint& endpoint : endpoints) {
    const platform::Listening bound =
        platform::ListenOn(endpoint.data(), endpoint.size(), deferral, queue_each);
    if (bound.error != 0) {
      // A system without IPv6 is served on IPv4 alone; an IPv6 address given by name must be
      // served, or the start fails naming it.
      if (every_address && endpoint.address().is_v6() &&
          platform::IsAddressUnavailable(bound.error)) {
        continue;
      }
      return ListenError(port, endpoint, bound.error);
    }
    *deferring = *deferring || bound.deferring;
    const ListeningSocket listener{bound.socket, endpoint.address().is_v6(), bound.port};
    std::vector<EventLoop*> targets = ShareListener(listener, deferral, loops, sharing);
    loops[0]->AddListener(listener, std::move(targets));
    ++listening;
  }
  if (listening == 0) {
    return common::Status::Error("Cannot listen on TCP port " + std::to_string(port) +
                                 ": no address to bind");
  }
  return common::Status::OK();
}

}  // namespace

HttpServer::HttpServer() = default;

HttpServer::~HttpServer() { Stop(); }

common::Status HttpServer::Start() {
  if (Active()) throw std::logic_error("HttpServer::Start: already active");
  if (!OnCommandGet) throw std::logic_error("HttpServer::Start: no OnCommandGet handler");
  std::vector<tcp::endpoint> endpoints;
  if (common::Status given = Endpoints(Bindings, DefaultPort, &endpoints); !given.ok()) {
    return given;
  }
  auto state = std::make_unique<ServerState>();
  state->limits = limits;
  // A connection past the descriptor limit would wait in the system's queue instead of being
  // refused at once: the cap never exceeds what the process can open.
  long descriptors = platform::PrepareProcessForServing() - kReservedDescriptors;
  state->limits.max_connections =
      static_cast<int>(std::clamp<long>(descriptors, 1, limits.max_connections));
  state->handler = OnCommandGet;
  state->on_loop_failure = OnLoopFailure;
  state->before_loop_waits = BeforeLoopWaits;

  // Loops that never run close what they were given when they go.
  const unsigned loop_count =
      LoopCount(thread_count, std::getenv("QUORVAN_EVENT_LOOPS"), platform::ProcessCpuAllowance());
  state->loop_count = loop_count;
  EventLoops made = MakeEventLoops(*state, loop_count);
  loop_kind_ = EventLoopKindName(made.kind);
  loop_fallback_ = std::move(made.fallback);
  std::vector<std::unique_ptr<EventLoop>> loops = std::move(made.loops);
  bool deferring = false;
  Sharing sharing = Sharing::kNone;
  if (share_listening_sockets) {
    sharing = made.kind == EventLoopKind::kIoUring ? Sharing::kQueueEach : Sharing::kOneQueue;
  }
  if (common::Status listening = ListenOnAll(endpoints, Bindings.empty(), DefaultPort,
                                             limits.accept_deferral, sharing, loops, &deferring);
      !listening.ok()) {
    return listening;
  }
  // A connection taken in before its first bytes has waited out the deferral already: its idle
  // time is counted from the connect, not from the accept (a little less, so never early).
  if (deferring) {
    state->silent_arrival_credit =
        std::chrono::duration_cast<std::chrono::milliseconds>(limits.accept_deferral) * 9 / 10;
  }
  state_ = std::move(state);
  for (auto& loop : loops) loop->Run();
  loops_ = std::move(loops);
  return common::Status::OK();
}

void HttpServer::Stop() {
  for (auto& loop : loops_) loop->Shutdown();
  for (auto& loop : loops_) loop->Join();
  loops_.clear();
  state_.reset();
}

std::vector<uint16_t> HttpServer::LocalPorts() const { return loops_.at(0)->LocalPorts(); }

}  // namespace net
