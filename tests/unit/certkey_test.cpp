#include "keystore/certkey.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <filesystem>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

using keystore::DrawFromSeed;
using keystore::LoadCertKey;
using keystore::MakeCertKey;
using keystore::SaveCertKey;

using testsupport::IsWellFormedKey;
using testsupport::ListDir;
using testsupport::ReadFile;
using testsupport::WriteFile;

// The bytes a load gave, or nullopt for no key file; the load must have succeeded.
std::optional<std::string> Load(const std::string& path) {
  keystore::LoadResult result = LoadCertKey(path);
  EXPECT_TRUE(result.ok()) << result.status.message();
  if (!result.content) return std::nullopt;
  return *result.content;
}

TEST(DrawFromSeed, SteppedOnceThenScaledIntoRange) {
  struct Case {
    uint32_t seed;
    uint32_t draw;
  };
  // Reference values computed independently: ((seed * 134775813 + 1) mod 2^32 * 9999999) >> 32.
  const Case cases[] = {
      {0, 0},                   // the step gives 1: the smallest draw
      {1298181734u, 9999998u},  // the step gives 2^32 - 1: the largest draw
      {1, 313799},
      {12345, 3853504},
      {0xFFFFFFFFu, 9686199},  // the multiplication wraps
  };
  for (const Case& c : cases) EXPECT_EQ(DrawFromSeed(c.seed), c.draw) << "seed " << c.seed;
}

TEST(MakeCertKey, DateTimeThenSevenDigitDrawThenC) {
  EXPECT_EQ(MakeCertKey({2026, 3, 2, 9, 5, 7}, 0),
            "20260302090507"
            "0000000"
            "C");
  EXPECT_EQ(MakeCertKey({2026, 12, 31, 15, 59, 58}, 1298181734u),
            "20261231155958"
            "9999998"
            "C");
  EXPECT_EQ(MakeCertKey({1999, 1, 1, 0, 0, 0}, 1),
            "19990101000000"
            "0313799"
            "C");
}

TEST(MakeCertKey, FromTheClockIsWellFormedAndDated) {
  platform::LocalDateTime before = platform::LocalNow();
  std::string key = MakeCertKey();
  EXPECT_TRUE(IsWellFormedKey(key)) << key;
  EXPECT_EQ(key.substr(0, 4), std::to_string(before.year));
}

// What the helpdesk report calls a well-formed key in a key file: what MakeCertKey makes.
TEST(IsWellFormedKey, FourteenAndSevenDigitsThenC) {
  struct Case {
    std::string_view key;
    bool well_formed;
  };
  const Case cases[] = {
      {"202612172245311234567C", true},
      {"000000000000000000000C", true},
      {"202612172245311234567c", false},
      {"202612172245311234567", false},
      {"202612172245311234567CC", false},
      {"20261217224531123456xC", false},
      {"", false},
      {"C", false},
      {"2026121722453112345 7C", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(keystore::IsWellFormedKey(c.key), c.well_formed) << c.key;
  }
  EXPECT_TRUE(keystore::IsWellFormedKey(keystore::MakeCertKey()));
}

class KeyFileTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }
  std::string KeyPath() const { return Path("mirtasolvend.tbl"); }
  std::vector<std::string> Entries() const { return ListDir(dir_.path()); }
  testsupport::TempDir dir_;
};

TEST_F(KeyFileTest, SaveReplacesWholeFileWithMarkerAndKey) {
  WriteFile(KeyPath(), std::string(100, 'x'));
  const std::string first = MakeCertKey({2026, 1, 2, 3, 4, 5}, 7);
  const std::string second = MakeCertKey({2026, 1, 2, 3, 4, 6}, 8);
  ASSERT_TRUE(SaveCertKey(KeyPath(), first).ok());
  ASSERT_TRUE(SaveCertKey(KeyPath(), second).ok());

  EXPECT_EQ(ReadFile(KeyPath()), "\x01" + second);
  EXPECT_EQ(Entries(), std::vector<std::string>{"mirtasolvend.tbl"});  // no temporary file left
  std::optional<std::string> loaded;
  loaded = Load(KeyPath());
  EXPECT_EQ(loaded, "\x01" + second);
}

TEST_F(KeyFileTest, LoadReturnsAnyContentUnchangedAndNothingForAMissingFile) {
  std::optional<std::string> loaded = "stale";
  loaded = Load(KeyPath());
  EXPECT_EQ(loaded, std::nullopt);

  for (const std::string& content :
       {std::string(), std::string("\0\xff\r\nhand edited", 15), std::string(100000, 'k')}) {
    WriteFile(KeyPath(), content);
    loaded = Load(KeyPath());
    EXPECT_EQ(loaded, content);
  }
}

TEST_F(KeyFileTest, ReadOnlyKeyFileIsNeverReplaced) {
  WriteFile(KeyPath(), "\x01old");
  ::chmod(KeyPath().c_str(), 0444);  // tests run as root too: the mark must still count

  keystore::SaveResult status = SaveCertKey(KeyPath(), MakeCertKey());
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.message(), "Cannot write file \"" + KeyPath() + "\". Permission denied");
  EXPECT_EQ(ReadFile(KeyPath()), "\x01old");
  EXPECT_EQ(Entries(), std::vector<std::string>{"mirtasolvend.tbl"});
}

TEST_F(KeyFileTest, DirectoryInPlaceOfTheFileFailsBothWays) {
  std::filesystem::create_directory(KeyPath());
  keystore::SaveResult saved = SaveCertKey(KeyPath(), MakeCertKey());
  EXPECT_EQ(saved.message(), "Cannot write file \"" + KeyPath() + "\". Is a directory");

  keystore::LoadResult loaded = LoadCertKey(KeyPath());
  EXPECT_EQ(loaded.status.message(),
            "Cannot open file \"" + KeyPath() + "\". It is a directory, not a regular file.");
  EXPECT_EQ(loaded.content, nullptr);
}

// Only a regular file is read. Anything else is refused at once, naming what it is: a FIFO that
// nobody writes to would hold the reader in open() for ever, and a device would be read until
// memory runs out.
TEST_F(KeyFileTest, WhatIsNoRegularFileIsRefusedAtOnceAndSaysWhatItIs) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
    std::string reason;
  };
  const Case cases[] = {
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "It is a FIFO, not a regular file."},
      {"link to /dev/zero",
       [](const std::string& p) { std::filesystem::create_symlink("/dev/zero", p); },
       "It is a character device, not a regular file."},
      {"directory", [](const std::string& p) { std::filesystem::create_directory(p); },
       "It is a directory, not a regular file."},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(KeyPath());
    c.make(KeyPath());
    keystore::LoadResult loaded = LoadCertKey(KeyPath());  // returns: the test would hang else
    EXPECT_EQ(loaded.status.message(), "Cannot open file \"" + KeyPath() + "\". " + c.reason)
        << c.what;
    EXPECT_EQ(loaded.content, nullptr) << c.what;
  }
}

TEST_F(KeyFileTest, KeyFileIsServedUpToTheLimitAndRefusedBeyondIt) {
  const std::string largest(keystore::kMaxKeyFileBytes, 'k');
  WriteFile(KeyPath(), largest);
  EXPECT_EQ(Load(KeyPath()), largest);

  WriteFile(KeyPath(), largest + "k");
  keystore::LoadResult loaded = LoadCertKey(KeyPath());
  EXPECT_EQ(loaded.status.message(), "Cannot open file \"" + KeyPath() + "\". It holds " +
                                         std::to_string(keystore::kMaxKeyFileBytes + 1) +
                                         " bytes, more than the " +
                                         std::to_string(keystore::kMaxKeyFileBytes) + " served.");
  EXPECT_EQ(loaded.content, nullptr);
}

// Answers waiting for slow clients hold the key file's bytes: loads of the same bytes share one
// copy while one is held, and a changed file gives new bytes.
TEST_F(KeyFileTest, LoadsOfTheSameBytesShareOneCopy) {
  WriteFile(KeyPath(), std::string(100000, 'a'));
  keystore::LoadResult first = LoadCertKey(KeyPath());
  keystore::LoadResult second = LoadCertKey(KeyPath());
  EXPECT_EQ(first.content.get(), second.content.get());
  WriteFile(KeyPath(), std::string(100000, 'b'));
  keystore::LoadResult changed = LoadCertKey(KeyPath());
  EXPECT_EQ(*changed.content, std::string(100000, 'b'));
  EXPECT_EQ(*first.content, std::string(100000, 'a'));
}

// A load on the reader thread gives what a direct one gives; a save that is withdrawn before it
// begins leaves the file alone and is never answered.
TEST_F(KeyFileTest, AsyncLoadAnswersAndWithdrawnSaveIsNeverWritten) {
  WriteFile(KeyPath(), "\x01old");
  std::mutex mutex;
  std::condition_variable done;
  std::optional<std::string> loaded;
  keystore::LoadCertKeyAsync(KeyPath(), [&](const keystore::LoadResult& result) {
    std::lock_guard<std::mutex> lock(mutex);
    loaded = result.content ? *result.content : std::string("none");
    done.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(30), [&] { return loaded.has_value(); }));
  }
  EXPECT_EQ(loaded, "\x01old");

  std::atomic<bool> answered{false};
  std::atomic<bool> asked{false};
  keystore::SaveCertKeyAsync(
      KeyPath(), MakeCertKey(), [&](const keystore::SaveResult&) { answered = true; },
      [&] {
        asked = true;
        return false;
      });
  // A save queued behind it is answered only after the withdrawn one has been looked at.
  ASSERT_TRUE(SaveCertKey(Path("other.tbl"), MakeCertKey()).ok());
  EXPECT_TRUE(asked);
  EXPECT_FALSE(answered);
  EXPECT_EQ(ReadFile(KeyPath()), "\x01old");
}

// A thread that hands its requests over in rounds (an event loop) wakes the reader and the
// writer only at each round's end: every load and save of a round, the first one's too, is then
// answered, none lost for want of a wake. On a thread of its own, as the rounds are a thread's.
TEST_F(KeyFileTest, RequestsHandedOverInRoundsAreAllAnswered) {
  WriteFile(KeyPath(), "\x01first");
  constexpr int kRounds = 4;
  constexpr int kLoadsPerRound = 5;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> loaded;
  std::vector<std::string> saved;
  std::thread rounds([&] {
    for (int round = 0; round < kRounds; ++round) {
      for (int i = 0; i < kLoadsPerRound; ++i) {
        keystore::LoadCertKeyAsync(KeyPath(), [&](const keystore::LoadResult& result) {
          std::lock_guard<std::mutex> lock(mutex);
          loaded.push_back(result.content ? *result.content : result.status.message());
          changed.notify_all();
        });
      }
      const std::string key = MakeCertKey();
      keystore::SaveCertKeyAsync(
          Path("saved.tbl"), key,
          [&, key](const keystore::SaveResult& result) {
            std::lock_guard<std::mutex> lock(mutex);
            saved.push_back(result.ok() ? key : result.status.message());
            changed.notify_all();
          },
          [] { return true; });
      keystore::HandOverRound();
      std::unique_lock<std::mutex> lock(mutex);
      // A load or save left without a wake is answered at the key store's bound, with an error.
      ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30),
                                   [&] {
                                     return loaded.size() == size_t{kLoadsPerRound} * (round + 1) &&
                                            saved.size() == size_t(round + 1);
                                   }))
          << "round " << round << ": " << loaded.size() << " loads, " << saved.size() << " saves";
    }
  });
  rounds.join();
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(loaded, std::vector<std::string>(kRounds * kLoadsPerRound, "\x01first"));
  ASSERT_EQ(saved.size(), size_t{kRounds});
  for (const std::string& key : saved) EXPECT_TRUE(IsWellFormedKey(key)) << key;
  EXPECT_EQ(ReadFile(Path("saved.tbl")), "\x01" + saved.back());
}

TEST_F(KeyFileTest, MissingProgramDirectoryIsCreated) {
  const std::string path = Path("gone/mirtasolvend.tbl");
  const std::string key = MakeCertKey({2026, 1, 1, 0, 0, 0}, 0);
  ASSERT_TRUE(SaveCertKey(path, key).ok());
  EXPECT_EQ(ReadFile(path), "\x01" + key);
}

TEST_F(KeyFileTest, UnusableDirectoryReportsTheReason) {
  // A path whose directory part is a regular file: no temporary file can be made there.
  WriteFile(Path("file"), "");
  keystore::SaveResult status = SaveCertKey(Path("file/mirtasolvend.tbl"), MakeCertKey());
  ASSERT_FALSE(status.ok());
  EXPECT_NE(status.message().find("Not a directory"), std::string::npos) << status.message();
}

// Write and search permission but no read permission on the directory: the temporary file and
// the rename would succeed, but the rename could not be flushed. That must fail the save while
// the old key is still in place. Root ignores the permission, so the save runs as nobody.
TEST_F(KeyFileTest, DirectoryThatCannotBeFlushedFailsBeforeTheRename) {
  constexpr uid_t kNobody = 65534;
  const std::string dir = Path("locked");
  const std::string key_path = dir + "/mirtasolvend.tbl";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  WriteFile(key_path, "\x01old");
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0711), 0);  // nobody must reach the directory
    ASSERT_EQ(::chown(dir.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chown(key_path.c_str(), kNobody, kNobody), 0);
  }
  ASSERT_EQ(::chmod(dir.c_str(), 0333), 0);

  pid_t child = ::fork();
  if (child == 0) {
    if (root && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) ::_exit(2);
    keystore::SaveResult status = SaveCertKey(key_path, MakeCertKey());
    if (status.ok()) ::_exit(3);
    ::_exit(status.message().find("Permission denied") != std::string::npos ? 0 : 4);
  }
  int wait_status = 0;
  ASSERT_EQ(::waitpid(child, &wait_status, 0), child);
  ::chmod(dir.c_str(), 0700);
  EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) << wait_status;
  EXPECT_EQ(ReadFile(key_path), "\x01old");
  EXPECT_EQ(ListDir(dir), std::vector<std::string>{"mirtasolvend.tbl"});
}

// Whatever stands under the temporary file's fixed name (a link to another file, a second name
// of another file) is removed, never written through: the save must not overwrite or re-mode a
// file that is not its own.
TEST_F(KeyFileTest, FilePlantedAtTheTemporaryNameIsNeverWrittenThrough) {
  using Plant = int (*)(const char* existing, const char* name);
  const std::pair<const char*, Plant> plants[] = {{"symbolic link", ::symlink},
                                                  {"hard link", ::link}};
  for (const auto& [name, plant] : plants) {
    SCOPED_TRACE(name);
    const std::string victim = Path("victim");
    WriteFile(victim, "precious");
    ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
    WriteFile(KeyPath(), "\x01old");
    ASSERT_EQ(plant(victim.c_str(), Path("mirtasolvend.tbl.tmp").c_str()), 0);

    const std::string key = MakeCertKey();
    ASSERT_TRUE(SaveCertKey(KeyPath(), key).ok());
    EXPECT_EQ(ReadFile(victim), "precious");
    struct stat st;
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_FALSE(std::filesystem::is_symlink(KeyPath()));
    EXPECT_EQ(ReadFile(KeyPath()), "\x01" + key);
    EXPECT_EQ(Entries(), (std::vector<std::string>{"mirtasolvend.tbl", "victim"}));
    std::filesystem::remove(victim);
  }
}

// A key file that is a symbolic link (say to a file on another volume) stays that link: the file
// it resolves to is replaced, in its own directory, with its own mode kept; a link whose file
// does not exist yet gets it made.
TEST_F(KeyFileTest, KeyFileThatIsALinkKeepsTheLinkAndItsTargetIsReplaced) {
  const std::string volume = Path("volume");
  ASSERT_EQ(::mkdir(volume.c_str(), 0755), 0);
  struct Case {
    const char* name;
    std::string link;    // what the key file's link says
    std::string target;  // the file it comes to in the end
    bool target_exists;
  };
  const Case cases[] = {
      {"absolute link", volume + "/key", volume + "/key", true},
      {"relative link", "volume/key", volume + "/key", true},
      {"link to a link", "volume/hop", volume + "/key", true},
      {"link to a file not made yet", volume + "/new", volume + "/new", false},
  };
  ASSERT_EQ(::symlink("key", (volume + "/hop").c_str()), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.target_exists) {
      WriteFile(c.target, "\x01old");
      ASSERT_EQ(::chmod(c.target.c_str(), 0640), 0);
    }
    std::filesystem::remove(KeyPath());
    ASSERT_EQ(::symlink(c.link.c_str(), KeyPath().c_str()), 0);

    const std::string key = MakeCertKey();
    ASSERT_TRUE(SaveCertKey(KeyPath(), key).ok());
    ASSERT_TRUE(std::filesystem::is_symlink(KeyPath()));
    EXPECT_EQ(std::filesystem::read_symlink(KeyPath()), c.link);
    EXPECT_EQ(ReadFile(c.target), "\x01" + key);
    struct stat st;
    ASSERT_EQ(::stat(c.target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.target_exists ? 0640u : 0644u);
    std::optional<std::string> loaded;
    loaded = Load(KeyPath());
    EXPECT_EQ(loaded, "\x01" + key);
    EXPECT_EQ(Entries(), (std::vector<std::string>{"mirtasolvend.tbl", "volume"}));
    for (const std::string& entry : ListDir(volume)) {
      EXPECT_EQ(entry.find(".tmp"), std::string::npos) << "a temporary file was left: " << entry;
    }
  }
}

// Readers running alongside writers only ever see a whole key: the old one or a new one.
TEST_F(KeyFileTest, ConcurrentReadersNeverMeetAPartialFile) {
  ASSERT_TRUE(SaveCertKey(KeyPath(), MakeCertKey()).ok());
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      for (int n = 0; n < 100; ++n) {
        if (!SaveCertKey(KeyPath(), MakeCertKey()).ok()) ++bad;
      }
    });
  }
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      while (!stop) {
        keystore::LoadResult result = LoadCertKey(KeyPath());
        const std::string* loaded = result.content.get();
        if (!result.ok() || loaded == nullptr || loaded->size() != 23 || (*loaded)[0] != '\x01' ||
            !IsWellFormedKey(loaded->substr(1))) {
          ++bad;
        }
      }
    });
  }
  threads[0].join();
  threads[1].join();
  stop = true;
  for (size_t i = 2; i < threads.size(); ++i) threads[i].join();
  EXPECT_EQ(bad, 0);
}

}  // namespace

// Saves requested at once share durable replaces. Every answered key must then be the file's
// content or have been overwritten by a key requested after it and answered too: the content
// read back as each save is answered is such a key, and the file ends with the last request's.
TEST_F(KeyFileTest, SharedSavesAnswerOnlyKeysThatAreStoredOrOverwrittenByLaterOnes) {
  constexpr int kThreads = 4;
  constexpr int kSavesPerThread = 25;
  struct Answered {
    int order;         // when the save was requested, among all
    std::string seen;  // the file's content when the save was answered
    bool ok = false;
  };
  std::mutex mutex;
  std::condition_variable answer_given;
  std::map<std::string, Answered> answered;  // by key
  std::map<std::string, int> requested;      // key -> order
  int next_order = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < kSavesPerThread; ++n) {
        const std::string key =
            MakeCertKey(platform::LocalNow(), static_cast<uint32_t>(t * kSavesPerThread + n));
        // Requests are numbered in the order the key store queues them. The answer is waited
        // for under the same lock, so that nothing of this test is used once it is given.
        std::unique_lock<std::mutex> lock(mutex);
        requested[key] = next_order++;
        keystore::SaveCertKeyAsync(KeyPath(), key, [&, key](const keystore::SaveResult& status) {
          std::optional<std::string> content = Load(KeyPath());
          std::lock_guard<std::mutex> answer_lock(mutex);
          answered[key] = {requested.at(key), content.value_or(""), status.ok()};
          answer_given.notify_all();
        });
        answer_given.wait(lock, [&] { return answered.count(key) != 0; });
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  ASSERT_EQ(answered.size(), size_t{kThreads * kSavesPerThread});
  for (const auto& [key, answer] : answered) {
    EXPECT_TRUE(answer.ok) << key;
    const std::string stored_key = answer.seen.substr(1);
    if (stored_key == key) continue;
    auto later = answered.find(stored_key);
    ASSERT_NE(later, answered.end()) << key << " was answered, the file held " << answer.seen;
    EXPECT_GT(later->second.order, answer.order) << key << " overwritten by an earlier key";
  }
  auto last = std::max_element(requested.begin(), requested.end(),
                               [](const auto& a, const auto& b) { return a.second < b.second; });
  EXPECT_EQ(ReadFile(KeyPath()), std::string("\x01") + last->first);
}
