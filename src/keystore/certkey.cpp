#include "keystore/certkey.h"

#include <mutex>
#include <shared_mutex>

namespace keystore {
namespace {

// Writers take `writer_mutex` for the whole replacement (they share one temporary file name).
// Only the rename also takes `file_mutex` exclusively, which readers hold shared while they open
// and read: readers wait for the rename, never for a flush to disk.
std::mutex writer_mutex;
std::shared_mutex file_mutex;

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

common::Status SaveCertKey(const std::string& path, std::string_view key) {
  std::string content;
  content.reserve(1 + key.size());
  content += kKeyFileMarker;
  content += key;

  std::lock_guard<std::mutex> writer(writer_mutex);
  platform::CreateDirectoryIfMissing(platform::DirectoryOf(path));
  platform::FileReplacement replacement(path, path + ".tmp");
  platform::ErrorCode error = replacement.Prepare(content);
  if (error == 0) {
    std::unique_lock<std::shared_mutex> no_readers(file_mutex);
    error = replacement.Commit();
  }
  if (error == 0) error = replacement.Flush();
  if (error != 0) {
    return common::Status::Error("Cannot write file \"" + path + "\". " +
                                 platform::ErrorText(error));
  }
  return common::Status::OK();
}

common::Status SaveCertKey(std::string_view key) { return SaveCertKey(CertKeyFilePath(), key); }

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
