// End-to-end tests of the command endpoint: the real program, copied into a private directory,
// spoken to over raw TCP on port 9999.

#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

using EndpointTest = ServiceTest;

const std::string kBinaryName = "quorvanCert";

// The threads of process `pid` (their ids) that do not block both SIGINT and SIGTERM, as
// /proc/<pid>/task/*/status shows their masks (SigBlk, in hexadecimal, bit n-1 for signal n).
std::vector<std::string> ThreadsTakingStopSignals(pid_t pid) {
  const unsigned long long stop = (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1));
  std::vector<std::string> taking;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : fs::directory_iterator(tasks)) {
    const std::string status = ReadFile(task.path().string() + "/status").value_or("");
    const size_t at = status.find("SigBlk:");
    if (at == std::string::npos) continue;  // the thread has just ended
    const unsigned long long blocked = std::stoull(status.substr(at + 7), nullptr, 16);
    if ((blocked & stop) != stop) taking.push_back(task.path().filename().string());
  }
  std::sort(taking.begin(), taking.end());
  return taking;
}

// The program's directory, as ListDir shows it: sorted names.
std::vector<std::string> Entries(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

std::string Get(std::string_view target) { return Request("GET", target); }

// The answer to HEAD: the command's head, without the body.
std::string HeadOnly(std::string_view body, std::string_view status = "200 OK") {
  std::string answer = CommandAnswer(body, status);
  answer.resize(answer.size() - body.size());
  return answer;
}

std::string StoredForm(std::string_view key) { return "\x01" + std::string(key); }

// The local time a key names, as seconds since the epoch.
time_t KeyTime(const std::string& key) {
  struct tm local {};
  local.tm_year = std::stoi(key.substr(0, 4)) - 1900;
  local.tm_mon = std::stoi(key.substr(4, 2)) - 1;
  local.tm_mday = std::stoi(key.substr(6, 2));
  local.tm_hour = std::stoi(key.substr(8, 2));
  local.tm_min = std::stoi(key.substr(10, 2));
  local.tm_sec = std::stoi(key.substr(12, 2));
  local.tm_isdst = -1;
  return ::mktime(&local);
}

TEST_F(EndpointTest, InstallIsAnsweredByteExactOnIpv4AndIpv6) {
  const std::string request = "GET /INSTALL HTTP/1.1\r\nHost: localhost\r\n\r\n";
  const std::string expected =
      "HTTP/1.1 200 OK\r\n"
      "Connection: close\r\n"
      "Content-Encoding: UTF-8\r\n"
      "Content-Type: text/html\r\n"
      "Content-Length: 9\r\n"
      "Access-Control-Allow-Origin:*\r\n"
      "Access-Control-Allow-Headers:*\r\n"
      "Access-Control-Allow-Method:*\r\n"
      "Server: quorvanHTTP\r\n"
      "\r\n"
      "INSTALLED";
  Received v4 = Exchange(request, Family::kIpv4);
  EXPECT_TRUE(v4.closed);
  EXPECT_EQ(v4.bytes, expected);

  if (!Ipv6LoopbackAvailable()) GTEST_SKIP() << "this system has no IPv6 loopback";
  Received v6 = Exchange(request, Family::kIpv6);
  EXPECT_TRUE(v6.closed);
  EXPECT_EQ(v6.bytes, expected);
}

// Where a request came alone, the io_uring loop hands the system its answer and its close at
// once, to leave in one segment: a client that has read the answer finds the end of the stream
// with it. Had the close followed later, a client that closes once it has the announced length
// (as most do) would close first, and keep the connection's TIME_WAIT, which makes each of its
// later connects dearer. The reactor writes, then closes: its end may come a moment later.
TEST_F(EndpointTest, TheAnswerArrivesWithTheEndOfTheStream) {
  if (service_.Stderr().find("with the io_uring event loop") == std::string::npos) {
    GTEST_SKIP() << "the reactor serves";
  }
  const std::string requests[] = {"GET /INSTALL HTTP/1.1\r\nHost: localhost\r\n\r\n",
                                  "GET /GETCERTKEY HTTP/1.1\r\nHost: localhost\r\n\r\n"};
  for (const std::string& request : requests) {
    for (int i = 0; i < 10; ++i) {
      testsupport::Client client(kPort, Family::kIpv4);
      ASSERT_TRUE(client.Send(request)) << request;
      const Received answer = client.ReadSome(64 * 1024, 5s);
      ASSERT_FALSE(answer.bytes.empty()) << request;
      EXPECT_TRUE(client.ReadSome(1, 0ms).closed) << request << " #" << i;
    }
  }
}

TEST_F(EndpointTest, SetCertKeyStoresTheKeyThatGetCertKeyReturns) {
  const time_t before = ::time(nullptr);
  Response set = SplitResponse(Get("/SETCERTKEY"));
  const time_t after = ::time(nullptr);
  ASSERT_TRUE(set.complete);
  const std::string key = set.body;
  ASSERT_TRUE(IsWellFormedKey(key)) << key;
  EXPECT_GE(KeyTime(key), before - 1) << key;
  EXPECT_LE(KeyTime(key), after + 1) << key;

  EXPECT_EQ(ReadFile(service_.key_path()), StoredForm(key));
  EXPECT_EQ(ListDir(service_.app_dir()), Entries({kBinaryName, kKeyFileName}));
  EXPECT_EQ(Get("/GETCERTKEY"), CommandAnswer(StoredForm(key)));
  EXPECT_EQ(Request("HEAD", "/GETCERTKEY"), HeadOnly(StoredForm(key)));

  const std::string second = Get("/SETCERTKEY");
  const std::string next_key = SplitResponse(second).body;
  EXPECT_EQ(second, CommandAnswer(next_key));
  ASSERT_TRUE(IsWellFormedKey(next_key)) << next_key;
  EXPECT_NE(next_key, key);
  EXPECT_EQ(Get("/GETCERTKEY"), CommandAnswer(StoredForm(next_key)));
  EXPECT_EQ(ListDir(service_.app_dir()), Entries({kBinaryName, kKeyFileName}));
}

TEST_F(EndpointTest, GetCertKeyWithoutKeyFileAnswersNofound) {
  EXPECT_EQ(Get("/GETCERTKEY"), CommandAnswer("NOFOUND"));
  EXPECT_EQ(Request("HEAD", "/GETCERTKEY"), HeadOnly("NOFOUND"));
  EXPECT_EQ(ListDir(service_.app_dir()), Entries({kBinaryName}));
}

TEST_F(EndpointTest, GetCertKeyReturnsAnyKeyFileUnchanged) {
  const std::string cases[] = {
      "",
      std::string("\0\xff\x01 key\r\n\r\nHTTP/1.1 200 OK\r\n", 28),
      "no marker, just text",
      std::string(200000, 'k') + "end",
  };
  for (const std::string& content : cases) {
    SCOPED_TRACE("key file of " + std::to_string(content.size()) + " bytes");
    WriteFile(service_.key_path(), content);
    EXPECT_EQ(Get("/GETCERTKEY"), CommandAnswer(content));
    EXPECT_EQ(ReadFile(service_.key_path()), content);
  }
}

enum class Answer { kInstall, kInstallHead, kNonCommand, kOtherMethod };

TEST_F(EndpointTest, RequestLineDecidesTheAnswer) {
  struct Case {
    std::string_view head;  // the request line, maybe with further header lines
    Answer answer;
  };
  const Case cases[] = {
      {"GET /INSTALL HTTP/1.1", Answer::kInstall},
      {"get /INSTALL HTTP/1.1", Answer::kInstall},
      {"gEt /INSTALL HTTP/1.0", Answer::kInstall},
      {"POST /INSTALL HTTP/1.1\r\nContent-Length: 0", Answer::kInstall},
      {"GET /INSTALL?x=1 HTTP/1.1", Answer::kInstall},
      {"GET /INSTALL?a=%zz&b=/GETCERTKEY HTTP/1.1", Answer::kInstall},
      {"GET /%49NSTALL HTTP/1.1", Answer::kInstall},
      {"GET /%49%4e%53TALL HTTP/1.1", Answer::kInstall},
      {"GET /%zzINSTALL HTTP/1.1", Answer::kInstall},  // a bad escape goes with two characters
      {"GET /INS%xyTALL HTTP/1.1", Answer::kInstall},
      {"GET \\INSTALL HTTP/1.1", Answer::kInstall},
      {"GET http://127.0.0.1:9999/INSTALL HTTP/1.1", Answer::kInstall},
      {"GET http://127.0.0.1:9999/INSTALL?x=1 HTTP/1.1", Answer::kInstall},
      {"GET /install HTTP/1.1", Answer::kNonCommand},
      {"GET /INSTALL/ HTTP/1.1", Answer::kNonCommand},
      {"GET //INSTALL HTTP/1.1", Answer::kNonCommand},
      {"GET / HTTP/1.1", Answer::kNonCommand},
      {"GET /INSTALL%3Fx=1 HTTP/1.1", Answer::kNonCommand},  // the query goes before decoding
      {"GET /%5CINSTALL HTTP/1.1", Answer::kNonCommand},     // so do backslashes
      {"GET /INSTALL%3D HTTP/1.1", Answer::kNonCommand},
      {"GET /setcertkey HTTP/1.1", Answer::kNonCommand},
      {"GET /SETCERTKEY/ HTTP/1.1", Answer::kNonCommand},
      {"HEAD /INSTALL HTTP/1.1", Answer::kInstallHead},
      {"head /INSTALL HTTP/1.1", Answer::kInstallHead},
      {"HEAD /nothing HTTP/1.1", Answer::kNonCommand},
      {"OPTIONS /INSTALL HTTP/1.1", Answer::kOtherMethod},
      {"options /INSTALL HTTP/1.1", Answer::kOtherMethod},
      {"PUT /SETCERTKEY HTTP/1.1", Answer::kOtherMethod},
      {"DELETE /SETCERTKEY HTTP/1.1", Answer::kOtherMethod},
      {"OPTIONS /SETCERTKEY HTTP/1.1", Answer::kOtherMethod},
      {"GETS /INSTALL HTTP/1.1", Answer::kOtherMethod},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.head));
    std::string expected;
    switch (c.answer) {
      case Answer::kInstall:
        expected = CommandAnswer("INSTALLED");
        break;
      case Answer::kInstallHead:
        expected = HeadOnly("INSTALLED");
        break;
      case Answer::kNonCommand:
        expected = NonCommandAnswer();
        break;
      case Answer::kOtherMethod:
        expected = OtherMethodAnswer();
        break;
    }
    Received received = Exchange(std::string(c.head) + "\r\nHost: localhost\r\n\r\n");
    EXPECT_TRUE(received.closed);
    EXPECT_EQ(received.bytes, expected);
  }
  // None of the lookalikes ran a command.
  EXPECT_EQ(ListDir(service_.app_dir()), Entries({kBinaryName}));
}

TEST_F(EndpointTest, PostBodyIsReadBeforeTheAnswerAndIgnored) {
  const std::string body = "GET /SETCERTKEY HTTP/1.1\r\n\r\n";
  Client client;
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.Send("POST /INSTALL HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 10)));
  EXPECT_FALSE(client.WaitReadable(300ms)) << "answered before the whole body had arrived";
  ASSERT_TRUE(client.Send(body.substr(10)));
  Received received = client.ReadToEnd();
  EXPECT_TRUE(received.closed);
  EXPECT_EQ(received.bytes, CommandAnswer("INSTALLED"));
  EXPECT_EQ(ListDir(service_.app_dir()), Entries({kBinaryName}));
}

TEST_F(EndpointTest, PostWithoutLengthIsAnsweredAfterHalfClose) {
  Client client;
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.Send("POST /SETCERTKEY HTTP/1.1\r\nHost: localhost\r\n\r\nsome body"));
  EXPECT_FALSE(client.WaitReadable(300ms)) << "answered before the client had finished";
  EXPECT_FALSE(ReadFile(service_.key_path()).has_value()) << "the command ran too early";
  client.ShutdownWrite();
  Received received = client.ReadToEnd();
  EXPECT_TRUE(received.closed);
  const std::string key = SplitResponse(received.bytes).body;
  EXPECT_TRUE(IsWellFormedKey(key)) << key;
  EXPECT_EQ(received.bytes, CommandAnswer(key));
  EXPECT_EQ(ReadFile(service_.key_path()), StoredForm(key));
}

TEST_F(EndpointTest, OnlyTheFirstOfPipelinedRequestsIsAnswered) {
  Received received = Exchange(
      "GET /INSTALL HTTP/1.1\r\nHost: localhost\r\n\r\n"
      "GET /SETCERTKEY HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_TRUE(received.closed);
  EXPECT_EQ(received.bytes, CommandAnswer("INSTALLED"));
  EXPECT_EQ(ListDir(service_.app_dir()), Entries({kBinaryName}));
}

TEST_F(EndpointTest, UnacceptableRequestsAreClosedWithoutAnswer) {
  struct Case {
    std::string name;
    std::string request;
    bool answered;
  };
  const std::string get = "GET /INSTALL HTTP/1.1\r\nHost: localhost\r\n";
  const Case cases[] = {
      {"first line with no blank", "GARBAGE\r\n\r\n", false},
      {"Bearer authorization", get + "Authorization: Bearer x\r\n\r\n", false},
      {"Basic authorization", get + "Authorization: Basic dXNlcjpwdw==\r\n\r\n", true},
      {"lowercase basic", get + "authorization: basic dXNlcjpwdw==\r\n\r\n", true},
      {"head over 64 KiB", get + "X-Fill: " + std::string(70000, 'a') + "\r\n\r\n", false},
      {"head under 64 KiB", get + "X-Fill: " + std::string(60000, 'a') + "\r\n\r\n", true},
      {"Content-Length over 1 MiB",
       "POST /INSTALL HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n" + std::string(1000, 'b'), false},
      {"body of exactly 1 MiB",
       "POST /INSTALL HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n" + std::string(1048576, 'b'),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Received received = Exchange(c.request);
    EXPECT_TRUE(received.closed);
    EXPECT_EQ(received.bytes, c.answered ? CommandAnswer("INSTALLED") : "");
  }
}

TEST_F(EndpointTest, KeyThatCannotBeStoredGivesServerErrorAndKeepsTheFile) {
  const std::string old_content = StoredForm("202001020304051234567C");
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string error_text;
  };
  const std::string key_path = service_.key_path();
  const Case cases[] = {
      {"key file without write permission",
       [&] {
         WriteFile(key_path, old_content);
         fs::permissions(key_path, fs::perms(0444), fs::perm_options::replace);
       },
       "Permission denied"},
      {"key file is a directory", [&] { fs::create_directory(key_path); }, "Is a directory"},
      {"temporary file name taken by a directory",
       [&] {
         WriteFile(key_path, old_content);
         fs::create_directory(service_.temp_key_path());
       },
       "Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(key_path);
    fs::remove_all(service_.temp_key_path());
    c.setup();
    const std::vector<std::string> entries = ListDir(service_.app_dir());
    const std::optional<std::string> before = ReadFile(key_path);

    EXPECT_EQ(Get("/SETCERTKEY"),
              CommandAnswer("Cannot write file \"" + key_path + "\". " + c.error_text,
                            "500 Internal Server Error"));
    EXPECT_EQ(ReadFile(key_path), before);
    EXPECT_EQ(fs::is_directory(key_path), !before.has_value());
    EXPECT_EQ(ListDir(service_.app_dir()), entries);
    EXPECT_EQ(Get("/INSTALL"), CommandAnswer("INSTALLED"));
  }
}

TEST_F(EndpointTest, GetCertKeyReadsAReadOnlyFileButNotADirectory) {
  const std::string key_path = service_.key_path();
  const std::string content = StoredForm("202001020304051234567C");
  WriteFile(key_path, content);
  fs::permissions(key_path, fs::perms(0444), fs::perm_options::replace);
  EXPECT_EQ(Get("/GETCERTKEY"), CommandAnswer(content));

  fs::remove(key_path);
  fs::create_directory(key_path);
  EXPECT_EQ(Get("/GETCERTKEY"), CommandAnswer("Cannot open file \"" + key_path +
                                                  "\". It is a directory, not a regular file.",
                                              "500 Internal Server Error"));
  EXPECT_EQ(Get("/INSTALL"), CommandAnswer("INSTALLED"));
}

TEST_F(EndpointTest, SecondInstanceFailsWhileThePortIsTaken) {
  ServiceProcess second;
  second.Launch();
  EXPECT_EQ(second.WaitExit(5s), 1);
  EXPECT_EQ(second.Stderr(),
            "Service failed on start: Cannot listen on TCP port 9999 at 0.0.0.0: Address already "
            "in use\n");
  EXPECT_EQ(Get("/INSTALL"), CommandAnswer("INSTALLED"));
}

// The stop signals reach the thread that waits for them: every other thread of the program (the
// loops, the key file's) blocks them, so that none can take one and sit on it in a call that
// does not return for it.
TEST_F(EndpointTest, StopSignalEndsTheServiceWithExitCodeZero) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(::strsignal(signal));
    if (!service_.running()) {
      ASSERT_TRUE(service_.Start()) << service_.Stderr();
    }
    EXPECT_EQ(Get("/INSTALL"), CommandAnswer("INSTALLED"));
    EXPECT_EQ(SplitResponse(Get("/SETCERTKEY")).status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(SplitResponse(Get("/GETCERTKEY")).status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(ThreadsTakingStopSignals(service_.pid()),
              std::vector<std::string>{std::to_string(service_.pid())});
    Client idle;  // an open connection does not hold the service up
    ASSERT_TRUE(idle.connected());
    EXPECT_EQ(service_.Stop(signal), 0);
    EXPECT_TRUE(PortIsClosed(Family::kIpv4));
    if (Ipv6LoopbackAvailable()) {
      EXPECT_TRUE(PortIsClosed(Family::kIpv6));
    }
  }
}

TEST_F(EndpointTest, ConcurrentSetAndGetAlwaysSeeAWholeKey) {
  const std::string first_key = SplitResponse(Get("/SETCERTKEY")).body;
  ASSERT_TRUE(IsWellFormedKey(first_key)) << first_key;

  constexpr int kThreads = 8;
  constexpr int kRequestsPerThread = 50;
  std::mutex mutex;
  std::set<std::string> set_keys = {first_key};
  std::vector<std::string> got_keys;
  std::vector<std::string> failures;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRequestsPerThread; ++i) {
        const bool set = (t + i) % 2 == 0;
        Received received =
            Exchange(set ? "GET /SETCERTKEY HTTP/1.1\r\n\r\n" : "GET /GETCERTKEY HTTP/1.1\r\n\r\n");
        const std::string body = SplitResponse(received.bytes).body;
        const bool well_formed = set ? IsWellFormedKey(body)
                                     : body.size() == 23 && body[0] == '\x01' &&
                                           IsWellFormedKey(std::string_view(body).substr(1));
        std::lock_guard<std::mutex> lock(mutex);
        if (!received.closed || received.bytes != CommandAnswer(body) || !well_formed) {
          failures.push_back(received.bytes);
        } else if (set) {
          set_keys.insert(body);
        } else {
          got_keys.push_back(body.substr(1));
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  ASSERT_TRUE(failures.empty()) << failures.size() << " bad answers, the first:\n"
                                << failures.front();
  for (const std::string& key : got_keys) {
    EXPECT_TRUE(set_keys.count(key)) << "GETCERTKEY returned a key no SETCERTKEY made: " << key;
  }
  const std::optional<std::string> stored = ReadFile(service_.key_path());
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->size() == 23 && set_keys.count(stored->substr(1))) << *stored;
  EXPECT_EQ(ListDir(service_.app_dir()), Entries({kBinaryName, kKeyFileName}));
}

// Reads asked for together share one read of the file; one asked for after a save has been
// answered must not share a read begun before, even while others read all the time.
TEST_F(EndpointTest, GetCertKeyAfterAnAnsweredSetSeesThatKeyWhileOthersRead) {
  constexpr int kReaders = 6;
  constexpr int kRounds = 30;
  std::atomic<bool> done{false};
  std::atomic<int> bad_reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < kReaders; ++t) {
    readers.emplace_back([&] {
      while (!done) {
        const std::string body = SplitResponse(Get("/GETCERTKEY")).body;
        if (body != "NOFOUND" && body.size() != 23) ++bad_reads;
      }
    });
  }
  for (int round = 0; round < kRounds; ++round) {
    const std::string key = SplitResponse(Get("/SETCERTKEY")).body;
    ASSERT_TRUE(IsWellFormedKey(key)) << key;
    EXPECT_EQ(SplitResponse(Get("/GETCERTKEY")).body, "\x01" + key) << "round " << round;
  }
  done = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(bad_reads, 0);
}

// SIGKILL at a random moment of a /SETCERTKEY storm, round after round: the key file always holds
// a whole key, either the one from before the round or one made during it.
TEST_F(EndpointTest, KillDuringSetStormLeavesAWholeKeyFile) {
  ASSERT_TRUE(IsWellFormedKey(SplitResponse(Get("/SETCERTKEY")).body));
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delay_us(0, 150'000);  // from before the first request on
  const std::vector<std::string> clean = Entries({kBinaryName, kKeyFileName});
  const std::vector<std::string> with_leftover =
      Entries({kBinaryName, kKeyFileName, kTempFileName});

  constexpr int kRounds = 40;
  int rounds_with_new_key = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string old_content = ReadFile(service_.key_path()).value_or("");
    const time_t round_start = ::time(nullptr);
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t) {
      clients.emplace_back([&] {
        while (!stop) Exchange("GET /SETCERTKEY HTTP/1.1\r\n\r\n", Family::kIpv4, 2s);
      });
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    service_.Kill();
    stop = true;
    for (std::thread& client : clients) client.join();

    const std::optional<std::string> stored = ReadFile(service_.key_path());
    ASSERT_TRUE(stored.has_value());
    ASSERT_EQ(stored->size(), 23u) << *stored;
    EXPECT_EQ((*stored)[0], '\x01');
    ASSERT_TRUE(IsWellFormedKey(stored->substr(1))) << *stored;
    if (*stored != old_content) {
      ++rounds_with_new_key;
      EXPECT_GE(KeyTime(stored->substr(1)), round_start) << "a key from an earlier round";
    }
    const std::vector<std::string> entries = ListDir(service_.app_dir());
    EXPECT_TRUE(entries == clean || entries == with_leftover) << ::testing::PrintToString(entries);

    ASSERT_TRUE(service_.Start()) << service_.Stderr();
    EXPECT_EQ(Get("/GETCERTKEY"), CommandAnswer(*stored));
  }
  EXPECT_GT(rounds_with_new_key, kRounds / 4) << "the kills came before the storm";
  std::printf("[ figures  ] %d kills, %d of them after a new key was stored\n", kRounds,
              rounds_with_new_key);
}

// SIGTERM while clients keep setting and reading the key: the service lets the running commands
// finish, exits 0, and leaves a whole key file; every client got a whole answer or none.
TEST_F(EndpointTest, StopSignalDuringSetAndGetStormExitsCleanly) {
  ASSERT_TRUE(IsWellFormedKey(SplitResponse(Get("/SETCERTKEY")).body));
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delay_ms(50, 250);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (!service_.running()) {
      ASSERT_TRUE(service_.Start()) << service_.Stderr();
    }
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::vector<std::string> bad;
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t) {
      clients.emplace_back([&, t] {
        for (int i = 0; !stop; ++i) {
          const bool set = (t + i) % 2 == 0;
          Received received = Exchange(
              set ? "GET /SETCERTKEY HTTP/1.1\r\n\r\n" : "GET /GETCERTKEY HTTP/1.1\r\n\r\n",
              Family::kIpv4, 2s);
          if (received.bytes.empty()) continue;  // refused, or closed by the stop
          const std::string body = SplitResponse(received.bytes).body;
          const std::string_view key =
              set ? std::string_view(body) : std::string_view(body).substr(body.empty() ? 0 : 1);
          if (!received.closed || received.bytes != CommandAnswer(body) || !IsWellFormedKey(key)) {
            std::lock_guard<std::mutex> lock(mutex);
            bad.push_back(received.bytes);
          }
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
    const std::optional<int> status = service_.Stop(SIGTERM);
    stop = true;
    for (std::thread& client : clients) client.join();

    EXPECT_EQ(status, 0) << service_.Stderr();
    EXPECT_TRUE(bad.empty()) << bad.size() << " bad answers, the first:\n" << bad.front();
    const std::optional<std::string> stored = ReadFile(service_.key_path());
    ASSERT_TRUE(stored.has_value());
    ASSERT_EQ(stored->size(), 23u) << *stored;
    EXPECT_EQ((*stored)[0], '\x01');
    EXPECT_TRUE(IsWellFormedKey(stored->substr(1))) << *stored;
    EXPECT_EQ(ListDir(service_.app_dir()), Entries({kBinaryName, kKeyFileName}));
  }
}

// The two limits on slow clients take half a minute; the cases run side by side. Each close is
// timed against the other limit, so that a late close on a loaded machine still tells which
// limit closed it: never before its own, and long before the other.
TEST_F(EndpointTest, StalledConnectionsAreClosedOnTime) {
  struct Outcome {
    Received received;
    double seconds = 0;  // from connect to the end of the connection
  };
  auto seconds_since = [](Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  Outcome idle, partial, trickle;
  std::atomic<int> running{3};

  // Each clock starts before the connect, which is never after the service's.
  std::thread idle_thread([&] {
    const Clock::time_point start = Clock::now();
    Client client;
    idle.received = client.ReadToEnd(20s);
    idle.seconds = seconds_since(start);
    --running;
  });
  std::thread partial_thread([&] {
    const Clock::time_point start = Clock::now();
    Client client;
    std::this_thread::sleep_for(4s);
    client.Send("GET /INSTALL HTTP/1.1\r\n");  // then nothing more
    partial.received = client.ReadToEnd(20s);
    partial.seconds = seconds_since(start);
    --running;
  });
  std::thread trickle_thread([&] {
    const Clock::time_point start = Clock::now();
    Client client;
    client.Send("GET /INSTALL HTTP/1.1\r\nX-Slow: ");
    while (seconds_since(start) < 60) {
      if (client.WaitReadable(1s)) {
        trickle.received = client.ReadToEnd(2s);
        break;
      }
      client.Send("a");
    }
    trickle.seconds = seconds_since(start);
    --running;
  });

  int answered = 0;
  while (running > 0) {
    EXPECT_EQ(Get("/INSTALL"), CommandAnswer("INSTALLED"));
    ++answered;
    std::this_thread::sleep_for(1s);
  }
  idle_thread.join();
  partial_thread.join();
  trickle_thread.join();

  EXPECT_GE(answered, 10);  // one a second while the others wait, with room for a slow machine
  EXPECT_TRUE(idle.received.closed);
  EXPECT_EQ(idle.received.bytes, "");
  // Ten seconds after connecting (the clock starts before the connect), long before the total.
  EXPECT_GE(idle.seconds, 9);
  EXPECT_LT(idle.seconds, 25);

  EXPECT_TRUE(partial.received.closed);
  EXPECT_EQ(partial.received.bytes, "");
  EXPECT_GE(partial.seconds, 13);  // ten seconds after its last byte, long before the total
  EXPECT_LT(partial.seconds, 28);

  EXPECT_TRUE(trickle.received.closed);
  EXPECT_EQ(trickle.received.bytes, "");
  EXPECT_GE(trickle.seconds, 29);  // the total limit, never idle: without it, open at 60 s
  EXPECT_LT(trickle.seconds, 55);
}

}  // namespace
}  // namespace e2e
