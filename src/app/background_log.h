#pragma once

// Lines for the system's log written on a thread of their own. The system's log may take up to a
// second per entry where its reader is slow or stuck (see platform::SystemLogInfo); an event loop
// that wrote there itself would stop serving for that long, once per entry. Here a loop only
// hands the line over. The queue is bounded: lines that find it full are counted, not kept, and
// the next line written says how many were lost.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace app {

class BackgroundLog {
 public:
  using Sink = std::function<void(const std::string& line)>;
  static constexpr size_t kDefaultQueueBound = 64;

  explicit BackgroundLog(Sink sink, size_t queue_bound = kDefaultQueueBound);
  // Ends the thread once the line it is writing, if any, is through. Lines still queued then
  // are dropped: a log that does not read would otherwise hold the service's stop for a second
  // per line (where the log reads, the queue is empty a moment after each line came).
  ~BackgroundLog();
  BackgroundLog(const BackgroundLog&) = delete;
  BackgroundLog& operator=(const BackgroundLog&) = delete;

  // Never waits for the sink, but where no thread could be made, writes the line itself (rather
  // than lose it). Thread-safe.
  void Write(std::string line);

 private:
  void Run();

  const Sink sink_;
  const size_t queue_bound_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::string> queue_;
  size_t lost_ = 0;
  bool ending_ = false;
  std::thread thread_;  // started in the constructor's body, once the members above are there
};

}  // namespace app
