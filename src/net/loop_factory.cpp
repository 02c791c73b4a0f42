/*
 * Builds a server's event loops, trying io_uring first where it is compiled in and otherwise using
 * the reactor, with the reason kept in the result. CheckEventLoopSettings reads the environment
 * afresh on each call and reports malformed values, while the choice of kind rests on a value
 * cached at first use. Probing runs the same construction with one loop, so its report follows the
 * path of a real start.
 */
#include "net/loop_factory.h"

#include <cstdlib>
#include <string>

#include "net/reactor_loop.h"
#ifdef QUORVAN_IO_URING
#include "net/uring_loop.h"
#endif

namespace net {
namespace {

// Read once: a process runs one kind of loop for its whole life.
[[maybe_unused]] bool ReactorForced() {
  // Anything but exactly "reactor" counts as not forced here, an empty value included; refusing
  // other words is left to CheckEventLoopSettings.
  static const bool forced = [] {
    const char* wanted = std::getenv("QUORVAN_EVENT_LOOP");
    return wanted != nullptr && std::string(wanted) == "reactor";
  }();
  return forced;
}

[[maybe_unused]] EventLoopKind Preferred() {
#ifdef QUORVAN_IO_URING
  if (!ReactorForced()) return EventLoopKind::kIoUring;
#endif
  return EventLoopKind::kReactor;
}

#ifdef QUORVAN_IO_URING
// All or none: a ring refused (io_uring disabled or filtered, too little locked memory) means
// the reactor for every loop. Returns whether all `count` were made.
bool MakeUringLoops(ServerState& state, unsigned count, EventLoops* made) {
  for (unsigned i = 0; i < count; ++i) {
    std::string refusal;
    std::unique_ptr<UringLoop> loop = UringLoop::Create(state, &refusal);
    if (!loop) {
      made->fallback = "io_uring is refused (" + refusal + ")";
      // If the third of four rings is refused, the two loops already made are destroyed here, so
      // the caller adds its reactor loops to an empty list.
      made->loops.clear();
      return false;
    }
    made->loops.push_back(std::move(loop));
  }
  made->kind = EventLoopKind::kIoUring;
  return true;
}
#endif

bool IsLoopCount(std::string_view value) {
  // At most two digits, so the sum below cannot overflow; the first may not be 0, which refuses
  // "0" and "08".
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

std::string_view EventLoopKindName(EventLoopKind kind) {
  return kind == EventLoopKind::kIoUring ? "io_uring" : "reactor";
}

EventLoops MakeEventLoops(ServerState& state, unsigned count) {
  EventLoops made;
#ifdef QUORVAN_IO_URING
  if (Preferred() == EventLoopKind::kIoUring) {
    if (MakeUringLoops(state, count, &made)) return made;
  } else {
    made.fallback = "QUORVAN_EVENT_LOOP=reactor asks for it";
  }
#endif
  // Reached after a refused ring too, with made.fallback still holding the reason.
  for (unsigned i = 0; i < count; ++i) made.loops.push_back(std::make_unique<ReactorLoop>(state));
  made.kind = EventLoopKind::kReactor;
  return made;
}

EventLoopChoice ProbeEventLoop() {
  ServerState state;
  // Declared after state, which the loops are given by reference, so that they are destroyed
  // before it.
  const EventLoops made = MakeEventLoops(state, 1);
  return EventLoopChoice{made.kind, made.fallback};
}

}  // namespace net
