#pragma once

// The certificate key and the one file that holds it.
//
// A key is 22 characters: the local date and time "YYYYMMDDhhnnss", a 7-digit draw from
// 0 to 9,999,998, and the letter "C". The key file, "mirtasolvend.tbl" beside the executable,
// holds the byte 0x01 followed by the key. Its content is never interpreted: whatever bytes it
// holds are what LoadCertKey returns.
//
// Thread safety: all functions may be called from any thread at once. Within the process, key
// file writes are serialized with each other, and a reader never meets a file in the middle of
// being replaced (a rename replaces it at once; where the platform's does not, reads and renames
// are serialized).
//
// Saves are carried out by one writer thread of the key store, started with the first save.
// Saves that wait for the writer at the same time share one durable replace: the writer stores
// only the key that came last, and once that is on disk it answers every waiting save with the
// outcome. That is sound: every key so answered was still waiting when the later key was requested,
// so none of them had been answered yet; there is an order of the saves (the one they queued in) in
// which each earlier key was written and at once overwritten by the later one, and since reads are
// serialized with the writer's rename, no reader can come between them. After a save has been
// answered, every reader therefore sees that key or one whose save was requested after it. A
// failure is shared alike: every save of the batch failed, and the file keeps what it held before.
//
// The calls name the key file by its path; those without one are the program's own key file's
// (CertKeyFilePath()). Which of the two reads serves whom, and what a read after a save sees, is
// said once, at app::KeyFileStorage.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/status.h"
#include "platform/platform.h"

namespace keystore {

inline constexpr std::string_view kKeyFileName = "mirtasolvend.tbl";
inline constexpr size_t kKeyLength = 22;
inline constexpr char kKeyFileMarker = '\x01';
// The most a key file may hold to be served. A key file is 23 bytes; one edited by hand may hold
// more, but a file of many megabytes is a mistake or an attack, and every reader waiting for
// its answer would hold it.
inline constexpr size_t kMaxKeyFileBytes = size_t{8} << 20;
// The longest a load or save in the background waits for the file system (a network share, a
// FUSE mount that stops answering): it is then answered with the reason, "The file system did
// not answer within 5 s.", whatever the file system does later.
inline constexpr std::chrono::seconds kFileSystemBound{5};

// The draw from a seed: the seed is stepped once (seed * 134775813 + 1, modulo 2^32) and the
// result is the upper 32 bits of its product with 9,999,999. Always below 9,999,999.
uint32_t DrawFromSeed(uint32_t seed);

// Whether `key` is a key as MakeCertKey makes them: 14 digits of a date and time, 7 digits
// and "C". The service serves whatever the key file holds; this is for reports on the file.
bool IsWellFormedKey(std::string_view key);

// A new key made at `now` from the generator reseeded with `seed`. Deterministic; for tests.
std::string MakeCertKey(const platform::LocalDateTime& now, uint32_t seed);

// A new key made from the local date and time and the low 32 bits of the high-resolution
// counter, read on every call. Cannot fail.
std::string MakeCertKey();

// The program's own key file's full path: the program directory followed by kKeyFileName. Made
// on each call; the service makes it once and hands it to the storage it serves keys from.
std::string CertKeyFilePath();

// What a save did. ok(): the key is in the key file, and every later load returns it. An error
// (status, message()) means the key is not stored and the file keeps its old content.
struct SaveResult {
  common::Status status = common::Status::OK();
  // Empty, or, with ok(): the key is in place, but the disk failed to make the replacement durable,
  // so a crash may bring the old key back. The message names the path and the system's reason; it
  // is for the system log: towards the client the key counts as stored, since it is.
  std::string not_durable;
  // With an error: it lies with the service, not the disk (no writer thread could be started).
  bool no_writer = false;

  bool ok() const { return status.ok(); }
  const std::string& message() const { return status.message(); }
};

// Stores `key` in the key file at `path`: afterwards the file holds exactly 0x01 followed by the
// key, and it is on disk. The new content is written to "<file>.tmp", flushed, renamed over the
// file and the rename flushed. The program directory is created (one level) if missing.
//  - Any failure up to the rename is an error: the file keeps its old content, no temporary file
//    is left, and the message, Cannot write file "<path>". <system's reason>, names the path and
//    the system's reason. A file marked read-only is never replaced.
//  - A failure to flush the rename (an I/O error of the disk) comes after the key is in place: the
//    save is ok, with not_durable set.
//  - A key file that is a symbolic link stays that link; the file it resolves to is replaced, in
//    its own directory. Whatever stands under the temporary name is removed first, never written
//    through.
SaveResult SaveCertKey(const std::string& path, std::string_view key);
SaveResult SaveCertKey(std::string_view key);  // at CertKeyFilePath()

// The same save without waiting for it: `done` is called on the key store's writer thread with
// the outcome once the key is on disk (or the save has failed). `done` delays the saves that
// come after it, and must not throw, nor wait for another save. When the writer thread, or the
// one that keeps the bound below, cannot be started, nothing is saved and `done` is called at once,
// on the calling thread, with the error (Cannot write file "<path>". <system's reason>).
// `starting`, if given, is called on the writer thread just before the save's replace begins:
// false withdraws the save, which is then neither written nor answered (`done` is dropped
// uncalled). A server that is stopping withdraws the saves it no longer waits for this way.
// A save not answered within kFileSystemBound is answered then, on a thread of the key store's,
// by where its replace stands (the writer's outcome, when it comes, is dropped):
//  - not begun, or its content not yet complete beside the key file: an error, Cannot write
//    file "<path>". The file system did not answer within 5 s. The save is withdrawn: nothing of
//    it reaches the key file later.
//  - the rename over the key file under way: an error whose message ends in "It was replacing
//    the file, which holds either the key it held before or <key>": which, the file system
//    decides when it answers.
//  - the key in place, its flush under way: ok, with not_durable set.
using SaveDone = std::function<void(const SaveResult&)>;
using SaveStarting = std::function<bool()>;
void SaveCertKeyAsync(const std::string& path, std::string_view key, SaveDone done,
                      SaveStarting starting = nullptr);
void SaveCertKeyAsync(std::string_view key, SaveDone done,
                      SaveStarting starting = nullptr);  // at CertKeyFilePath()

// What a load found. ok() with content null: there is no key file.
struct LoadResult {
  common::Status status = common::Status::OK();
  // The file's bytes unchanged. Loads that find the same bytes share one copy, however many
  // answers hold them.
  std::shared_ptr<const std::string> content;

  bool ok() const { return status.ok(); }
};

// Reads the key file at `path` whole (also where reads return less than asked before the end).
// Only a regular file of at most kMaxKeyFileBytes is read; anything else at that path (a FIFO, a
// device, a directory) is neither read nor waited on. Errors, with content null:
//   Cannot open file "<path>". <system's reason>
//   Cannot open file "<path>". It is a FIFO, not a regular file.        (or a device, ...)
//   Cannot open file "<path>". It holds <n> bytes, more than the <kMaxKeyFileBytes> served.
LoadResult LoadCertKey(const std::string& path);
LoadResult LoadCertKey();  // at CertKeyFilePath()

// The same load on the key store's reader thread, so that no caller waits for the file: `done`
// is called there with the outcome, and must return quickly and not throw. Loads of one path
// that wait for the reader at the same time share one read, made after each of them was asked
// for. When that thread
// cannot be started, `done` is called at once, on the calling thread, with the error (Cannot
// open file "<path>". <system's reason>). A load not answered within kFileSystemBound is
// answered then, on a thread of the key store's, with the error Cannot open file "<path>". The
// file system did not answer within 5 s.
using LoadDone = std::function<void(const LoadResult&)>;
void LoadCertKeyAsync(const std::string& path, LoadDone done);
void LoadCertKeyAsync(LoadDone done);  // at CertKeyFilePath()

// For a thread that asks for loads and saves in rounds (an event loop), at the end of each
// round: wakes the reader and the writer for what this thread asked of them since its last call.
// From its first call on, the thread's loads and saves wake neither by themselves, so that a
// round's requests are handed over with one wake-up and share the reader's turns; the thread
// must then call it again before it waits for anything.
void HandOverRound();

}  // namespace keystore
