#include "keystore/certkey.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <shared_mutex>

namespace keystore {
namespace {

// Replacements run one at a time (they share one temporary file name). Only the rename also
// takes `file_mutex` exclusively, which readers hold shared while they open and read: readers
// wait for the rename, never for a flush to disk.
std::shared_mutex file_mutex;

// Saves waiting for their turn. The thread that finds no writer at work becomes the writer and
// performs every queued save, its own among them, one after another; each caller returns once
// its own save is done. The disk thus goes from one save to the next without waiting for the
// next caller's thread to be woken and scheduled.
struct PendingSave {
  const std::string& path;
  std::string_view content;
  platform::ErrorCode error = 0;        // before the rename: the content is not in place
  platform::ErrorCode flush_error = 0;  // after it: in place, but perhaps not durable
  std::exception_ptr failure;           // out of memory, rethrown to the save's own caller
  bool done = false;
};
std::mutex queue_mutex;
std::condition_variable save_done;
std::deque<PendingSave*> queue;  // guarded by queue_mutex
bool writer_at_work = false;     // guarded by queue_mutex

// Sets save->error when the content could not be put in place, else save->flush_error when the
// rename could not be made durable.
void ReplaceFile(PendingSave* save) {
  platform::CreateDirectoryIfMissing(platform::DirectoryOf(save->path));
  platform::FileReplacement replacement(save->path);
  platform::ErrorCode error = replacement.Prepare(save->content);
  if (error == 0) {
    std::unique_lock<std::shared_mutex> no_readers(file_mutex);
    error = replacement.Commit();
  }
  save->error = error;
  save->flush_error = error == 0 ? replacement.Flush() : 0;
}

// Performs the save in its turn, and fills in its outcome.
void SaveInTurn(PendingSave* mine) {
  std::unique_lock<std::mutex> lock(queue_mutex);
  queue.push_back(mine);
  while (!mine->done) {
    if (writer_at_work) {
      save_done.wait(lock);
      continue;
    }
    writer_at_work = true;
    while (!queue.empty()) {
      PendingSave* next = queue.front();
      queue.pop_front();
      lock.unlock();
      // The save's own thread reads its outcome only once `done` is set under the lock.
      try {
        ReplaceFile(next);
      } catch (...) {
        next->failure = std::current_exception();
      }
      lock.lock();
      next->done = true;
      save_done.notify_all();
    }
    writer_at_work = false;
  }
  if (mine->failure) std::rethrow_exception(mine->failure);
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
  std::string content;
  content.reserve(1 + key.size());
  content += kKeyFileMarker;
  content += key;

  PendingSave save{path, content, 0, 0, nullptr, false};
  SaveInTurn(&save);
  SaveResult result;
  if (save.error != 0) {
    result.status = common::Status::Error("Cannot write file \"" + path + "\". " +
                                          platform::ErrorText(save.error));
  } else if (save.flush_error != 0) {
    result.not_durable = "Key file \"" + path +
                         "\" replaced, but its directory cannot be flushed to disk: the new key "
                         "may not survive a crash. " +
                         platform::ErrorText(save.flush_error);
  }
  return result;
}

SaveResult SaveCertKey(std::string_view key) { return SaveCertKey(CertKeyFilePath(), key); }

common::Status LoadCertKey(const std::string& path, std::optional<std::string>* content) {
  content->reset();
  std::string bytes;
  platform::ErrorCode error;
  {
    std::shared_lock<std::shared_mutex> no_writer(file_mutex);
    error = platform::ReadWholeFile(path, &bytes);
  }
  if (platform::IsFileNotFound(error)) return common::Status::OK();
  if (error != 0) {
    return common::Status::Error("Cannot open file \"" + path + "\". " +
                                 platform::ErrorText(error));
  }
  *content = std::move(bytes);
  return common::Status::OK();
}

common::Status LoadCertKey(std::optional<std::string>* content) {
  return LoadCertKey(CertKeyFilePath(), content);
}

}  // namespace keystore
