#include "memory_key_storage.h"

#include <future>
#include <utility>

namespace testsupport {
namespace {

// True for the n-th call of those counted (1 for the first) when every `every`-th fails.
bool Fails(unsigned nth, unsigned every) { return every != 0 && nth % every == 0; }

}  // namespace

MemoryKeyStorage::MemoryKeyStorage(Faults faults) : faults_(faults), worker_([this] { Work(); }) {}

MemoryKeyStorage::~MemoryKeyStorage() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    wake_.notify_one();
  }
  worker_.join();
}

void MemoryKeyStorage::Load(keystore::LoadDone done) {
  unsigned nth;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    nth = ++loads_;
  }
  Queue([this, nth, done = std::move(done)] {
    keystore::LoadResult loaded;
    if (Fails(nth, faults_.failing_load_every)) {
      loaded.status = common::Status::Error(std::string(kLoadFailure));
    } else {
      std::lock_guard<std::mutex> lock(mutex_);
      loaded.content = held_;
    }
    done(loaded);
  });
}

void MemoryKeyStorage::Save(const std::string& key, keystore::SaveDone done,
                            keystore::SaveStarting starting) {
  unsigned nth;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    nth = ++saves_;
  }
  Queue([this, nth, key, done = std::move(done), starting = std::move(starting)] {
    if (starting && !starting()) return;  // withdrawn
    keystore::SaveResult saved;
    if (Fails(nth, faults_.failing_save_every)) {
      saved.status = common::Status::Error(std::string(kSaveFailure));
    } else {
      Hold(std::make_shared<const std::string>(keystore::kKeyFileMarker + key));
    }
    done(saved);
  });
}

void MemoryKeyStorage::Hold(std::shared_ptr<const std::string> content) {
  std::lock_guard<std::mutex> lock(mutex_);
  held_ = std::move(content);
}

std::shared_ptr<const std::string> MemoryKeyStorage::Held() {
  std::promise<void> reached;
  Queue([&reached] { reached.set_value(); });
  reached.get_future().wait();
  std::lock_guard<std::mutex> lock(mutex_);
  return held_;
}

unsigned MemoryKeyStorage::loads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return loads_;
}

unsigned MemoryKeyStorage::saves() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return saves_;
}

void MemoryKeyStorage::Queue(std::function<void()> job) {
  std::lock_guard<std::mutex> lock(mutex_);
  jobs_.push_back(std::move(job));
  wake_.notify_one();
}

// Runs the jobs in the order queued; at the end, those still queued first.
void MemoryKeyStorage::Work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    if (jobs_.empty()) return;
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // its captures go outside the lock
    lock.lock();
  }
}

}  // namespace testsupport
