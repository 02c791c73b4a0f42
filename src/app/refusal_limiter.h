#pragma once

// How often the report-only list of origins may say "would refuse": once per origin and reason
// in each window (ten minutes by default), and for a bounded number of them at once. A flood of
// made-up origins then costs a fixed table and, once that is full, one entry per window saying
// that further ones go unlogged; neither memory nor the log grows with the flood.
//
// Pure: no I/O, the clock given (as http::ExchangeRules::now is), so that a table of cases
// checks the window, the bound and the keys. Thread-safe: every event loop asks at once.

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace app {

class RefusalLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = Clock::time_point (*)();

  enum class Verdict {
    kLog,        // write the entry for this key
    kQuiet,      // logged within the window, or the table is full and that was said already
    kTableFull,  // the table is full: write, instead of this key's, that further keys go unlogged
  };

  static constexpr size_t kDefaultCapacity = 256;
  static constexpr Clock::duration kDefaultWindow = std::chrono::minutes(10);
  // Keys longer than this are cut: what the table keeps per key stays bounded whatever a
  // request's headers hold, and a longer text adds nothing a reader of the log needs.
  static constexpr size_t kMaxKeyBytes = 256;

  explicit RefusalLimiter(Now now = &Clock::now, size_t capacity = kDefaultCapacity,
                          Clock::duration window = kDefaultWindow);
  RefusalLimiter(const RefusalLimiter&) = delete;
  RefusalLimiter& operator=(const RefusalLimiter&) = delete;

  // Whether the refusal named by `key` (its origin and reason) is to be logged now.
  Verdict Note(std::string_view key);

  size_t capacity() const { return capacity_; }
  Clock::duration window() const { return window_; }
  size_t size() const;  // the keys kept at present

 private:
  struct Logged {
    std::string key;
    Clock::time_point at;
  };
  void ForgetExpired(Clock::time_point now);

  const Now now_;
  const size_t capacity_;
  const Clock::duration window_;
  mutable std::mutex mutex_;
  // In the order logged, so oldest first (the clock is steady): expired ones are in front.
  std::list<Logged> order_;
  std::unordered_map<std::string_view, std::list<Logged>::iterator> by_key_;  // views into order_
  std::optional<Clock::time_point> full_said_at_;
};

}  // namespace app
