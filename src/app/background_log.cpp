#include "app/background_log.h"

#include <system_error>
#include <utility>

namespace app {

BackgroundLog::BackgroundLog(Sink sink, size_t queue_bound)
    : sink_(std::move(sink)), queue_bound_(queue_bound) {
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {  // no thread: Write writes itself
  }
}

BackgroundLog::~BackgroundLog() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ending_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void BackgroundLog::Write(std::string line) {
  if (!thread_.joinable()) {
    sink_(line);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queue_.size() >= queue_bound_) {
      ++lost_;
      return;
    }
    queue_.push_back(std::move(line));
  }
  wake_.notify_one();
}

void BackgroundLog::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return ending_ || !queue_.empty(); });
    if (ending_) return;
    std::string line = std::move(queue_.front());
    queue_.pop_front();
    if (lost_ != 0) {
      line += " (" + std::to_string(lost_) +
              " earlier entries were not logged: the system log was too slow to take them)";
      lost_ = 0;
    }
    lock.unlock();
    sink_(line);
    lock.lock();
  }
}

}  // namespace app
