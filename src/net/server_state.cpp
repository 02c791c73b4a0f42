#include "net/server_state.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace net {

void ServerState::FailLoop(std::string_view loop, std::string_view reason) const {
  // Several loops meet the same refusal at once: the first reports it and ends the process; the
  // others wait for that end instead of saying the same again.
  static std::atomic<bool> failing{false};
  if (failing.exchange(true)) {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  std::string message = "The ";
  message += loop;
  message += " event loop cannot go on: ";
  message += reason;
  try {
    if (on_loop_failure) {
      on_loop_failure(message);
    } else {
      std::fprintf(stderr, "%s\n", message.c_str());
      std::fflush(stderr);
    }
  } catch (...) {  // the exit below is what matters
  }
  std::_Exit(EXIT_FAILURE);
}

}  // namespace net
