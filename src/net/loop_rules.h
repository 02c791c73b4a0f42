#pragma once

// The rules both kinds of event loop follow, so that a connection fares alike on either.

#include <algorithm>
#include <chrono>

#include "http/limits.h"

namespace net {

// Accepting: a failure that concerns only the one connection, or none (see
// platform::IsTransientAcceptError), is passed over at once. Any other (no descriptors, no
// memory) would make accepting again at once spin: the loop waits this long first, and the
// pending connections wait in the system's queue meanwhile.
inline constexpr std::chrono::milliseconds kAcceptBackoff{100};

// Limits are checked by a sweep over the loop's connections, armed only while there are some
// (an idle loop does nothing): its interval, and so the limits' granularity, is a twentieth of
// the shorter time limit.
inline std::chrono::milliseconds SweepInterval(const http::Limits& limits) {
  return std::max(std::min(limits.idle_timeout, limits.request_timeout) / 20,
                  std::chrono::milliseconds(1));
}

// Once the whole answer is out. Closing a socket that still has unread input makes the system
// reset the connection, which can destroy the answer before the client has read it. So when
// the client has sent more, the sending side is shut down first and the rest is read and
// dropped until the client closes or a limit strikes (Exchange::StartLingering). A stopping
// server closes at once. The io_uring loop decides before sending where the request came alone
// (Exchange::MoreThanTheRequest) and its answer is small: it sends, drops what has come
// meanwhile and closes, in one chain (see UringConnection::ClosesWithTheAnswer).
enum class AfterAnswer { kClose, kLinger };
constexpr AfterAnswer AfterAnswerSent(bool client_sent_more, bool shutting_down) {
  return client_sent_more && !shutting_down ? AfterAnswer::kLinger : AfterAnswer::kClose;
}

}  // namespace net
