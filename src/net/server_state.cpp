#include "net/server_state.h"

#include <cstdio>
#include <cstdlib>

namespace net {

void ServerState::FailLoop(std::string_view loop, std::string_view reason) const {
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
