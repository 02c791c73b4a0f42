#include "keystore/certkey.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace keystore {
namespace {

// Only the writer thread replaces the file. The rename also takes `file_mutex` exclusively,
// which readers hold shared while they open and read: readers wait for the rename, never for a
// flush to disk.
std::shared_mutex file_mutex;

struct PendingSave {
  std::string path;
  std::string content;
  SaveDone done;
  SaveStarting starting;
};

std::string CannotWrite(const std::string& path, const std::string& reason) {
  return "Cannot write file \"" + path + "\". " + reason;
}

std::string CannotOpen(const std::string& path, const std::string& reason) {
  return "Cannot open file \"" + path + "\". " + reason;
}

// The outcome of one durable replace: an error when the content could not be put in place,
// not_durable when the rename could not be made durable.
SaveResult Replace(const std::string& path, std::string_view content) {
  platform::ErrorCode error = 0;
  platform::ErrorCode flush_error = 0;
  std::string reason;
  try {
    platform::CreateDirectoryIfMissing(platform::DirectoryOf(path));
    platform::FileReplacement replacement(path);
    error = replacement.Prepare(content);
    if (error == 0) {
      std::unique_lock<std::shared_mutex> no_readers(file_mutex);
      error = replacement.Commit();
    }
    if (error == 0) flush_error = replacement.Flush();
    if (error != 0) reason = platform::ErrorText(error);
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
  return result;
}

// Starts a detached thread running `run`; false, with the system's reason, when the process can
// have no further thread (out of memory or of threads).
bool StartThread(std::function<void()> run, std::string* reason) {
  try {
    std::thread(std::move(run)).detach();
    return true;
  } catch (const std::system_error& failure) {
    *reason = failure.code().message();
    return false;
  }
}

// The writer thread and the saves waiting for it. Each turn takes every waiting save at once;
// per file, the last of them is written, and every save of that file is answered with its
// outcome (see the header for why that is sound). The thread is started by a save that finds
// none at work and ends when nothing waits: an idle process has no writer, and a child forked
// while no save runs starts its own.
class Writer {
 public:
  ~Writer() {  // lets the last saves finish before the program goes
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return !running_; });
  }

  // Returns false, taking nothing, when the thread is not running and cannot be started;
  // *reason then says why.
  bool Enqueue(PendingSave& save, std::string* reason) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_ && !StartThread([this] { Run(); }, reason)) return false;
    running_ = true;
    waiting_.push_back(std::move(save));
    return true;
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!waiting_.empty()) {
      std::vector<PendingSave> batch;
      batch.swap(waiting_);
      lock.unlock();
      SaveBatch(batch);
      batch.clear();  // the callbacks' captures go before the next turn
      lock.lock();
    }
    running_ = false;
    idle_.notify_all();
  }

  static void SaveBatch(std::vector<PendingSave>& batch) {
    std::vector<bool> answered(batch.size(), false);
    // Withdrawn saves are neither written nor answered.
    for (size_t i = 0; i < batch.size(); ++i) {
      answered[i] = batch[i].starting && !batch[i].starting();
    }
    // Latest first: the last save of each file is the one written.
    for (size_t last = batch.size(); last-- > 0;) {
      if (answered[last]) continue;
      const SaveResult result = Replace(batch[last].path, batch[last].content);
      for (size_t i = 0; i <= last; ++i) {
        if (answered[i] || batch[i].path != batch[last].path) continue;
        answered[i] = true;
        batch[i].done(result);
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable idle_;
  std::vector<PendingSave> waiting_;  // guarded by mutex_
  bool running_ = false;              // guarded by mutex_
};

Writer& TheWriter() {
  static Writer writer;
  return writer;
}

// The reader thread: loads run there one after another, so that no event loop waits for the
// file. Each turn takes every load waiting and reads each path once for all of its loads: every
// one of them was asked for before that read began. As the writer, it is started by a load that
// finds none at work and ends when nothing waits: an idle process has no reader, and a child
// forked while no load runs starts its own. It is never destroyed: a load held up by a file
// system that does not answer must not hold up the program's exit, and must then find its
// thread's state still there.
class Reader {
 public:
  struct PendingLoad {
    std::string path;
    LoadDone done;
  };

  // Returns false, taking nothing, when the thread is not running and cannot be started;
  // *reason then says why.
  bool Enqueue(PendingLoad& load, std::string* reason) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_ && !StartThread([this] { Run(); }, reason)) return false;
    running_ = true;
    waiting_.push_back(std::move(load));
    return true;
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!waiting_.empty()) {
      std::vector<PendingLoad> batch;
      batch.swap(waiting_);
      lock.unlock();
      LoadBatch(batch);
      batch.clear();  // the callbacks' captures go before the next turn
      lock.lock();
    }
    running_ = false;
  }

  // In the order asked for, one read per path.
  static void LoadBatch(std::vector<PendingLoad>& batch) {
    std::vector<bool> answered(batch.size(), false);
    for (size_t first = 0; first < batch.size(); ++first) {
      if (answered[first]) continue;
      const LoadResult result = LoadCertKey(batch[first].path);
      for (size_t i = first; i < batch.size(); ++i) {
        if (answered[i] || batch[i].path != batch[first].path) continue;
        answered[i] = true;
        batch[i].done(result);
      }
    }
  }

  std::mutex mutex_;
  std::vector<PendingLoad> waiting_;  // guarded by mutex_
  bool running_ = false;              // guarded by mutex_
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

}  // namespace

uint32_t DrawFromSeed(uint32_t seed) {
  uint32_t next = seed * 134775813u + 1u;  // unsigned arithmetic wraps modulo 2^32
  return static_cast<uint32_t>((static_cast<uint64_t>(next) * 9999999u) >> 32);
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

const std::string& CertKeyFilePath() {
  static const std::string path = platform::ProgramDirectory() + std::string(kKeyFileName);
  return path;
}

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
  PendingSave save{path, FileContent(key), std::move(done), std::move(starting)};
  std::string reason;
  if (TheWriter().Enqueue(save, &reason)) return;
  SaveResult failed;
  failed.status = common::Status::Error(CannotWrite(path, reason));
  failed.no_writer = true;
  save.done(failed);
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
    std::shared_lock<std::shared_mutex> no_writer(file_mutex);
    read = platform::ReadRegularFile(path, kMaxKeyFileBytes, &bytes, asked);
  }
  return KeyFileLoaded(path, read,
                       read.ok() ? std::make_shared<const std::string>(std::move(bytes)) : nullptr);
}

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

LoadResult LoadCertKey() { return LoadCertKey(CertKeyFilePath()); }

void LoadCertKeyAsync(const std::string& path, LoadDone done) {
  Reader::PendingLoad load{path, std::move(done)};
  std::string reason;
  if (TheReader().Enqueue(load, &reason)) return;
  LoadResult failed;
  failed.status = common::Status::Error(CannotOpen(path, reason));
  load.done(failed);
}

void LoadCertKeyAsync(LoadDone done) { LoadCertKeyAsync(CertKeyFilePath(), std::move(done)); }

}  // namespace keystore
