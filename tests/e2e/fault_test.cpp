// Fault tests of the real program: the file system failing under the key file, clients that
// misbehave by the thousand, a connection cap run full, and a stop in the middle of all that.
// After every fault the service still answers, and the key file holds the old key or the new
// one, never anything else.
//
// The test process runs in a mount namespace of its own, so that the program's directory can be
// put on a small file system that the test fills up, makes read-only or takes away.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// Set up once, before any test runs (a single thread then): the private mount namespace, and an
// open-file limit that allows thousands of client sockets.
class FaultEnvironment : public ::testing::Environment {
 public:
  static bool mounts_ready() { return mounts_ready_; }
  void SetUp() override {
    mounts_ready_ = EnterPrivateMountNamespace();
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
      files.rlim_cur = files.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &files);
    }
  }

 private:
  static inline bool mounts_ready_ = false;
};

[[maybe_unused]] ::testing::Environment* const kFaultEnvironment =
    ::testing::AddGlobalTestEnvironment(new FaultEnvironment);

const std::string kSet = "GET /SETCERTKEY HTTP/1.1\r\n\r\n";
const std::string kGet = "GET /GETCERTKEY HTTP/1.1\r\n\r\n";
const std::string kInstall = "GET /INSTALL HTTP/1.1\r\n\r\n";
// A key file edited by hand into a long one: its answer is more than the system's socket buffers
// take on loopback (some 3 MB), so the service is left writing to a client that stops reading.
const std::string kLongKeyFile(6 << 20, 'k');

std::string Get(std::string_view target) { return Request("GET", target); }
std::string StoredForm(std::string_view key) { return "\x01" + std::string(key); }
std::string ServerError(const std::string& message) {
  return CommandAnswer(message, "500 Internal Server Error");
}
bool IsStoredKey(const std::optional<std::string>& content) {
  return content && content->size() == 23 && (*content)[0] == '\x01' &&
         IsWellFormedKey(std::string_view(*content).substr(1));
}
double SecondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}
std::string Parent(const std::string& path) { return path.substr(0, path.rfind('/')); }

// What /proc tells about the service process.
struct ProcessFigures {
  long peak_rss_kib = 0;  // VmHWM
  long rss_kib = 0;       // VmRSS
  long threads = 0;
};

ProcessFigures FiguresOf(pid_t pid) {
  ProcessFigures figures;
  const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status").value_or("");
  auto field = [&](const char* name) {
    size_t at = status.find(std::string("\n") + name + ":");
    return at == std::string::npos ? -1 : std::atol(status.c_str() + at + std::strlen(name) + 2);
  };
  figures.peak_rss_kib = field("VmHWM");
  figures.rss_kib = field("VmRSS");
  figures.threads = field("Threads");
  return figures;
}

// The connections the service holds open: the sockets on local port 9999 that belong to a
// process (a socket the service has closed, or one still in the accept queue, belongs to none),
// the listening ones apart. Counted from the kernel's socket tables rather than from the
// process's descriptors, which a loop that accepts into io_uring's own file table does not use.
int HeldConnections() {
  int count = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream lines(table);
    std::string line;
    std::getline(lines, line);  // the column names
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      const bool on_port = local.size() > 5 && local.substr(local.size() - 5) == ":270F";
      if (on_port && state != "0A" && inode != "0") ++count;
    }
  }
  return count;
}

// The number once it has stayed the same for a while: the service has taken in what the clients
// have just done.
int SettledConnections() {
  for (int last = -1;;) {
    std::this_thread::sleep_for(100ms);
    const int now = HeldConnections();
    if (now == last) return now;
    last = now;
  }
}

// Waits (bounded) until the service holds `expected` connections, and returns how many it holds.
int ConnectionsOnceAt(int expected) {
  const Clock::time_point deadline = Clock::now() + 3s;
  while (HeldConnections() != expected && Clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  return HeldConnections();
}

// A raw client connection to 127.0.0.1:9999 for tests that hold connections by the hundred and
// watch them without blocking. Never blocks after the (bounded) connect.
class Connection {
 public:
  // `receive_buffer` > 0 shrinks the socket's receive buffer, so that an answer the client does
  // not read stays mostly with the server.
  explicit Connection(int receive_buffer = 0) {
    // Before the connect: the service may take the connection in and start its clocks before
    // connect() has returned here.
    connected_at_ = Clock::now();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    if (receive_buffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      pollfd p{fd_, POLLOUT, 0};
      int error = 0;
      socklen_t size = sizeof error;
      if (errno != EINPROGRESS || ::poll(&p, 1, 2000) != 1 ||
          ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
        Close();
        return;
      }
    }
  }
  ~Connection() { Close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Never later than the service's own start of this connection.
  Clock::time_point connected_at() const { return connected_at_; }

  // All of `bytes` (bounded), or false.
  bool Send(std::string_view bytes) {
    while (fd_ >= 0 && !bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) {
        bytes.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      pollfd p{fd_, POLLOUT, 0};
      if (n == 0 || (errno != EAGAIN && errno != EINTR) || ::poll(&p, 1, 2000) == 0) return false;
    }
    return fd_ >= 0;
  }
  // Reads what has arrived; true once the server has closed (end of stream or reset).
  bool Poll() {
    char buffer[65536];
    for (;;) {
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n > 0) {
        received_.append(buffer, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      closed_ = closed_ || n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
      return closed_;
    }
  }
  // Waits (bounded) until the server has closed, reading everything on the way.
  bool WaitClosed(std::chrono::milliseconds bound) {
    const Clock::time_point deadline = Clock::now() + bound;
    while (!Poll()) {
      pollfd p{fd_, POLLIN, 0};
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
      if (left <= 0 || ::poll(&p, 1, left) == 0) return Poll();
    }
    return true;
  }
  // Bytes waiting in the receive buffer, unread.
  int Queued() const {
    int queued = 0;
    ::ioctl(fd_, FIONREAD, &queued);
    return queued;
  }
  const std::string& received() const { return received_; }

  // Ends the connection with a reset instead of an orderly close.
  void Reset() {
    if (fd_ < 0) return;
    linger abort{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    Close();
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  Clock::time_point connected_at_;
  std::string received_;
  bool closed_ = false;
};

using Connections = std::vector<std::unique_ptr<Connection>>;

// Waits (bounded) until each of `readers` has the start of its answer waiting unread: the
// service has answered and is still writing.
bool AllAnswering(Connections& readers) {
  const Clock::time_point deadline = Clock::now() + 30s;
  auto answering = [](auto& c) { return c->Queued() > 0; };
  while (!std::all_of(readers.begin(), readers.end(), answering)) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Opens `count` connections that each send `first_bytes` (nothing when empty).
Connections Open(int count, std::string_view first_bytes = "", int receive_buffer = 0) {
  Connections connections;
  for (int i = 0; i < count; ++i) {
    connections.push_back(std::make_unique<Connection>(receive_buffer));
    if (!first_bytes.empty()) connections.back()->Send(first_bytes);
  }
  return connections;
}

// How many of `connections` the server still holds open (it has closed the others).
int StillOpen(Connections& connections) {
  return static_cast<int>(std::count_if(connections.begin(), connections.end(),
                                        [](auto& c) { return c->connected() && !c->Poll(); }));
}

// The same, once the server has decided on each: it keeps the ones it takes and closes the ones it
// refuses, so the number only falls until it is down to what the server keeps. Waits (bounded)
// until it is at most `expected`.
int StillOpenOnceAtMost(Connections& connections, int expected) {
  const Clock::time_point deadline = Clock::now() + 20s;
  int open = StillOpen(connections);
  while (open > expected && Clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    open = StillOpen(connections);
  }
  std::this_thread::sleep_for(100ms);  // in case the server has closed too many
  return StillOpen(connections);
}

// ---- The file system under the key file ----

// The program's directory "<volume>/home/app" on a tmpfs of its own at <volume>, with room for
// the program and half a mebibyte, and 64 inodes.
class FileSystemFaultTest : public ::testing::Test {
 protected:
  FileSystemFaultTest() : service_("volume/home/app") {}

  void SetUp() override {
    if (!FaultEnvironment::mounts_ready()) {
      GTEST_SKIP() << "no private mount namespace (needs root)";
    }
    home_ = Parent(service_.app_dir());
    volume_ = Parent(home_);
    const std::string options =
        "size=" + std::to_string(fs::file_size(QUORVAN_BINARY) + 512 * 1024) +
        ",nr_inodes=64,mode=0755";
    ASSERT_EQ(::mount("none", volume_.c_str(), "tmpfs", 0, options.c_str()), 0)
        << std::strerror(errno);
    mounted_ = true;
    fs::create_directories(service_.app_dir());  // the mount hides the harness's copy
    fs::copy_file(QUORVAN_BINARY, service_.app_dir() + "/quorvanCert");
    fs::permissions(service_.app_dir() + "/quorvanCert", fs::perms(0755));
    ASSERT_TRUE(service_.Start()) << service_.Stderr();
  }

  void TearDown() override {
    service_.Kill();
    if (!mounted_) return;
    ::umount2(service_.app_dir().c_str(), MNT_DETACH);  // a read-only view a case left behind
    ::umount2(volume_.c_str(), MNT_DETACH);
  }

  // Writes into `path` until the file system has no block left.
  static void FillUp(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::string chunk(64 * 1024, 'f');
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    EXPECT_EQ(errno, ENOSPC);
    ::close(fd);
  }

  // Makes empty files in `dir` until the file system has no inode left.
  static void UseUpInodes(const std::string& dir) {
    for (int i = 0;; ++i) {
      int fd = ::open((dir + "/inode" + std::to_string(i)).c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0) {
        EXPECT_EQ(errno, ENOSPC);
        return;
      }
      ::close(fd);
    }
  }

  ServiceProcess service_;
  std::string home_;    // the program directory's parent
  std::string volume_;  // the tmpfs
  bool mounted_ = false;
};

// Each fault in turn, on one running service: the save fails with the path and the system's
// reason while the old key stays and no temporary file is left, the service goes on answering,
// and once the fault is cleared the next save succeeds.
TEST_F(FileSystemFaultTest, SaveFailsWithThePathAndTheReasonAndTheServiceRecovers) {
  const std::string app = service_.app_dir();
  const std::string key_path = service_.key_path();
  enum class Before { kOldKey, kNoFile, kError };
  struct Case {
    std::string name;
    std::function<void()> inject;
    Before get;             // what /GETCERTKEY answers with the fault in place
    std::string get_error;  // the system's text, for kError
    std::string set_error;  // the system's text; empty: the save succeeds all the same
    std::function<void()> clear;
  };
  const Case cases[] = {
      {"disk full", [&] { FillUp(volume_ + "/filler"); }, Before::kOldKey, "",
       "No space left on device", [&] { fs::remove(volume_ + "/filler"); }},
      {"no inode left", [&] { UseUpInodes(volume_); }, Before::kOldKey, "",
       "No space left on device",
       [&] {
         for (int i = 0; fs::remove(volume_ + "/inode" + std::to_string(i)); ++i) {
         }
       }},
      {"program directory read-only",
       [&] {
         ASSERT_EQ(::mount(app.c_str(), app.c_str(), nullptr, MS_BIND, nullptr), 0);
         ASSERT_EQ(
             ::mount(nullptr, app.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0);
       },
       Before::kOldKey, "", "Read-only file system",
       [&] { ASSERT_EQ(::umount2(app.c_str(), 0), 0); }},
      // One level is made again, as at the first save on a fresh installation.
      {"program directory removed", [&] { fs::remove_all(app); }, Before::kNoFile, "", "", [] {}},
      {"program directory removed with its parent", [&] { fs::remove_all(home_); }, Before::kNoFile,
       "", "No such file or directory", [&] { fs::create_directory(home_); }},
      {"program directory replaced by a file",
       [&] {
         fs::remove_all(app);
         WriteFile(app, "");
       },
       Before::kError, "Not a directory", "Not a directory", [&] { fs::remove(app); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(app);
    const std::string old_key = SplitResponse(Get("/SETCERTKEY")).body;
    ASSERT_TRUE(IsWellFormedKey(old_key)) << old_key;

    c.inject();
    const std::optional<std::string> before = ReadFile(key_path);
    switch (c.get) {
      case Before::kOldKey:
        EXPECT_EQ(Get("/GETCERTKEY"), CommandAnswer(StoredForm(old_key)));
        break;
      case Before::kNoFile:
        EXPECT_EQ(Get("/GETCERTKEY"), CommandAnswer("NOFOUND"));
        break;
      case Before::kError:
        EXPECT_EQ(Get("/GETCERTKEY"),
                  ServerError("Cannot open file \"" + key_path + "\". " + c.get_error));
        break;
    }
    const std::string set = Get("/SETCERTKEY");
    if (c.set_error.empty()) {
      EXPECT_EQ(set, CommandAnswer(SplitResponse(set).body));
      EXPECT_EQ(ReadFile(key_path), StoredForm(SplitResponse(set).body));
    } else {
      EXPECT_EQ(set, ServerError("Cannot write file \"" + key_path + "\". " + c.set_error));
      EXPECT_EQ(ReadFile(key_path), before);
    }
    EXPECT_FALSE(fs::exists(service_.temp_key_path())) << "a temporary file was left behind";
    EXPECT_EQ(Get("/INSTALL"), CommandAnswer("INSTALLED"));

    c.clear();
    const std::string next = Get("/SETCERTKEY");
    const std::string next_key = SplitResponse(next).body;
    EXPECT_EQ(next, CommandAnswer(next_key));
    EXPECT_TRUE(IsWellFormedKey(next_key)) << next;
    EXPECT_EQ(ReadFile(key_path), StoredForm(next_key));
    EXPECT_FALSE(fs::exists(service_.temp_key_path()));
  }
  EXPECT_TRUE(service_.running());
}

// The disk fills up and frees again every few milliseconds while keys are made and read: every
// answer is a whole key or the disk-full error, every read finds a whole key, and what stays in
// the file is a key that was answered as stored.
TEST_F(FileSystemFaultTest, DiskFillingUpDuringSetStormNeverCorruptsTheKey) {
  ASSERT_TRUE(IsWellFormedKey(SplitResponse(Get("/SETCERTKEY")).body));
  const std::string disk_full =
      ServerError("Cannot write file \"" + service_.key_path() + "\". No space left on device");
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::set<std::string> stored_keys = {ReadFile(service_.key_path()).value_or("").substr(1)};
  std::vector<std::string> bad;
  int refused = 0;

  std::thread filler([&] {
    const std::string filler_path = volume_ + "/filler";
    int fd = ::open(filler_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const std::string chunk(64 * 1024, 'f');
    while (!stop) {
      while (::write(fd, chunk.data(), chunk.size()) > 0) {
      }
      std::this_thread::sleep_for(3ms);
      if (::ftruncate(fd, 0) != 0) break;  // a full disk still takes a truncation
      ::lseek(fd, 0, SEEK_SET);
      std::this_thread::sleep_for(3ms);
    }
    ::close(fd);
    ::unlink(filler_path.c_str());
  });
  std::vector<std::thread> clients;
  for (int t = 0; t < 3; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < 150; ++i) {
        const bool set = t < 2;
        Received received = Exchange(set ? kSet : kGet);
        const std::string body = SplitResponse(received.bytes).body;
        std::lock_guard<std::mutex> lock(mutex);
        if (set && received.bytes == disk_full) {
          ++refused;
        } else if (set && IsWellFormedKey(body) && received.bytes == CommandAnswer(body)) {
          stored_keys.insert(body);
        } else if (set || !IsStoredKey(body) || received.bytes != CommandAnswer(body)) {
          bad.push_back(received.bytes);
        }
      }
    });
  }
  for (std::thread& client : clients) client.join();
  stop = true;
  filler.join();

  EXPECT_TRUE(bad.empty()) << bad.size() << " bad answers, the first:\n" << bad.front();
  EXPECT_GT(refused, 0) << "the disk was never full at a save";
  EXPECT_GT(stored_keys.size(), 1u) << "no save succeeded";
  const std::optional<std::string> stored = ReadFile(service_.key_path());
  ASSERT_TRUE(IsStoredKey(stored)) << stored.value_or("(no file)");
  EXPECT_TRUE(stored_keys.count(stored->substr(1))) << "a key answered as failed was stored";
  EXPECT_EQ(ListDir(service_.app_dir()),
            (std::vector<std::string>{"mirtasolvend.tbl", "quorvanCert"}));
  std::printf("[ figures  ] %d saves refused for a full disk, %zu stored\n", refused,
              stored_keys.size() - 1);
}

// On a file system whose reads come back short long before the end of a file (network shares,
// FUSE; here a shim that returns at most 7 bytes a read), the key file is still read whole.
TEST(ShortReadFaultTest, KeyFileIsReadWholeWhenReadsComeBackShort) {
  ServiceProcess service;
  service.InjectFault("short-reads");
  ASSERT_TRUE(service.Start()) << service.Stderr();
  const std::string key = SplitResponse(Get("/SETCERTKEY")).body;
  ASSERT_TRUE(IsWellFormedKey(key)) << key;
  EXPECT_EQ(Get("/GETCERTKEY"), CommandAnswer(StoredForm(key)));
  for (const std::string& content : {std::string(), std::string(100000, 'k')}) {
    WriteFile(service.key_path(), content);
    const std::string answer = Get("/GETCERTKEY");
    EXPECT_EQ(SplitResponse(answer).body.size(), content.size());
    EXPECT_TRUE(answer == CommandAnswer(content));
  }
}

// ---- Clients that misbehave ----

// A silent connection reaches the service only when the kernel's accept deferral ends, at a
// retransmission of its SYN-ACK: a second after connecting, or three seconds if that one is
// lost, later still on a loaded machine. Counted from its connect, it is closed after its idle
// limit, whenever it was handed over: never early.
// An ordinary request answered amid thousands of misbehaving connections, not after them: long
// before the idle limit they run into. How late each limit strikes, and how fast the answers
// come, are printed as figures; the bounds below only tell one limit from the other.
constexpr double kPromptAnswer = 5.0;

using FaultTest = ServiceTest;

// 1,500 connections that send nothing and 200 that send one byte a second: ordinary requests
// are answered at once all along, the service stays small, and it closes the idle connections
// after 10 seconds (counted from the connect, but handed over after the accept deferral) and
// the slow ones after 30 (they would live past the test's minute without that limit). Fewer
// than the listening queue holds, the idle ones all wait out their deferral: none comes early.
TEST_F(FaultTest, ThousandsOfIdleAndSlowConnectionsAreClosedOnTimeWhileOthersAreServed) {
  constexpr int kIdle = 1500;
  constexpr int kSlow = 200;
  const pid_t pid = service_.pid();

  Connections idle = Open(kIdle);
  Connections slow = Open(kSlow);
  ASSERT_EQ(StillOpen(idle) + StillOpen(slow), kIdle + kSlow)
      << "too few connections: the limit on open files is too low for this test";
  const std::string trickle = "GET /INSTALL HTTP/1.1\r\nX-Slow: " + std::string(64, 'a');

  std::vector<Connection*> all;
  for (auto& c : idle) all.push_back(c.get());
  for (auto& c : slow) all.push_back(c.get());
  std::vector<std::optional<Clock::time_point>> closed_at(all.size());
  std::atomic<int> open_count{static_cast<int>(all.size())};
  std::atomic<bool> stop{false};

  std::thread sender([&] {  // one byte a second to every slow connection
    for (size_t second = 0; !stop && second < trickle.size(); ++second) {
      for (auto& c : slow) c->Send(trickle.substr(second, 1));
      const Clock::time_point next =
          slow.front()->connected_at() + std::chrono::seconds(second + 1);
      while (!stop && Clock::now() < next) std::this_thread::sleep_for(10ms);
    }
  });
  std::thread watcher([&] {  // notes when the server closes each connection
    std::vector<pollfd> fds;
    for (Connection* c : all) fds.push_back({c->fd(), POLLIN | POLLRDHUP, 0});
    while (!stop && open_count > 0) {
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      const Clock::time_point now = Clock::now();
      for (size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        if (all[i]->Poll()) {
          closed_at[i] = now;
          fds[i].fd = -1;
          --open_count;
        }
      }
    }
  });

  ProcessFigures peak;
  double slowest_answer = 0;
  int answered = 0;
  const Clock::time_point deadline = Clock::now() + 60s;
  while (open_count > 0 && Clock::now() < deadline) {
    const Clock::time_point start = Clock::now();
    Received received = Exchange(kInstall, Family::kIpv4, 10s);
    slowest_answer = std::max(slowest_answer, SecondsBetween(start, Clock::now()));
    EXPECT_EQ(received.bytes, CommandAnswer("INSTALLED"));
    ++answered;
    const ProcessFigures now = FiguresOf(pid);
    peak.peak_rss_kib = std::max(peak.peak_rss_kib, now.peak_rss_kib);
    peak.rss_kib = std::max(peak.rss_kib, now.rss_kib);
    peak.threads = std::max(peak.threads, now.threads);
    std::this_thread::sleep_for(100ms);
  }
  stop = true;
  sender.join();
  watcher.join();

  double idle_min = 1e9, idle_max = 0, slow_min = 1e9, slow_max = 0;
  std::vector<double> idle_lived;
  int never_closed = 0, answered_wrongly = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    if (!closed_at[i]) {
      ++never_closed;
      continue;
    }
    if (!all[i]->received().empty()) ++answered_wrongly;
    const double lived = SecondsBetween(all[i]->connected_at(), *closed_at[i]);
    double& low = i < idle.size() ? idle_min : slow_min;
    double& high = i < idle.size() ? idle_max : slow_max;
    low = std::min(low, lived);
    high = std::max(high, lived);
    if (i < idle.size()) idle_lived.push_back(lived);
  }
  std::sort(idle_lived.begin(), idle_lived.end());
  const double idle_median = idle_lived.empty() ? 0 : idle_lived[idle_lived.size() / 2];
  EXPECT_EQ(never_closed, 0);
  EXPECT_EQ(answered_wrongly, 0);
  EXPECT_GE(idle_min, 10.0);
  EXPECT_LT(idle_max, 30.0);  // the idle limit, not the total
  EXPECT_GE(slow_min, 30.0);
  EXPECT_LT(slowest_answer, kPromptAnswer);
#ifndef QUORVAN_SANITIZED  // a sanitizer's shadow memory and quarantine are not the service's
  EXPECT_LT(peak.peak_rss_kib, 16 * 1024);
#endif
  EXPECT_LT(peak.threads, 16);
  EXPECT_EQ(Get("/INSTALL"), CommandAnswer("INSTALLED"));
  std::printf(
      "[ figures  ] %d idle closed after %.3f..%.3f s (median %.3f), %d slow after %.3f..%.3f s; "
      "%d requests meanwhile, slowest %.1f ms; service peak RSS %ld KiB (RSS at most %ld KiB), "
      "%ld threads\n",
      kIdle, idle_min, idle_max, idle_median, kSlow, slow_min, slow_max, answered,
      slowest_answer * 1000, peak.peak_rss_kib, peak.rss_kib, peak.threads);
}

// The program runs with 164 open files, which makes its connection cap 100. The cap is run full
// by a flood, its places are given back however the connections end (orderly close, reset in
// the middle of a request, reset in the middle of an answer, a client that stops reading and is
// timed out), and at every point exactly the free places are taken again.
TEST(ConnectionCapFaultTest, CapIsKeptUnderFloodAndEveryPlaceComesBack) {
  constexpr int kCap = 100;
  constexpr int kReaders = 10;  // clients that stop reading a long answer
  ServiceProcess service;
  service.LimitOpenFiles(kCap + 64);
  WriteFile(service.key_path(), kLongKeyFile);
  ASSERT_TRUE(service.Start()) << service.Stderr();
  const int baseline = SettledConnections();
  const std::string half_head = "GET /INSTALL HTTP/1.1\r\nHost:";

  // The readers take some of the answer, then nothing: the service is still writing to them.
  // Their close is bounded from below by the time before they asked, which is never after the
  // service's last progress with them, and from above by the time they were seen answered, which
  // is about when the service filled their buffers.
  const Clock::time_point readers_asked = Clock::now();
  Connections readers = Open(kReaders, kGet, 4096);
  ASSERT_TRUE(AllAnswering(readers));
  const Clock::time_point readers_answered = Clock::now();
  ASSERT_EQ(ConnectionsOnceAt(baseline + kReaders) - baseline, kReaders);

  // A flood of three times the free places: exactly the free ones are taken, the rest are closed
  // at once without an answer, and so is a request that comes while the cap is full.
  Connections flood = Open(3 * kCap, half_head);
  EXPECT_EQ(StillOpenOnceAtMost(flood, kCap - kReaders), kCap - kReaders);
  EXPECT_EQ(Exchange(kInstall).bytes, "");
  Connections held;
  for (auto& c : flood) {
    if (c->connected() && !c->Poll()) {
      held.push_back(std::move(c));
    } else {
      EXPECT_EQ(c->received(), "") << "a refused connection was answered";
    }
  }
  ASSERT_EQ(held.size(), static_cast<size_t>(kCap - kReaders));

  // The held ones end in four ways, a quarter each; those that finish their request get the
  // answer (nothing is lost), whatever the others do at the same time.
  int answered = 0;
  for (size_t i = 0; i < held.size(); ++i) {
    switch (i % 4) {
      case 0:
        held[i]->Close();
        break;
      case 1:
        held[i]->Reset();  // in the middle of the request
        break;
      case 2:
        held[i]->Send("localhost\r\n\r\n");
        answered += held[i]->WaitClosed(10s) && held[i]->received() == CommandAnswer("INSTALLED");
        break;
      case 3:
        held[i]->Send("localhost\r\nContent-Length: 10\r\n\r\n12345");
        held[i]->Reset();  // in the middle of the body
        break;
    }
  }
  EXPECT_EQ(answered, (kCap - kReaders) / 4);
  for (int i = 0; i < kReaders / 2; ++i) readers[i]->Reset();  // in the middle of the answer

  // The places of all of them are free again: exactly as many are taken now.
  EXPECT_EQ(ConnectionsOnceAt(baseline + kReaders / 2) - baseline, kReaders / 2);
  Connections second_flood = Open(2 * kCap, half_head);
  EXPECT_EQ(StillOpenOnceAtMost(second_flood, kCap - kReaders / 2), kCap - kReaders / 2);
  second_flood.clear();

  // The readers left are closed by the service once no byte has moved for 10 seconds (and only
  // then: nothing else would close them).
  while (HeldConnections() > baseline && Clock::now() < readers_answered + 60s) {
    std::this_thread::sleep_for(20ms);
  }
  const Clock::time_point readers_gone = Clock::now();
  const double readers_closed = SecondsBetween(readers_answered, readers_gone);
  EXPECT_EQ(HeldConnections(), baseline);
  EXPECT_GE(SecondsBetween(readers_asked, readers_gone), 10.0);
  for (int i = kReaders / 2; i < kReaders; ++i) {
    EXPECT_TRUE(readers[i]->WaitClosed(10s));
    EXPECT_LT(readers[i]->received().size(), kLongKeyFile.size()) << "the answer was not cut";
  }

  // The whole cap is free: as many requests at once as it allows are all answered.
  Connections full = Open(kCap, kInstall);
  int all_answered = 0;
  for (auto& c : full) {
    all_answered += c->WaitClosed(20s) && c->received() == CommandAnswer("INSTALLED");
  }
  EXPECT_EQ(all_answered, kCap);
  EXPECT_EQ(ReadFile(service.key_path()), kLongKeyFile);
  EXPECT_EQ(service.Stop(SIGTERM), 0);
  std::printf(
      "[ figures  ] cap %d: %d flooded, %d readers cut %.3f s after they were answered (%.3f s "
      "after they asked), %d answered at the cap\n",
      kCap, 3 * kCap + 2 * kCap, kReaders / 2, readers_closed,
      SecondsBetween(readers_asked, readers_gone), all_answered);
}

// The cap is full when a flood of thirty times its size arrives: the service refuses the flood
// as fast as it comes (both loops: the reactor closes what it accepts past the cap; the io_uring
// loop takes each into a spare slot of its own file table and closes it, accepting on as soon as
// a close has completed), and once places are free a fresh request is answered at once instead of
// waiting behind what is left of the flood.
TEST(ConnectionCapFaultTest, FloodFarOverAFullCapIsRefusedAsFastAsItComes) {
  constexpr int kCap = 100;
  constexpr int kOver = 3000;
  // Both loops refuse 3,000 in about a second, connects included (some wait for the system's
  // first SYN-ACK resend, at 1 s); a loop that refused some thirty per 100 ms back-off took
  // nine, however fast they came. The bound leaves room for a machine so loaded that some
  // wait for the next resends (at 3 and 7 s: 5.9 s was seen beside sanitized builds), and for
  // one where making the connections took this process long too.
  constexpr double kRefusedWithin = 8.0;
  ServiceProcess service;
  service.LimitOpenFiles(kCap + 64);
  ASSERT_TRUE(service.Start()) << service.Stderr();
  const int baseline = SettledConnections();
  Connections held = Open(kCap, "GET /INSTALL HTTP/1.1\r\nHost:");
  ASSERT_EQ(StillOpenOnceAtMost(held, kCap), kCap);

  const Clock::time_point flood_start = Clock::now();
  Connections flood = Open(kOver);
  const double connected = SecondsBetween(flood_start, Clock::now());
  const Clock::time_point deadline = flood_start + 20s;
  int open = StillOpen(flood);
  while (open > 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    open = StillOpen(flood);
  }
  const double refused = SecondsBetween(flood_start, Clock::now());
  EXPECT_EQ(open, 0) << "connections over the cap still open after 20 s";
  EXPECT_LT(refused, kRefusedWithin + 4 * connected);
  int answered = 0;
  for (auto& c : flood) answered += !c->received().empty();
  EXPECT_EQ(answered, 0) << "connections over the cap were answered";
  EXPECT_EQ(StillOpen(held), kCap);

  // Places come free: requests are taken in and answered at once, as many as there are places.
  for (int i = 0; i < 10; ++i) held[i]->Close();
  ASSERT_EQ(ConnectionsOnceAt(baseline + kCap - 10) - baseline, kCap - 10);
  const Clock::time_point freed = Clock::now();
  Connections fresh = Open(10, kInstall);
  int fresh_answered = 0;
  for (auto& c : fresh) {
    fresh_answered += c->WaitClosed(20s) && c->received() == CommandAnswer("INSTALLED");
  }
  const double fresh_within = SecondsBetween(freed, Clock::now());
  EXPECT_EQ(fresh_answered, 10);
  EXPECT_EQ(service.Stop(SIGTERM), 0);
  std::printf(
      "[ figures  ] cap %d full, %d over it: connected in %.3f s, all refused after %.3f s; %d "
      "fresh requests answered within %.3f s\n",
      kCap, kOver, connected, refused, fresh_answered, fresh_within);
}

// Rounds of 500 clients at once, each connecting, sending one request and reading until the
// service closes, for tens of thousands of connections: every client receives its answer exactly
// once, byte for byte. A round's clients connect and send their requests (some leave without
// one, as a browser's spare connections do) while the service is held stopped, as a loaded
// machine's scheduler may hold it: it then takes hundreds of connections with their requests in
// one pass. The io_uring loop fills its submission queue there many times over, and an answer's
// send and the look for input linked to it must still reach the kernel together (a send cut off
// from its look was sent twice).
TEST(ConcurrencyFaultTest, RoundsOfHundredsOfClientsAtOnceEachReceiveTheirAnswerExactlyOnce) {
  constexpr int kConcurrent = 600;
  constexpr int kLeaverEvery = 6;  // 100 of the 600 leave, 500 ask
  constexpr int kRounds = 60;
  const std::string request = "GET /INSTALL HTTP/1.1\r\nHost: localhost\r\n\r\n";
  const std::string expected = CommandAnswer("INSTALLED");
  ServiceProcess service;
  ASSERT_TRUE(service.Start()) << service.Stderr();
  auto stopped = [&] {  // the state letter of /proc/<pid>/stat, after the name in parentheses
    const std::string stat =
        ReadFile("/proc/" + std::to_string(service.pid()) + "/stat").value_or("");
    const size_t end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'T';
  };

  int total = 0, exact = 0, twice = 0, unfinished = 0, left_answered = 0;
  std::string other;  // the first answer that was neither
  const Clock::time_point began = Clock::now();
  for (int round = 0; round < kRounds; ++round) {
    std::vector<pollfd> fds;
    std::vector<std::string> received(kConcurrent);
    ::kill(service.pid(), SIGSTOP);
    for (const Clock::time_point bound = Clock::now() + 2s; !stopped() && Clock::now() < bound;) {
      std::this_thread::sleep_for(1ms);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < kConcurrent; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      fds.push_back({fd, POLLOUT, 0});
    }
    // Connected (or failed: the send then says so), then every request at once.
    const Clock::time_point deadline = Clock::now() + 10s;
    for (size_t ready = 0; ready < fds.size() && Clock::now() < deadline;) {
      ::poll(fds.data(), fds.size(), 100);
      ready = static_cast<size_t>(
          std::count_if(fds.begin(), fds.end(), [](const pollfd& p) { return p.revents != 0; }));
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      pollfd& p = fds[i];
      if (i % kLeaverEvery == 0) {
        ::shutdown(p.fd, SHUT_WR);  // and reads what comes, which must be nothing
        p.events = POLLIN;
        continue;
      }
      const bool sent = ::send(p.fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                        static_cast<ssize_t>(request.size());
      p.events = POLLIN;
      if (!sent) p.events = 0;  // counted as answered otherwise, below
    }
    ::kill(service.pid(), SIGCONT);
    size_t open = fds.size();
    while (open > 0 && Clock::now() < deadline) {
      if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
      for (size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].events == 0 || fds[i].revents == 0) continue;
        char buffer[4096];
        ssize_t n;
        while ((n = ::recv(fds[i].fd, buffer, sizeof buffer, 0)) > 0) {
          received[i].append(buffer, static_cast<size_t>(n));
        }
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          fds[i].events = 0;
          --open;
        }
      }
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      ::close(fds[i].fd);
      if (i % kLeaverEvery == 0) {
        left_answered += !received[i].empty();
        continue;
      }
      ++total;
      if (received[i] == expected) {
        ++exact;
      } else if (received[i] == expected + expected) {
        ++twice;
      } else if (other.empty()) {
        other = received[i].empty() ? "(nothing)" : received[i];
      }
    }
    unfinished += static_cast<int>(open);
  }
  const double seconds = SecondsBetween(began, Clock::now());
  EXPECT_EQ(unfinished, 0) << "connections still open after 10 s";
  EXPECT_EQ(twice, 0) << "clients that received their answer twice";
  EXPECT_EQ(exact, total) << "a wrong answer: " << other;
  EXPECT_EQ(left_answered, 0) << "clients that sent no request were answered";
  EXPECT_EQ(Get("/INSTALL"), CommandAnswer("INSTALLED"));
  std::printf(
      "[ figures  ] %d rounds of %d at once in %.2f s: %d answered exactly once, %d twice, %d "
      "otherwise\n",
      kRounds, total / kRounds, seconds, exact, twice, total - exact - twice);
}

// SIGTERM while hundreds of connections are in every state a connection can be in: the program
// exits 0 at once (long before any of their limits, the first of which is 10 s), and every
// client sees its connection end.
TEST(StopFaultTest, StopSignalWithHundredsOfConnectionsEndsAllOfThemAtOnce) {
  ServiceProcess service;
  WriteFile(service.key_path(), kLongKeyFile);
  ASSERT_TRUE(service.Start()) << service.Stderr();

  struct Group {
    const char* name;
    int count;
    std::string sent;
    int receive_buffer;
    std::string answer;  // what the client has received before the stop
  };
  const Group groups[] = {
      {"idle", 100, "", 0, ""},
      {"half a head", 100, "GET /INSTALL HTTP/1.1\r\nHo", 0, ""},
      {"half a body", 100, "POST /INSTALL HTTP/1.1\r\nContent-Length: 100\r\n\r\n0123456789", 0,
       ""},
      {"body until the half-close", 100, "POST /SETCERTKEY HTTP/1.1\r\n\r\nsome body", 0, ""},
      // More than one read after the request: the service answers, then reads on and drops.
      {"sending on after the answer", 100, kInstall + std::string(100 * 1024, 'x'), 0,
       CommandAnswer("INSTALLED")},
      {"stopped reading a long answer", 10, kGet, 4096, ""},
  };
  const int baseline = SettledConnections();
  std::vector<Connections> open;
  int total = 0;
  for (const Group& group : groups) {
    open.push_back(Open(group.count, group.sent, group.receive_buffer));
    total += group.count;
  }
  // Those expected to hold an answer have it before the stop: the service holding their
  // connections does not yet mean it has answered them (a slow, sanitized run lags behind).
  for (size_t g = 0; g < open.size(); ++g) {
    if (!groups[g].answer.empty() || groups[g].receive_buffer != 0) {
      ASSERT_TRUE(AllAnswering(open[g])) << groups[g].name;
    }
  }
  // At least: a socket of the suite's earlier tests may still be on the port's table.
  ASSERT_GE(ConnectionsOnceAt(baseline + total) - baseline, total) << "the service holds them all";

  const Clock::time_point signalled = Clock::now();
  EXPECT_EQ(service.Stop(SIGTERM, 30s), 0);
  const double exited = SecondsBetween(signalled, Clock::now());
  EXPECT_LT(exited, 8.0);
  for (size_t g = 0; g < open.size(); ++g) {
    SCOPED_TRACE(groups[g].name);
    int ended = 0;
    for (auto& c : open[g]) {
      ended += c->WaitClosed(10s);
      if (groups[g].receive_buffer == 0) {
        EXPECT_EQ(c->received(), groups[g].answer);
      }
    }
    EXPECT_EQ(ended, groups[g].count);
  }
  EXPECT_TRUE(PortIsClosed());
  EXPECT_EQ(ReadFile(service.key_path()), kLongKeyFile);  // the POSTs to /SETCERTKEY never ran
  std::printf("[ figures  ] SIGTERM with %d connections open: exit 0 after %.1f ms\n", total,
              exited * 1000);
}

// ---- Clear reasons for a failed start ----

// Holds port 9999 on one address, as another program would.
class PortHolder {
 public:
  PortHolder(const char* address, bool v6) {
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_storage storage{};
    socklen_t length;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(kPort);
      ::inet_pton(AF_INET6, address, &a->sin6_addr);
      ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
      length = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&storage);
      a->sin_family = AF_INET;
      a->sin_port = htons(kPort);
      ::inet_pton(AF_INET, address, &a->sin_addr);
      length = sizeof *a;
    }
    held_ =
        ::bind(fd_, reinterpret_cast<sockaddr*>(&storage), length) == 0 && ::listen(fd_, 1) == 0;
  }
  ~PortHolder() { ::close(fd_); }
  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

// Another program holds the port on one address only: the start fails naming the port, the
// address it could not take and the system's reason, and succeeds once the port is free.
TEST(StartFaultTest, PortTakenOnAnyOneAddressIsNamedInTheFailure) {
  struct Case {
    const char* address;
    bool v6;
    std::string failed_at;
  };
  const Case cases[] = {
      {"127.0.0.1", false, "0.0.0.0"},
      {"::", true, "[::]"},
      {"::1", true, "[::]"},
  };
  ServiceProcess service;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    if (c.v6 && !Ipv6LoopbackAvailable()) continue;
    {
      PortHolder holder(c.address, c.v6);
      ASSERT_TRUE(holder.held());
      EXPECT_EQ(service.Run({}), 1);
      EXPECT_EQ(service.Stderr(), "Service failed on start: Cannot listen on TCP port 9999 at " +
                                      c.failed_at + ": Address already in use\n");
      EXPECT_EQ(service.Stdout(), "");
    }
    ASSERT_TRUE(service.Start()) << service.Stderr();
    EXPECT_EQ(Get("/INSTALL"), CommandAnswer("INSTALLED"));
    EXPECT_EQ(service.Stop(SIGTERM), 0);
  }
}

}  // namespace
}  // namespace e2e
