#pragma once

// The connection's end of a deferred answer (see DeferredAnswer in handler.h): how an answer
// given on another thread reaches the loop, and how a stopping server gives up waiting for an
// answer whose work has not begun.
//
// Thread-safe. The state moves once, from waiting to one of three ends:
//  - committed (Commit): the work has begun something that must be finished; a stopping server
//    waits for its answer, which may still come with Send;
//  - sent (Send): the answer is on its way to the loop;
//  - abandoned (Abandon, by the loop): the connection is closed without an answer; Send does
//    nothing and Commit returns false, so that work not yet begun is never done.

#include <functional>
#include <mutex>

#include "http/response.h"

namespace http {

class AnswerChannel {
 public:
  // Hands the answer to the connection's loop. Called at most once, on the thread that sends,
  // under the channel's lock; whatever it holds of the connection or the loop it must move into
  // what it hands over, so that nothing of them is released on that thread.
  using Deliver = std::function<void(ResponseInfo&&)>;

  explicit AnswerChannel(Deliver deliver) : deliver_(std::move(deliver)) {}
  AnswerChannel(const AnswerChannel&) = delete;
  AnswerChannel& operator=(const AnswerChannel&) = delete;

  // True, and from then on the answer is awaited however the server fares; false once
  // abandoned.
  bool Commit() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ == State::kWaiting) state_ = State::kCommitted;
    return state_ == State::kCommitted;
  }

  // Delivers the answer unless it is abandoned or sent already.
  void Send(ResponseInfo&& response) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ != State::kWaiting && state_ != State::kCommitted) return;
    state_ = State::kSent;
    deliver_(std::move(response));
    deliver_ = nullptr;
  }

  // On the loop's thread: gives the answer up unless its work is committed or it is sent.
  // True when given up; the deliver function has then been released here, on that thread.
  bool Abandon() {
    Deliver released;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (state_ != State::kWaiting) return false;
      state_ = State::kAbandoned;
      released = std::move(deliver_);
    }
    return true;  // `released` goes here, outside the lock
  }

 private:
  enum class State { kWaiting, kCommitted, kSent, kAbandoned };

  std::mutex mutex_;
  State state_ = State::kWaiting;  // guarded by mutex_
  Deliver deliver_;                // guarded by mutex_
};

}  // namespace http
