#pragma once

// The service's commands with the key kept in memory instead of the key file (app::KeyStorage),
// for the tests and fuzzers that must not touch the disk. As with the key file, every answer
// comes later, from a thread of the storage's own, in the order asked for. Loads and saves fail
// where told, with the messages of a key file that cannot be read or written.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "app/cert_commands.h"

namespace testsupport {

// Which calls of a MemoryKeyStorage fail: every n-th load and every n-th save, counted from the
// first (1: every one; 0: none).
struct MemoryKeyFaults {
  unsigned failing_load_every = 0;
  unsigned failing_save_every = 0;
};

class MemoryKeyStorage final : public app::KeyStorage {
 public:
  static constexpr std::string_view kLoadFailure =
      "Cannot open file \"/memory/mirtasolvend.tbl\". Permission denied";
  static constexpr std::string_view kSaveFailure =
      "Cannot write file \"/memory/mirtasolvend.tbl\". Permission denied";

  using Faults = MemoryKeyFaults;

  explicit MemoryKeyStorage(Faults faults = {});
  // Once every call asked for has been answered (or withdrawn).
  ~MemoryKeyStorage() override;
  MemoryKeyStorage(const MemoryKeyStorage&) = delete;
  MemoryKeyStorage& operator=(const MemoryKeyStorage&) = delete;

  // Answers with what is held: the bytes of a key file, or none (content null) when no key file
  // is there.
  void Load(keystore::LoadDone done) override;
  // Holds 0x01 and `key` as the key file would, unless the save fails or `starting` withdraws it
  // (then `done` is dropped uncalled, as the key store does).
  void Save(const std::string& key, keystore::SaveDone done,
            keystore::SaveStarting starting) override;

  // What a load finds from now on: a key file's bytes, or null for no key file.
  void Hold(std::shared_ptr<const std::string> content);
  // What is held once every call asked for so far has been answered. Not from within a `done`.
  std::shared_ptr<const std::string> Held();
  // The loads and saves asked for so far.
  unsigned loads() const;
  unsigned saves() const;

 private:
  void Queue(std::function<void()> job);
  void Work();

  const Faults faults_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;   // guarded by mutex_
  bool stopping_ = false;                    // guarded by mutex_
  std::shared_ptr<const std::string> held_;  // guarded by mutex_
  unsigned loads_ = 0;                       // guarded by mutex_
  unsigned saves_ = 0;                       // guarded by mutex_
  std::thread worker_;
};

}  // namespace testsupport
