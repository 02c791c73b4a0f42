/*
 * Keeps recently logged keys in a list ordered by time, with a map into it for lookup; Note drops
 * the expired ones from the front, then answers under one lock.
 */
#include "app/refusal_limiter.h"

#include <iterator>

namespace app {

RefusalLimiter::RefusalLimiter(Now now, size_t capacity, Clock::duration window)
    : now_(now), capacity_(capacity), window_(window) {}

size_t RefusalLimiter::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return order_.size();
}

void RefusalLimiter::ForgetExpired(Clock::time_point now) {
  while (!order_.empty() && now - order_.front().at >= window_) {
    // The map's key is a view of the string in this node, so it must go first.
    by_key_.erase(order_.front().key);
    order_.pop_front();
  }
}

RefusalLimiter::Verdict RefusalLimiter::Note(std::string_view key) {
  key = key.substr(0, kMaxKeyBytes);
  std::lock_guard<std::mutex> lock(mutex_);
  const Clock::time_point now = now_();
  ForgetExpired(now);
  // A repeat leaves the time of the first entry as it was.
  if (by_key_.count(key) != 0) return Verdict::kQuiet;
  if (order_.size() >= capacity_) {
    if (full_said_at_ && now - *full_said_at_ < window_) return Verdict::kQuiet;
    full_said_at_ = now;
    return Verdict::kTableFull;
  }
  order_.push_back({std::string(key), now});
  auto added = std::prev(order_.end());
  by_key_.emplace(added->key, added);
  return Verdict::kLog;
}

}  // namespace app
