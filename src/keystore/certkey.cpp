#include "keystore/certkey.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace keystore {
namespace {

using Clock = std::chrono::steady_clock;

// Below this many waiting for the reader or the writer, those answered at the bound are kept.
constexpr size_t kDropAnsweredFrom = 64;

// Only the writer thread replaces the file. Where a reader keeps a rename from replacing the
// file (platform::kReadersHoldOffReplace), the rename takes `file_mutex` exclusively, which
// readers then hold shared while they open and read: readers wait for the rename, never for a
// flush to disk. Elsewhere readers take no lock, so that a read held up by a file system that
// stops answering holds up no save.
std::shared_mutex file_mutex;

std::string CannotWrite(const std::string& path, const std::string& reason) {
  return "Cannot write file \"" + path + "\". " + reason;
}

std::string CannotOpen(const std::string& path, const std::string& reason) {
  return "Cannot open file \"" + path + "\". " + reason;
}

std::string NoAnswerWithin() {
  return "The file system did not answer within " + std::to_string(kFileSystemBound.count()) +
         " s.";
}

// The one thread of a worker of the key store (the reader, the writer, the watchman): started
// by the first work, then kept, waiting for more without waking, so that under load the same
// thread takes each request (starting one for each was a tenth of a /GETCERTKEY's cost,
// bench/RESULTS.md). Before the process forks, a thread that waits is ended and joined, so that
// the child, which inherits no thread, starts its own (one held in a file system is left: a
// child forked then waits for it, as for any thread held there). Guarded by its owner's mutex,
// which every call holds.
class WorkerThread {
 public:
  bool running() const { return running_; }
  bool ending() const { return ending_; }

  // Starts `run` unless it runs; false, with the system's reason, when the process can have no
  // further thread (out of memory or of threads).
  bool Ensure(const std::function<void()>& run, std::string* reason) {
    if (running_) return true;
    try {
      thread_ = std::thread(run);  // one ended for a fork has been joined
    } catch (const std::system_error& failure) {
      *reason = failure.code().message();
      return false;
    }
    running_ = true;
    return true;
  }

  // For the thread: waits on `wake` until `ready` holds or it is to end, and at most until
  // `until` where given.
  template <typename Ready>
  void Wait(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
            std::optional<Clock::time_point> until, Ready ready) {
    const auto done = [&] { return ending_ || ready(); };
    waiting_ = true;
    if (until) {
      wake.wait_until(lock, *until, done);
    } else {
      wake.wait(lock, done);
    }
    waiting_ = false;
  }
  bool waiting() const { return waiting_; }

  // After a fork, for a thread ended before it that left work (or saw work come while it
  // ended): the parent starts a new one for it. In the child the work is the parent's and no
  // thread is started, so that the child's own work waits as for a thread held in a file system.
  void ResumeAfterFork(bool in_parent, bool work_left, const std::function<void()>& run) {
    if (running_ || !work_left) return;
    std::string ignored;  // work left without a thread is answered at the bound, or by nobody
    if (in_parent) Ensure(run, &ignored);
    if (!in_parent) running_ = true;
  }

  // For the thread, as its last step under the lock.
  void Ended(std::condition_variable& changed) {
    running_ = false;
    ending_ = false;
    changed.notify_all();
  }

  // Before a fork: a thread that waits ends, and is joined. The lock is held on return.
  void EndIfWaiting(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                    std::condition_variable& changed) {
    if (!running_ || !waiting_) return;
    ending_ = true;
    wake.notify_all();
    changed.wait(lock, [&] { return !running_; });
    thread_.join();
  }

 private:
  std::thread thread_;
  bool running_ = false;
  bool waiting_ = false;  // for work, or for a deadline
  bool ending_ = false;   // told to end before a fork
};

void EndWaitingThreadsBeforeFork();
void ResumeAfterForkInParent();
void ResumeAfterForkInChild();

// The workers' threads are ended around a fork from the first start of any of them on.
void CallAroundForkOnce() {
  static const bool registered = [] {
    platform::CallAroundFork(EndWaitingThreadsBeforeFork, ResumeAfterForkInParent,
                             ResumeAfterForkInChild);
    return true;
  }();
  (void)registered;
}

// Answers loads and saves whose file system has not answered within kFileSystemBound, on a
// thread of its own: the reader's or the writer's thread may be held in the file system for
// good. Neither a watch nor its forgetting is told to the thread (under load that would wake it
// for each request): it looks again at the deadline of the first watch it saw, or, seeing none,
// one bound later, which no watch made meanwhile can be due before; seeing none twice, it waits
// until a watch wakes it. Never destroyed, like the reader: a watch may outlive the program's
// static objects.
class Watchman {
 public:
  using Expire = std::function<void()>;

  // Has `expire` called once kFileSystemBound has passed, unless forgotten before. False, taking
  // nothing, when the thread is not running and cannot be started; *reason then says why.
  bool Watch(Expire expire, uint64_t* id, std::string* reason) {
    std::lock_guard<std::mutex> lock(mutex_);
    CallAroundForkOnce();
    if (!thread_.Ensure([this] { Run(); }, reason)) return false;
    *id = next_id_++;
    watched_.emplace(*id, Watched{Clock::now() + kFileSystemBound, std::move(expire)});
    if (asleep_) due_.notify_one();
    return true;
  }

  void Forget(uint64_t id) {
    Expire released;  // goes outside the lock
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = watched_.find(id);
    if (found == watched_.end()) return;
    released = std::move(found->second.expire);
    watched_.erase(found);
  }

  void BeforeFork() {
    lock_ = std::unique_lock<std::mutex>(mutex_);
    thread_.EndIfWaiting(lock_, due_, changed_);
  }
  void AfterFork(bool in_parent) {
    thread_.ResumeAfterFork(in_parent, !watched_.empty(), [this] { Run(); });
    lock_.unlock();
  }

 private:
  struct Watched {
    Clock::time_point deadline;
    Expire expire;
  };

  // Every watch has the same bound, so the order of the ids is the order of the deadlines.
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    bool none_last_time = false;
    while (!thread_.ending()) {
      if (watched_.empty()) {
        asleep_ = none_last_time;
        const auto look_again =
            asleep_ ? std::nullopt : std::optional(Clock::now() + kFileSystemBound);
        thread_.Wait(lock, due_, look_again, [&] { return !watched_.empty(); });
        asleep_ = false;
        none_last_time = watched_.empty();
        continue;
      }
      none_last_time = false;
      auto first = watched_.begin();
      // A copy: the watch may be forgotten, and its entry gone, while this waits.
      const Clock::time_point deadline = first->second.deadline;
      if (Clock::now() < deadline) {
        thread_.Wait(lock, due_, deadline, [] { return false; });
        continue;
      }
      Expire expire = std::move(first->second.expire);
      watched_.erase(first);
      lock.unlock();
      expire();
      expire = nullptr;
      lock.lock();
    }
    thread_.Ended(changed_);
  }

  std::mutex mutex_;
  std::unique_lock<std::mutex> lock_;    // held from before a fork to after it
  std::condition_variable due_;          // a watch for a thread asleep, or the end before a fork
  std::condition_variable changed_;      // the thread has ended
  std::map<uint64_t, Watched> watched_;  // guarded by mutex_
  uint64_t next_id_ = 0;                 // guarded by mutex_
  bool asleep_ = false;                  // guarded by mutex_: waits for a watch to wake it
  WorkerThread thread_;                  // guarded by mutex_
};

Watchman& TheWatchman() {
  static Watchman* watchman = new Watchman;  // never destroyed, see above
  return *watchman;
}

// Drops the tickets answered at the bound from those waiting for a thread held in the file
// system, each time their number has doubled: what was asked while a file system did not answer,
// however long, is not all kept until it does.
template <typename Ticket>
void DropAnswered(std::vector<std::shared_ptr<Ticket>>& waiting, size_t& drop_at) {
  if (waiting.size() < drop_at) return;
  std::erase_if(waiting, [](const std::shared_ptr<Ticket>& ticket) { return ticket->Answered(); });
  drop_at = std::max<size_t>(kDropAnsweredFrom, 2 * waiting.size());
}

// A worker that a thread handing over its requests in rounds wakes at the round's end.
class Wakeable {
 public:
  virtual void WakeIfWorkWaits() = 0;

 protected:
  ~Wakeable() = default;  // never destroyed through this
};

// The wakes a thread that calls HandOverRound owes at its round's end (the reader, the writer:
// at most two, never destroyed).
struct RoundOfThisThread {
  bool handed_over_in_rounds = false;
  std::vector<Wakeable*> owed;

  void Owe(Wakeable* worker) {
    if (std::find(owed.begin(), owed.end(), worker) == owed.end()) owed.push_back(worker);
  }
};
thread_local RoundOfThisThread this_thread_round;

// A thread that takes what waits for it in turns: each turn hands every ticket waiting when it
// begins to `Derived::Turn` at once, outside the lock. Started by the first ticket, it then
// waits for the next (see WorkerThread). Derived classes are never destroyed (see the reader
// and the writer).
template <typename Derived, typename Ticket>
class TurnThread : public Wakeable {
 public:
  using Batch = std::vector<std::shared_ptr<Ticket>>;

  // Returns false, taking nothing, when the thread is not running and cannot be started;
  // *reason then says why.
  bool Enqueue(std::shared_ptr<Ticket> ticket, std::string* reason) {
    std::lock_guard<std::mutex> lock(mutex_);
    CallAroundForkOnce();
    if (!thread_.Ensure([this] { Run(); }, reason)) return false;
    DropAnswered(waiting_, drop_at_);
    waiting_.push_back(std::move(ticket));
    if (!thread_.waiting()) return true;  // it takes the ticket with its next turn
    if (this_thread_round.handed_over_in_rounds) {
      this_thread_round.Owe(this);
    } else {
      work_.notify_one();
    }
    return true;
  }

  void WakeIfWorkWaits() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (thread_.waiting() && !waiting_.empty()) work_.notify_one();
  }

  void BeforeFork() {
    lock_ = std::unique_lock<std::mutex>(mutex_);
    thread_.EndIfWaiting(lock_, work_, changed_);
  }
  // A thread ended for the fork had nothing waiting, but work may have come while it ended.
  void AfterFork(bool in_parent) {
    thread_.ResumeAfterFork(in_parent, !waiting_.empty(), [this] { Run(); });
    lock_.unlock();
  }

 protected:
  std::mutex mutex_;
  std::condition_variable changed_;  // notified when the thread ends
  Batch turn_;                       // guarded by mutex_ (written by the thread, between turns)
  WorkerThread thread_;              // guarded by mutex_

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!thread_.ending()) {
      if (waiting_.empty()) {
        thread_.Wait(lock, work_, std::nullopt, [&] { return !waiting_.empty(); });
        continue;
      }
      turn_.swap(waiting_);
      lock.unlock();
      static_cast<Derived*>(this)->Turn(turn_);
      lock.lock();
      Batch done;
      done.swap(turn_);  // the callbacks' captures go before the next turn, outside the lock
      lock.unlock();
      done.clear();
      lock.lock();
    }
    thread_.Ended(changed_);
  }

  std::condition_variable work_;        // something waits, or the thread is to end
  std::unique_lock<std::mutex> lock_;   // held from before a fork to after it
  Batch waiting_;                       // guarded by mutex_
  size_t drop_at_ = kDropAnsweredFrom;  // guarded by mutex_
};

// A save from its request to its one answer, which the writer gives with the replace's outcome
// or the watchman at the bound, whichever comes first.
struct SaveTicket {
  enum class Stage {
    kWaiting,    // for the writer: nothing of it has been written
    kPreparing,  // its content is being written beside the key file, which is untouched
    kRenaming,   // the rename over the key file is under way
    kRenamed,    // the key is in place; the rename is being made durable
    kAnswered,   // or withdrawn: nothing of it is done any more
  };

  std::string path;
  std::string content;
  SaveDone done;
  SaveStarting starting;
  uint64_t watch = 0;
  std::mutex mutex;
  Stage stage = Stage::kWaiting;  // guarded by mutex

  // Gives `result` unless answered already; the caller holds `mutex`.
  void Answer(const SaveResult& result) {
    if (stage == Stage::kAnswered) return;
    stage = Stage::kAnswered;
    TheWatchman().Forget(watch);
    SaveDone answer = std::move(done);
    answer(result);
  }

  bool Answered() {
    std::lock_guard<std::mutex> lock(mutex);
    return stage == Stage::kAnswered;
  }

  // What the bound ran out in the middle of.
  SaveResult Overdue() const {
    SaveResult result;
    switch (stage) {
      case Stage::kRenaming:
        result.status = common::Status::Error(CannotWrite(
            path, NoAnswerWithin() +
                      " It was replacing the file, which holds either the key it held before or " +
                      content.substr(1)));
        break;
      case Stage::kRenamed:  // as a flush that failed: the key is in place
        result.not_durable = "Key file \"" + path +
                             "\" replaced, but its directory was not flushed to disk: the new "
                             "key may not survive a crash. " +
                             NoAnswerWithin();
        break;
      default:  // nothing was written, and nothing will be
        result.status = common::Status::Error(CannotWrite(path, NoAnswerWithin()));
        break;
    }
    return result;
  }
};

using Tickets = std::vector<std::shared_ptr<SaveTicket>>;

// Moves every ticket of `tickets` at stage `from` on to `to`; those elsewhere (answered at the
// bound meanwhile) are dropped from the list.
void Advance(Tickets& tickets, SaveTicket::Stage from, SaveTicket::Stage to) {
  std::erase_if(tickets, [&](const std::shared_ptr<SaveTicket>& ticket) {
    std::lock_guard<std::mutex> lock(ticket->mutex);
    if (ticket->stage != from) return true;
    ticket->stage = to;
    return false;
  });
}

// The outcome of one durable replace of `path` with the content of the last of `tickets`, which
// are answered with it: an error when the content could not be put in place, not_durable when
// the rename could not be made durable. Only the tickets still unanswered when a step begins
// take part in it; the rename is made only while the one whose content it puts in place does.
void ReplaceFor(Tickets tickets) {
  const std::string path = tickets.back()->path;
  const std::string content = tickets.back()->content;
  const SaveTicket* written = tickets.back().get();
  platform::ErrorCode error = 0;
  platform::ErrorCode flush_error = 0;
  std::string reason;
  bool renamed = false;
  try {
    platform::CreateDirectoryIfMissing(platform::DirectoryOf(path));
    platform::FileReplacement replacement(path);
    error = replacement.Prepare(content);
    if (error == 0) Advance(tickets, SaveTicket::Stage::kPreparing, SaveTicket::Stage::kRenaming);
    const bool still_wanted = !tickets.empty() && tickets.back().get() == written;
    if (error == 0 && still_wanted) {
      std::unique_lock<std::shared_mutex> no_readers(file_mutex, std::defer_lock);
      if (platform::kReadersHoldOffReplace) no_readers.lock();
      error = replacement.Commit();
      renamed = error == 0;
    }
    if (renamed) {
      Advance(tickets, SaveTicket::Stage::kRenaming, SaveTicket::Stage::kRenamed);
      flush_error = replacement.Flush();
    }
    if (error != 0) {
      reason = platform::ErrorText(error);
    } else if (!renamed) {  // the one written was answered at the bound: nothing was
      reason = NoAnswerWithin();
    }
  } catch (const std::exception& failure) {  // out of memory: the file keeps its content
    reason = failure.what();
  }
  SaveResult result;
  if (!reason.empty()) {
    result.status = common::Status::Error(CannotWrite(path, reason));
  } else if (flush_error != 0) {
    result.not_durable = "Key file \"" + path +
                         "\" replaced, but its directory cannot be flushed to disk: the new key "
                         "may not survive a crash. " +
                         platform::ErrorText(flush_error);
  }
  for (const std::shared_ptr<SaveTicket>& ticket : tickets) {
    std::lock_guard<std::mutex> lock(ticket->mutex);
    ticket->Answer(result);
  }
}

// The writer thread and the saves waiting for it. Each turn takes every waiting save at once;
// per file, the last of them is written, and every save of that file is answered with its
// outcome (see the header for why that is sound). The thread is started by the first save and
// kept (see WorkerThread): a child forked while no save runs starts its own. Never destroyed,
// since its thread may be held in a file system for good; the program's exit waits for the replace
// under way (WaitForReplaceAtExit), at most until it is answered.
class Writer final : public TurnThread<Writer, SaveTicket> {
 public:
  // Until the writer is idle, or every save of its turn that has begun is answered (at the
  // bound, by the watchman, if the file system does not answer).
  void WaitForReplaceAtExit() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (thread_.running() && ReplaceUnanswered()) {
      changed_.wait_for(lock, std::chrono::milliseconds(50));
    }
  }

 private:
  bool ReplaceUnanswered() const {
    return std::any_of(turn_.begin(), turn_.end(), [](const std::shared_ptr<SaveTicket>& ticket) {
      std::lock_guard<std::mutex> lock(ticket->mutex);
      return ticket->stage != SaveTicket::Stage::kWaiting &&
             ticket->stage != SaveTicket::Stage::kAnswered;
    });
  }

  friend class TurnThread<Writer, SaveTicket>;

  // Withdrawn saves, and those answered at the bound, are neither written nor answered here.
  static void Turn(const Tickets& turn) {
    Tickets live;
    for (const std::shared_ptr<SaveTicket>& ticket : turn) {
      std::lock_guard<std::mutex> lock(ticket->mutex);
      if (ticket->stage != SaveTicket::Stage::kWaiting) continue;
      if (ticket->starting && !ticket->starting()) {
        ticket->stage = SaveTicket::Stage::kAnswered;
        TheWatchman().Forget(ticket->watch);
        continue;
      }
      live.push_back(ticket);
    }
    // Latest first: the last save of each file is the one written.
    while (!live.empty()) {
      const std::string path = live.back()->path;
      Tickets of_path;
      std::erase_if(live, [&](const std::shared_ptr<SaveTicket>& ticket) {
        if (ticket->path != path) return false;
        of_path.push_back(ticket);
        return true;
      });
      Advance(of_path, SaveTicket::Stage::kWaiting, SaveTicket::Stage::kPreparing);
      if (!of_path.empty()) ReplaceFor(std::move(of_path));
    }
  }
};

Writer& TheWriter() {
  static Writer* writer = new Writer;  // never destroyed, see above
  // Destroyed at the program's exit before anything made earlier.
  static struct ReplaceAtExit {
    ~ReplaceAtExit() { writer->WaitForReplaceAtExit(); }
  } replace_at_exit;
  return *writer;
}

// A load from its request to its one answer, which the reader gives with the file's bytes or
// the watchman at the bound, whichever comes first.
struct LoadTicket {
  std::string path;
  LoadDone done;
  uint64_t watch = 0;
  std::mutex mutex;
  bool answered = false;  // guarded by mutex

  void Answer(const LoadResult& result) {
    std::lock_guard<std::mutex> lock(mutex);
    if (answered) return;
    answered = true;
    TheWatchman().Forget(watch);
    LoadDone answer = std::move(done);
    answer(result);
  }
  bool Answered() {
    std::lock_guard<std::mutex> lock(mutex);
    return answered;
  }
};

// The reader thread: loads run there one after another, so that no event loop waits for the
// file. Each turn takes every load waiting and reads each path once for all of its loads: every
// one of them was asked for before that read began. As the writer, it is started by the first
// load and kept: a child forked while no load runs starts its own. It is never destroyed: a load
// held up by a file system that does not answer must not hold up the program's exit, and must then
// find its thread's state still there. Loads answered at the bound meanwhile are not read for.
class Reader final : public TurnThread<Reader, LoadTicket> {
 private:
  friend class TurnThread<Reader, LoadTicket>;

  // In the order asked for, one read per path; a load already answered (at the bound) starts no
  // read of its own.
  static void Turn(const Batch& batch) {
    std::vector<bool> answered(batch.size(), false);
    for (size_t first = 0; first < batch.size(); ++first) {
      if (answered[first] || batch[first]->Answered()) continue;
      const LoadResult result = LoadCertKey(batch[first]->path);
      for (size_t i = first; i < batch.size(); ++i) {
        if (answered[i] || batch[i]->path != batch[first]->path) continue;
        answered[i] = true;
        batch[i]->Answer(result);
      }
    }
  }
};

Reader& TheReader() {
  static Reader* reader = new Reader;  // never destroyed, see above
  return *reader;
}

// Loads of one path that find the bytes of the last load still held by an answer share them.
struct SharedContent {
  std::mutex mutex;
  std::string path;                          // guarded by mutex
  std::weak_ptr<const std::string> content;  // guarded by mutex
};

std::shared_ptr<const std::string> Share(const std::string& path,
                                         std::shared_ptr<const std::string> bytes) {
  static SharedContent* last = new SharedContent;  // never destroyed, like the reader
  std::lock_guard<std::mutex> lock(last->mutex);
  std::shared_ptr<const std::string> held = last->content.lock();
  if (held && last->path == path && *held == *bytes) return held;
  held = std::move(bytes);
  last->path = path;
  last->content = held;
  return held;
}

std::string RefusalText(const platform::FileRead& read) {
  switch (read.refusal) {
    case platform::ReadRefusal::kNotRegularFile:
      return "It is " + read.kind + ", not a regular file.";
    case platform::ReadRefusal::kTooLarge:
      return "It holds " + std::to_string(read.size) + " bytes, more than the " +
             std::to_string(kMaxKeyFileBytes) + " served.";
    case platform::ReadRefusal::kNone:
      break;
  }
  return platform::ErrorText(read.error);
}

// What a read of the key file at `path` found, as a load answers it.
LoadResult KeyFileLoaded(const std::string& path, const common::FileRead& read,
                         std::shared_ptr<const std::string> bytes) {
  LoadResult result;
  if (read.refusal == platform::ReadRefusal::kNone && platform::IsFileNotFound(read.error)) {
    return result;
  }
  if (!read.ok()) {
    result.status = common::Status::Error(CannotOpen(path, RefusalText(read)));
    return result;
  }
  result.content = Share(path, std::move(bytes));
  return result;
}

std::string FileContent(std::string_view key) {
  std::string content;
  content.reserve(1 + key.size());
  content += kKeyFileMarker;
  content += key;
  return content;
}

// Appends the last `width` decimal digits of `value`, zero-padded: the key's fields have fixed
// widths whatever the clock says.
void AppendDigits(uint64_t value, size_t width, std::string* out) {
  out->append(width, '0');
  for (size_t i = 0; i < width; ++i, value /= 10) {
    (*out)[out->size() - 1 - i] = static_cast<char>('0' + value % 10);
  }
}

// In this order before a fork, and the other way round after: each lock is held across it.
void EndWaitingThreadsBeforeFork() {
  TheReader().BeforeFork();
  TheWriter().BeforeFork();
  TheWatchman().BeforeFork();
}

void ResumeAfterFork(bool in_parent) {
  TheWatchman().AfterFork(in_parent);
  TheWriter().AfterFork(in_parent);
  TheReader().AfterFork(in_parent);
}

void ResumeAfterForkInParent() { ResumeAfterFork(true); }
void ResumeAfterForkInChild() { ResumeAfterFork(false); }
}  // namespace

uint32_t DrawFromSeed(uint32_t seed) {
  uint32_t next = seed * 134775813u + 1u;  // unsigned arithmetic wraps modulo 2^32
  return static_cast<uint32_t>((static_cast<uint64_t>(next) * 9999999u) >> 32);
}

bool IsWellFormedKey(std::string_view key) {
  if (key.size() != kKeyLength || key.back() != 'C') return false;
  for (char c : key.substr(0, kKeyLength - 1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string MakeCertKey(const platform::LocalDateTime& now, uint32_t seed) {
  std::string key;
  key.reserve(kKeyLength);
  AppendDigits(now.year, 4, &key);
  AppendDigits(now.month, 2, &key);
  AppendDigits(now.day, 2, &key);
  AppendDigits(now.hour, 2, &key);
  AppendDigits(now.minute, 2, &key);
  AppendDigits(now.second, 2, &key);
  AppendDigits(DrawFromSeed(seed), 7, &key);
  key += 'C';
  return key;
}

std::string MakeCertKey() {
  platform::LocalDateTime now = platform::LocalNow();
  return MakeCertKey(now, platform::HighResolutionCounterLow32());
}

std::string CertKeyFilePath() { return platform::ProgramDirectory() + std::string(kKeyFileName); }

SaveResult SaveCertKey(const std::string& path, std::string_view key) {
  std::mutex mutex;
  std::condition_variable saved;
  std::optional<SaveResult> outcome;
  SaveCertKeyAsync(path, key, [&](const SaveResult& result) {
    std::lock_guard<std::mutex> lock(mutex);
    outcome = result;
    saved.notify_one();
  });
  std::unique_lock<std::mutex> lock(mutex);
  saved.wait(lock, [&] { return outcome.has_value(); });
  return *outcome;
}

SaveResult SaveCertKey(std::string_view key) { return SaveCertKey(CertKeyFilePath(), key); }

void SaveCertKeyAsync(const std::string& path, std::string_view key, SaveDone done,
                      SaveStarting starting) {
  auto save = std::make_shared<SaveTicket>();
  save->path = path;
  save->content = FileContent(key);
  save->done = std::move(done);
  save->starting = std::move(starting);
  std::string reason;
  // Watched before the writer can take it: its answer may come at once.
  const bool watched = TheWatchman().Watch(
      [save] {
        std::lock_guard<std::mutex> lock(save->mutex);
        save->Answer(save->Overdue());
      },
      &save->watch, &reason);
  if (watched && TheWriter().Enqueue(save, &reason)) return;
  SaveResult failed;
  failed.status = common::Status::Error(CannotWrite(path, reason));
  failed.no_writer = true;
  std::lock_guard<std::mutex> lock(save->mutex);
  save->Answer(failed);
}

void SaveCertKeyAsync(std::string_view key, SaveDone done, SaveStarting starting) {
  SaveCertKeyAsync(CertKeyFilePath(), key, std::move(done), std::move(starting));
}

LoadResult LoadCertKey(const std::string& path) {
  std::string bytes;
  platform::FileRead read;
  // A rename held up by another program's handle on the file keeps this read out; that wait
  // counts towards the read's own for such a handle, so that it lasts about a second in all.
  const auto asked = std::chrono::steady_clock::now();
  {
    std::shared_lock<std::shared_mutex> no_writer(file_mutex, std::defer_lock);
    if (platform::kReadersHoldOffReplace) no_writer.lock();
    read = platform::ReadRegularFile(path, kMaxKeyFileBytes, &bytes, asked);
  }
  return KeyFileLoaded(path, read,
                       read.ok() ? std::make_shared<const std::string>(std::move(bytes)) : nullptr);
}

LoadResult LoadCertKey() { return LoadCertKey(CertKeyFilePath()); }

void LoadCertKeyAsync(const std::string& path, LoadDone done) {
  auto load = std::make_shared<LoadTicket>();
  load->path = path;
  load->done = std::move(done);
  std::string reason;
  const bool watched = TheWatchman().Watch(
      [load] {
        LoadResult overdue;
        overdue.status = common::Status::Error(CannotOpen(load->path, NoAnswerWithin()));
        load->Answer(overdue);
      },
      &load->watch, &reason);
  if (watched && TheReader().Enqueue(load, &reason)) return;
  LoadResult failed;
  failed.status = common::Status::Error(CannotOpen(path, reason));
  load->Answer(failed);
}

void LoadCertKeyAsync(LoadDone done) { LoadCertKeyAsync(CertKeyFilePath(), std::move(done)); }

void HandOverRound() {
  RoundOfThisThread& round = this_thread_round;
  round.handed_over_in_rounds = true;
  for (Wakeable* worker : round.owed) worker->WakeIfWorkWaits();
  round.owed.clear();
}

}  // namespace keystore
