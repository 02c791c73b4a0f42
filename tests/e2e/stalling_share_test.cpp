// Fault tests of a key file on a file system that stops answering, as a network share or a FUSE
// mount can: the key file is a link into a small FUSE file system of the test's own
// (stalling_fs.py), whose open, read or look at the key file waits for as long as the test
// says, or whose reads come back short, or whose open file is not what was looked at. Whatever
// it does, every request is answered within the bound, the rest of the service is not held up,
// and a stop ends the program.

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "harness.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// The service's bound on a step of the file system, and what a loaded machine may add to it.
constexpr auto kBound = 5s;
constexpr auto kCeiling = kBound + 20s;

const std::string kOldContent =
    "\x01"
    "20261217160000"
    "1234567"
    "C";

std::string ServerError(const std::string& message) {
  return CommandAnswer(message, "500 Internal Server Error");
}

std::string NoAnswer() { return "The file system did not answer within 5 s."; }

// The program's main thread has ended (or the whole program): only a thread held in the file
// system, which the kernel lets go when the file system answers, may be left.
bool MainThreadEnded(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const size_t state = line.rfind(')') + 2;
  return state >= line.size() || line[state] == 'Z' || line[state] == 'X';
}

// The FUSE file system: "<temp>/mount" mirrors "<temp>/backing", and "<temp>/mode" says what
// the steps on the key file do (see stalling_fs.py).
class StallingShare {
 public:
  StallingShare()
      : backing_(dir_.path() + "/backing"),
        mount_(dir_.path() + "/mount"),
        mode_file_(dir_.path() + "/mode") {
    fs::create_directory(backing_);
    fs::create_directory(mount_);
    SetMode("ok");
  }
  ~StallingShare() { Unmount(); }
  StallingShare(const StallingShare&) = delete;
  StallingShare& operator=(const StallingShare&) = delete;

  // Mounts it and waits (bounded) until the key file shows through. False with the reason when
  // it cannot be mounted.
  bool Mount(std::string* why) {
    WriteFile(backing_ + "/key", kOldContent);
    daemon_ = std::make_unique<testsupport::ChildProcess>(
        std::vector<std::string>{"/usr/bin/python3", QUORVAN_STALLING_FS, backing_, mount_,
                                 mode_file_},
        dir_.path() + "/fs.out", dir_.path() + "/fs.err");
    const Clock::time_point deadline = Clock::now() + 20s;
    while (Clock::now() < deadline) {
      if (ReadFile(mount_ + "/key") == kOldContent) return true;
      if (daemon_->Wait(50ms).has_value()) break;
    }
    *why = "the FUSE file system did not come up: " + daemon_->Err();
    return false;
  }

  void SetMode(const std::string& mode) { WriteFile(mode_file_, mode); }
  // Lets every step held go on, and ends the mount.
  void Unmount() {
    if (!daemon_) return;
    SetMode("ok");
    ::umount2(mount_.c_str(), MNT_DETACH);
    if (!daemon_->Wait(10s)) daemon_->Kill();
    daemon_.reset();
  }

  std::string key() const { return mount_ + "/key"; }
  std::string backing() const { return backing_; }

 private:
  TempDir dir_;
  std::string backing_;
  std::string mount_;
  std::string mode_file_;
  std::unique_ptr<testsupport::ChildProcess> daemon_;
};

class StallingShareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0) {
      GTEST_SKIP() << "a FUSE mount needs root and /dev/fuse";
    }
    std::string why;
    ASSERT_TRUE(share_.Mount(&why)) << why;
    fs::create_symlink(share_.key(), service_.key_path());
    ASSERT_TRUE(service_.Start()) << service_.Stderr();
  }
  // The file system first lets go, so that the program can be ended and reaped.
  void TearDown() override {
    share_.SetMode("ok");
    service_.Kill();
    share_.Unmount();
  }

  std::string CannotOpen(const std::string& reason) const {
    return ServerError("Cannot open file \"" + service_.key_path() + "\". " + reason);
  }

  // A /GETCERTKEY while the key file's step under `mode` does not return: answered with the
  // reason at the bound, /INSTALL answered meanwhile, and the file served again once the file
  // system answers.
  void ExpectLoadAnsweredAtTheBound(const std::string& mode) {
    share_.SetMode(mode);
    Client reader;
    const Clock::time_point asked = Clock::now();
    ASSERT_TRUE(reader.Send("GET /GETCERTKEY HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    std::this_thread::sleep_for(300ms);  // its step is under way
    EXPECT_EQ(Request("GET", "/INSTALL"), CommandAnswer("INSTALLED"));
    const Received answer = reader.ReadToEnd(kCeiling);
    const double took = std::chrono::duration<double>(Clock::now() - asked).count();
    std::printf("[ figures  ] %s: /GETCERTKEY answered after %.2f s\n", mode.c_str(), took);
    EXPECT_EQ(answer.bytes, CannotOpen(NoAnswer()));
    EXPECT_TRUE(answer.closed);
    share_.SetMode("ok");
    EXPECT_EQ(Request("GET", "/GETCERTKEY"), CommandAnswer(kOldContent));
  }

  StallingShare share_;
  ServiceProcess service_;
};

TEST_F(StallingShareTest, HungOpenIsAnsweredAtTheBoundAndHoldsNothingUp) {
  ExpectLoadAnsweredAtTheBound("hang_open");
}

TEST_F(StallingShareTest, HungReadIsAnsweredAtTheBoundAndHoldsNothingUp) {
  ExpectLoadAnsweredAtTheBound("hang_read");
}

TEST_F(StallingShareTest, HungStatIsAnsweredAtTheBoundAndHoldsNothingUp) {
  ExpectLoadAnsweredAtTheBound("hang_stat");
}

// A read held in the file system once held every save behind it (the reader's lock on the file).
TEST_F(StallingShareTest, SaveIsNotHeldBehindAHungRead) {
  share_.SetMode("hang_read");
  Client reader;
  ASSERT_TRUE(reader.Send("GET /GETCERTKEY HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  std::this_thread::sleep_for(300ms);
  const Received saved =
      Exchange("GET /SETCERTKEY HTTP/1.1\r\nHost: localhost\r\n\r\n", Family::kIpv4, kCeiling);
  const Response response = SplitResponse(saved.bytes);
  EXPECT_EQ(response.status_line, "HTTP/1.1 200 OK") << saved.bytes;
  EXPECT_TRUE(IsWellFormedKey(response.body)) << response.body;
  EXPECT_EQ(ReadFile(share_.backing() + "/key"), "\x01" + response.body);
  EXPECT_EQ(reader.ReadToEnd(kCeiling).bytes, CannotOpen(NoAnswer()));
}

// A save whose own look at the key file does not return is answered at the bound, and is then
// withdrawn: when the file system answers later, nothing of it is written.
TEST_F(StallingShareTest, SaveWhoseStepHangsIsAnsweredAtTheBoundAndNeverWritten) {
  share_.SetMode("hang_stat");
  const Clock::time_point asked = Clock::now();
  const Received saved =
      Exchange("GET /SETCERTKEY HTTP/1.1\r\nHost: localhost\r\n\r\n", Family::kIpv4, kCeiling);
  std::printf("[ figures  ] /SETCERTKEY answered after %.2f s\n",
              std::chrono::duration<double>(Clock::now() - asked).count());
  EXPECT_EQ(saved.bytes,
            ServerError("Cannot write file \"" + service_.key_path() + "\". " + NoAnswer()));
  share_.SetMode("ok");
  // The writer goes on once the file system answers; a later save shows that it has.
  const std::string later = SplitResponse(Request("GET", "/SETCERTKEY")).body;
  ASSERT_TRUE(IsWellFormedKey(later)) << later;
  EXPECT_EQ(ReadFile(share_.backing() + "/key"), "\x01" + later);
  EXPECT_FALSE(fs::exists(share_.backing() + "/key.tmp"));
}

// With a read or a save held in the file system, SIGTERM once left the program running for good.
// Now it ends: the port closes and the main thread exits, at once for a read, by the bound for a
// save that had begun (answered then); the thread still in the kernel goes, and the exit status
// comes, when the file system answers. A save held so writes nothing afterwards.
class StallingShareStopTest : public StallingShareTest {
 protected:
  void SetUp() override {
#ifdef QUORVAN_SANITIZED
    // The leak check at a sanitized program's exit stops every thread first, which one held in
    // the file system never does: the exit would wait for the file system.
    const char* options = std::getenv("ASAN_OPTIONS");
    const std::string without_leak_check =
        std::string(options != nullptr ? options : "") + ":detect_leaks=0";
    ::setenv("ASAN_OPTIONS", without_leak_check.c_str(), 1);
#endif
    StallingShareTest::SetUp();
  }

  void ExpectStopEndsTheProgram(const std::string& mode, const std::string& target) {
    share_.SetMode(mode);
    Client client;
    ASSERT_TRUE(client.Send("GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    std::this_thread::sleep_for(500ms);  // its step is under way
    const pid_t pid = service_.pid();
    const Clock::time_point stop = Clock::now();
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    while (!(MainThreadEnded(pid) && PortIsClosed()) && Clock::now() - stop < kCeiling) {
      std::this_thread::sleep_for(20ms);
    }
    std::printf("[ figures  ] %s %s: the program ended %.2f s after SIGTERM\n", mode.c_str(),
                target.c_str(), std::chrono::duration<double>(Clock::now() - stop).count());
    EXPECT_TRUE(MainThreadEnded(pid)) << "still running after SIGTERM";
    EXPECT_TRUE(PortIsClosed());
    share_.SetMode("ok");
    EXPECT_EQ(service_.WaitExit(20s), 0);
    EXPECT_EQ(ReadFile(share_.backing() + "/key"), kOldContent);
  }
};

TEST_F(StallingShareStopTest, StopEndsTheProgramWithAReadHeldInTheFileSystem) {
  ExpectStopEndsTheProgram("hang_read", "/GETCERTKEY");
}

TEST_F(StallingShareStopTest, StopEndsTheProgramWithASaveHeldInTheFileSystem) {
  ExpectStopEndsTheProgram("hang_stat", "/SETCERTKEY");
}

// Reads that come back short, and a file that is not what was looked at before it was opened
// (replaced meanwhile by a longer one, or by a directory): the file is served whole or refused,
// never served cut short, nor a directory as a file.
TEST_F(StallingShareTest, ShortReadsAndSwappedFilesAreServedWholeOrRefused) {
  const std::string edited = kOldContent + std::string(1000, 'e') + "end";
  WriteFile(share_.backing() + "/key", edited);
  struct Case {
    const char* mode;
    std::string status_line;
    std::string body;  // the body, or how it begins
  };
  // A file that turns into a directory while open is one the kernel no longer reads.
  const Case cases[] = {
      {"short5", "HTTP/1.1 200 OK", edited},
      {"swap_large", "HTTP/1.1 500 Internal Server Error",
       "Cannot open file \"" + service_.key_path() +
           "\". It holds 9437184 bytes, more than the 8388608 served."},
      {"swap_dir", "HTTP/1.1 500 Internal Server Error",
       "Cannot open file \"" + service_.key_path() + "\". "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    share_.SetMode(c.mode);
    const Response answer = SplitResponse(Request("GET", "/GETCERTKEY"));
    EXPECT_EQ(answer.status_line, c.status_line);
    EXPECT_EQ(answer.body.substr(0, c.body.size()), c.body);
    if (answer.status_line == "HTTP/1.1 200 OK") {
      EXPECT_EQ(answer.body, c.body);
    }
  }
}

}  // namespace
}  // namespace e2e
