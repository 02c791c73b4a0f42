#include "net/loop_factory.h"

#include <atomic>
#include <cstdlib>
#include <string>

#include "net/reactor_loop.h"
#ifdef QUORVAN_IO_URING
#include "net/uring_loop.h"
#endif

namespace net {
namespace {

enum class Kind { kReactor, kUring };

// Read once: a process runs one kind of loop for its whole life.
[[maybe_unused]] bool ReactorForced() {
  static const bool forced = [] {
    const char* wanted = std::getenv("QUORVAN_EVENT_LOOP");
    return wanted != nullptr && std::string(wanted) == "reactor";
  }();
  return forced;
}

Kind Preferred() {
#ifdef QUORVAN_IO_URING
  if (!ReactorForced()) return Kind::kUring;
#endif
  return Kind::kReactor;
}

// The kind the last MakeEventLoops chose, for EventLoopKind.
std::atomic<Kind> chosen{Preferred()};

}  // namespace

std::vector<std::unique_ptr<EventLoop>> MakeEventLoops(ServerState& state, unsigned count,
                                                       std::string* fallback) {
  std::vector<std::unique_ptr<EventLoop>> loops;
  fallback->clear();
#ifdef QUORVAN_IO_URING
  if (Preferred() == Kind::kUring) {
    // All or none: a ring refused (io_uring disabled or filtered, too little locked memory)
    // means the reactor for every loop.
    for (unsigned i = 0; i < count; ++i) {
      std::string refusal;
      std::unique_ptr<UringLoop> loop = UringLoop::Create(state, &refusal);
      if (!loop) {
        *fallback = "io_uring is refused (" + refusal + ")";
        break;
      }
      loops.push_back(std::move(loop));
    }
    if (loops.size() == count) {
      chosen = Kind::kUring;
      return loops;
    }
    loops.clear();
  } else {
    *fallback = "QUORVAN_EVENT_LOOP=reactor asks for it";
  }
#endif
  for (unsigned i = 0; i < count; ++i) loops.push_back(std::make_unique<ReactorLoop>(state));
  chosen = Kind::kReactor;
  return loops;
}

std::string_view EventLoopKind() { return chosen == Kind::kUring ? "io_uring" : "reactor"; }

}  // namespace net
