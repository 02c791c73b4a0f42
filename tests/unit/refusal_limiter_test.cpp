#include "app/refusal_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/background_log.h"

namespace {

using app::RefusalLimiter;
using Verdict = RefusalLimiter::Verdict;
using namespace std::chrono_literals;

// The limiter's clock: a function without state of its own, so the test's time is a global.
RefusalLimiter::Clock::time_point test_now{};
RefusalLimiter::Clock::time_point TestNow() { return test_now; }

const char* Name(Verdict verdict) {
  switch (verdict) {
    case Verdict::kLog:
      return "log";
    case Verdict::kQuiet:
      return "quiet";
    case Verdict::kTableFull:
      return "table full";
  }
  return "?";
}

// A table of three keys at most, over a window of ten minutes: each step moves the clock on by
// `after`, then notes `key`.
TEST(RefusalLimiter, LogsEachKeyOncePerWindowAndBoundsTheTable) {
  struct Step {
    std::chrono::seconds after;
    std::string key;
    Verdict expected;
  };
  const std::string long_key(RefusalLimiter::kMaxKeyBytes, 'x');
  const Step steps[] = {
      {0s, "origin a", Verdict::kLog},
      {0s, "origin a", Verdict::kQuiet},
      {1s, "origin A", Verdict::kLog},        // keys are compared byte for byte
      {1s, long_key + "y", Verdict::kLog},    // cut to its bound
      {0s, long_key + "z", Verdict::kQuiet},  // the same key, once cut
      {0s, "origin b", Verdict::kTableFull},  // three kept, none expired: the table is full
      {0s, "origin c", Verdict::kQuiet},      // that is said once per window
      {597s, "origin a", Verdict::kQuiet},    // 599 s after it was logged
      {1s, "origin a", Verdict::kLog},        // 600 s: logged again
      {0s, "origin c", Verdict::kQuiet},      // still full
      {1s, "origin c", Verdict::kLog},        // "origin A" expired: room for one
      {1s, "origin d", Verdict::kLog},        // and the long key
      {0s, "origin e", Verdict::kTableFull},  // full again, 600 s after the first notice
      {0s, "origin f", Verdict::kQuiet},
      {1200s, "origin f", Verdict::kLog},  // everything expired
  };
  test_now = RefusalLimiter::Clock::time_point{} + 1h;
  RefusalLimiter limiter(&TestNow, 3, 10min);
  int number = 0;
  for (const Step& step : steps) {
    ++number;
    test_now += step.after;
    const Verdict verdict = limiter.Note(step.key);
    EXPECT_EQ(verdict, step.expected) << "step " << number << " (" << step.key.substr(0, 20)
                                      << "): " << Name(verdict) << ", not " << Name(step.expected);
    EXPECT_LE(limiter.size(), 3u) << "step " << number;
  }
}

// A flood of distinct keys: the table stops at its bound, with one notice per window.
TEST(RefusalLimiter, AFloodOfDistinctKeysKeepsTheDefaultBound) {
  test_now = RefusalLimiter::Clock::time_point{} + 1h;
  RefusalLimiter limiter(&TestNow);
  int logged = 0;
  int notices = 0;
  for (int i = 0; i < 10000; ++i) {
    if (i % 100 == 0) test_now += 1s;  // 100 s in all: within one window
    const Verdict verdict = limiter.Note("https://" + std::to_string(i) + ".example");
    logged += verdict == Verdict::kLog;
    notices += verdict == Verdict::kTableFull;
  }
  EXPECT_EQ(logged, 256);
  EXPECT_EQ(notices, 1);
  EXPECT_EQ(limiter.size(), 256u);
}

// Every event loop asks at once: each key is logged once, whichever thread asks first.
TEST(RefusalLimiter, ThreadsNotingTheSameKeysLogEachOnce) {
  RefusalLimiter limiter(&RefusalLimiter::Clock::now, 1000);
  std::atomic<int> logged{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        if (limiter.Note("key " + std::to_string(i)) == Verdict::kLog) ++logged;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(logged.load(), 1000);
}

// A sink that does not take its lines (a stuck system log) holds no writer: lines beyond the
// queue's bound are counted, and the next line written says how many were lost.
TEST(BackgroundLog, ASlowSinkNeitherHoldsTheWriterNorGrowsTheQueue) {
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  std::vector<std::string> written;
  {
    app::BackgroundLog log(
        [&](const std::string& line) {
          std::unique_lock<std::mutex> lock(mutex);
          changed.wait(lock, [&] { return released; });
          written.push_back(line);
        },
        2);
    log.Write("first");  // taken by the thread, which then waits in the sink
    for (int i = 0; i < 100000; ++i) {
      log.Write("filler");
      std::this_thread::yield();
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      released = true;
    }
    changed.notify_all();
    for (int i = 0; i < 1000 &&
                    [&] {
                      std::lock_guard<std::mutex> lock(mutex);
                      return written.size() < 3;
                    }();
         ++i) {
      std::this_thread::sleep_for(10ms);
    }
    log.Write("last");
    for (int i = 0; i < 1000 &&
                    [&] {
                      std::lock_guard<std::mutex> lock(mutex);
                      return written.empty() || written.back() != "last";
                    }();
         ++i) {
      std::this_thread::sleep_for(10ms);
    }
  }
  // In order: "first", the fillers the queue had room for (at most its bound at a time), and
  // "last". Lines that found it full are not written, but counted: the notes on the lines
  // written next add up to them.
  std::vector<std::string> texts;
  size_t fillers = 0;
  size_t lost = 0;
  const std::string note = " earlier entries were not logged: the system log was too slow";
  for (const std::string& line : written) {
    const size_t open = line.find(" (");
    texts.push_back(line.substr(0, open));
    fillers += texts.back() == "filler";
    if (open != std::string::npos) {
      EXPECT_NE(line.find(note), std::string::npos) << line;
      lost += std::stoul(line.substr(open + 2));
    }
  }
  ASSERT_GE(texts.size(), 3u);
  EXPECT_LE(fillers, 2u * 2u);  // the queue, filled at most twice (before and after "first" left)
  EXPECT_EQ(texts.front(), "first");
  EXPECT_EQ(texts.back(), "last");
  EXPECT_EQ(fillers + lost, 100000u);
}

}  // namespace
