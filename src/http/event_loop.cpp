#include "http/event_loop.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "http/reactor_loop.h"
#ifdef QUORVAN_IO_URING
#include "http/uring_loop.h"
#endif

namespace http {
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

void FailLoop(const ServerState& state, std::string_view loop, std::string_view reason) {
  std::string message = "The ";
  message += loop;
  message += " event loop cannot go on: ";
  message += reason;
  try {
    if (state.on_loop_failure) {
      state.on_loop_failure(message);
    } else {
      std::fprintf(stderr, "%s\n", message.c_str());
      std::fflush(stderr);
    }
  } catch (...) {  // the exit below is what matters
  }
  std::_Exit(EXIT_FAILURE);
}

std::string_view EventLoopKind() { return chosen == Kind::kUring ? "io_uring" : "reactor"; }

}  // namespace http
