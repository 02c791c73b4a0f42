#include "net/uring_file_reader.h"

#include <gtest/gtest.h>
#include <liburing.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using testsupport::TempDir;
using testsupport::WriteFile;

struct Outcome {
  bool answered = false;
  common::FileRead read;
  std::shared_ptr<const std::string> content;
};

// The reader on a ring of the test's own, turned as the io_uring loop turns its ring: the next
// read begins just before each submission, and every completion goes back to the reader.
class UringFileReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (io_uring_queue_init(64, &ring_, 0) != 0) GTEST_SKIP() << "no io_uring here";
    ring_ready_ = true;
    reader_ = std::make_unique<net::UringFileReader>(
        ring_,
        [this](unsigned entries) {
          while (io_uring_sq_space_left(&ring_) < entries) io_uring_submit(&ring_);
        },
        [](uint32_t step) { return uint64_t{step}; });
  }
  void TearDown() override {
    reader_.reset();
    if (ring_ready_) io_uring_queue_exit(&ring_);
  }

  // Asks; the answer lands in the returned outcome once the ring has been turned.
  std::shared_ptr<Outcome> Ask(const std::string& path, size_t max_bytes = 1 << 20) {
    auto outcome = std::make_shared<Outcome>();
    reader_->ReadRegularFile(
        path, max_bytes,
        [outcome](const common::FileRead& read, const std::shared_ptr<const std::string>& content) {
          outcome->answered = true;
          outcome->read = read;
          outcome->content = content;
        });
    return outcome;
  }

  // One round: begins a waiting read, submits, and hands back what has completed.
  void Round() {
    reader_->StartNext();
    if (!reader_->Busy()) return;
    ASSERT_GE(io_uring_submit_and_wait(&ring_, 1), 0);
    unsigned head;
    unsigned seen = 0;
    io_uring_cqe* cqe;
    io_uring_for_each_cqe(&ring_, head, cqe) {
      ++seen;
      reader_->OnCompleted(static_cast<uint32_t>(cqe->user_data), *cqe);
    }
    io_uring_cq_advance(&ring_, seen);
  }

  // Until nothing is under way or waiting.
  void Turn() {
    for (int round = 0; round < 1000; ++round) {
      Round();
      if (!reader_->Busy()) return;
    }
    FAIL() << "the reads never ended";
  }

  Outcome ReadNow(const std::string& path, size_t max_bytes = 1 << 20) {
    std::shared_ptr<Outcome> outcome = Ask(path, max_bytes);
    Turn();
    EXPECT_TRUE(outcome->answered) << path;
    return *outcome;
  }

  io_uring ring_{};
  bool ring_ready_ = false;
  std::unique_ptr<net::UringFileReader> reader_;
  TempDir dir_;
};

std::string WholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

TEST_F(UringFileReaderTest, ReadsRegularFilesWholeAndRefusesEverythingElse) {
  const std::string& dir = dir_.path();
  WriteFile(dir + "/key",
            "\x01"
            "202612171130001234567C");
  WriteFile(dir + "/empty", "");
  WriteFile(dir + "/eleven", "elevenbytes");
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((dir + "/directory").c_str(), 0700), 0);
  // /proc reports a size of 0 for what holds more: read on until a read returns nothing.
  const std::string version = WholeFile("/proc/version");
  ASSERT_FALSE(version.empty());

  struct Case {
    std::string path;
    size_t max_bytes;
    int error;
    common::ReadRefusal refusal;
    std::string kind_or_content;
    uint64_t size;
  };
  using R = common::ReadRefusal;
  const std::vector<Case> cases = {
      {dir + "/key", 100, 0, R::kNone,
       "\x01"
       "202612171130001234567C",
       0},
      {dir + "/empty", 100, 0, R::kNone, "", 0},
      {dir + "/eleven", 11, 0, R::kNone, "elevenbytes", 0},
      {dir + "/eleven", 10, 0, R::kTooLarge, "", 11},
      {dir + "/missing", 100, ENOENT, R::kNone, "", 0},
      {dir + "/fifo", 100, 0, R::kNotRegularFile, "a FIFO", 0},
      {dir + "/directory", 100, 0, R::kNotRegularFile, "a directory", 0},
      {"/dev/null", 100, 0, R::kNotRegularFile, "a character device", 0},
      {"/proc/version", 1 << 20, 0, R::kNone, version, 0},
      {"/proc/version", 5, 0, R::kTooLarge, "", 6},  // at least one more than may be served
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " at most " + std::to_string(c.max_bytes));
    const Outcome got = ReadNow(c.path, c.max_bytes);
    EXPECT_EQ(got.read.error, c.error);
    EXPECT_EQ(got.read.refusal, c.refusal);
    if (c.refusal == R::kNotRegularFile) {
      EXPECT_EQ(got.read.kind, c.kind_or_content);
    }
    if (c.refusal == R::kTooLarge) {
      EXPECT_EQ(got.read.size, c.size);
    }
    if (got.read.ok()) {
      ASSERT_NE(got.content, nullptr);
      EXPECT_EQ(*got.content, c.kind_or_content);
    } else {
      EXPECT_EQ(got.content, nullptr);
    }
  }
}

// Asked for in one round: one read, one copy. Asked for once a read has begun: the next read,
// which sees what was put in place meanwhile.
TEST_F(UringFileReaderTest, AsksOfOneRoundShareOneReadAndLaterAsksGetTheNext) {
  const std::string path = dir_.path() + "/key";
  const std::string other = dir_.path() + "/other";
  WriteFile(path, "first");
  WriteFile(other, "another file");
  std::vector<std::shared_ptr<Outcome>> together = {Ask(path), Ask(other), Ask(path), Ask(path)};
  Round();  // the read of `path` for three of them has begun
  WriteFile(path + ".new", "second");
  ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
  std::shared_ptr<Outcome> later = Ask(path);
  Turn();

  for (const auto& outcome : together) ASSERT_TRUE(outcome->answered);
  ASSERT_TRUE(later->answered);
  ASSERT_NE(together[0]->content, nullptr);
  EXPECT_EQ(together[2]->content, together[0]->content);
  EXPECT_EQ(together[3]->content, together[0]->content);
  EXPECT_EQ(*together[1]->content, "another file");
  ASSERT_NE(later->content, nullptr);
  EXPECT_EQ(*later->content, "second");
  EXPECT_NE(later->content, together[0]->content);
}

// A loop that stops answers nobody further: what waits is dropped, what is under way ends.
TEST_F(UringFileReaderTest, StopLetsTheReadUnderWayEndAndDropsTheWaiting) {
  const std::string path = dir_.path() + "/key";
  WriteFile(path, "bytes");
  std::shared_ptr<Outcome> under_way = Ask(path);
  Round();
  std::shared_ptr<Outcome> waiting = Ask(dir_.path() + "/other");
  reader_->Stop();
  Turn();
  EXPECT_TRUE(under_way->answered);
  EXPECT_FALSE(waiting->answered);
  EXPECT_EQ(waiting.use_count(), 1) << "the dropped ask is still held";
}

}  // namespace
