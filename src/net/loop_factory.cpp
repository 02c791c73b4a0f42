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

bool IsLoopCount(std::string_view value) {
  if (value.empty() || value.size() > 2 || value.front() == '0') return false;
  int count = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return false;
    count = count * 10 + (c - '0');
  }
  return count <= 64;
}

common::Status Malformed(const char* variable, std::string_view value, const char* allowed) {
  return common::Status::Error(std::string(variable) + ": \"" + std::string(value) + "\" is not " +
                               allowed);
}

}  // namespace

common::Status CheckEventLoopSettings() {
  if (const char* kind = std::getenv("QUORVAN_EVENT_LOOP");
      kind != nullptr && *kind != '\0' && std::string_view(kind) != "reactor") {
    return Malformed("QUORVAN_EVENT_LOOP", kind, "\"reactor\" (or empty, for the default)");
  }
  if (const char* count = std::getenv("QUORVAN_EVENT_LOOPS");
      count != nullptr && *count != '\0' && !IsLoopCount(count)) {
    return Malformed("QUORVAN_EVENT_LOOPS", count,
                     "a whole number from 1 to 64 (or empty, for the default)");
  }
  return common::Status::OK();
}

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
