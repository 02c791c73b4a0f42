// Fault tests of the key file and its threads: what stands at the key file's path cannot hold the
// service, a large key file costs the service one copy however many clients wait for it, a stop
// does not wait for saves that have not begun, and a process that cannot start a thread answers
// why.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

std::string Get(std::string_view target) { return Request("GET", target); }

std::string ServerError(const std::string& message) {
  return CommandAnswer(message, "500 Internal Server Error");
}

// The program's resident memory in KiB, from /proc.
long ResidentKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// A FIFO at the key file's path once held the loop in open() for good (every request hung,
// SIGTERM too); a link to /dev/zero was read until memory ran out. Both are refused at once,
// naming what they are, with one loop and with two, and the service answers and stops as ever.
TEST(KeyFileFaultTest, WhatIsNoRegularFileIsRefusedAndHoldsNothingUp) {
  for (const char* loops : {"1", "2"}) {
    SCOPED_TRACE(std::string("event loops: ") + loops);
    ServiceProcess service;
    service.AddEnvironment(std::string("QUORVAN_EVENT_LOOPS=") + loops);
    ASSERT_TRUE(service.Start()) << service.Stderr();
    const std::string path = service.key_path();

    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    EXPECT_EQ(Get("/GETCERTKEY"),
              ServerError("Cannot open file \"" + path + "\". It is a FIFO, not a regular file."));
    for (int i = 0; i < 6; ++i) EXPECT_EQ(Get("/INSTALL"), CommandAnswer("INSTALLED"));

    fs::remove(path);
    fs::create_symlink("/dev/zero", path);
    EXPECT_EQ(Get("/GETCERTKEY"), ServerError("Cannot open file \"" + path +
                                              "\". It is a character device, not a regular file."));
    EXPECT_EQ(service.Stop(SIGTERM), 0);
  }
}

// A key file of hundreds of megabytes once cost a copy for every client that did not read its
// answer (5 GB for 50 clients and 100 MiB). Past the limit it is refused; up to it, every answer
// shares one copy of the file, and others are answered meanwhile.
TEST(KeyFileFaultTest, LargeKeyFileCostsOneCopyHoweverManyWaitAndBeyondTheLimitIsRefused) {
  constexpr size_t kLimit = size_t{8} << 20;  // the service's limit on a key file
  constexpr int kReaders = 50;
  ServiceProcess service;
  ASSERT_TRUE(service.Start()) << service.Stderr();
  const std::string path = service.key_path();

  WriteFile(path, std::string(kLimit + 1, 'k'));
  EXPECT_EQ(Get("/GETCERTKEY"), ServerError("Cannot open file \"" + path + "\". It holds " +
                                            std::to_string(kLimit + 1) + " bytes, more than the " +
                                            std::to_string(kLimit) + " served."));

  WriteFile(path, std::string(kLimit, 'k'));
  const long before = ResidentKib(service.pid());
  std::vector<std::unique_ptr<Client>> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.push_back(std::make_unique<Client>());
    readers.back()->ShrinkReceiveBuffer(4096);
    ASSERT_TRUE(readers.back()->Send("GET /GETCERTKEY HTTP/1.1\r\n\r\n"));
  }
  // The last one is being answered. Generous: a sanitized run on a loaded machine reads and
  // compares 50 times 8 MiB meanwhile.
  ASSERT_TRUE(readers.back()->WaitReadable(60s));
  std::this_thread::sleep_for(200ms);
  const long after = ResidentKib(service.pid());
  const Clock::time_point asked = Clock::now();
  EXPECT_EQ(Get("/INSTALL"), CommandAnswer("INSTALLED"));
  // Answered beside them, not after them: they never read, and would hold it until their idle
  // limit (10 s). (It was 13 s with 50 copies of a 100 MiB file.)
  EXPECT_LT(Clock::now() - asked, 8s);
  std::printf("[ figures  ] %d readers of a %zu-byte key file: RSS %ld -> %ld KiB\n", kReaders,
              kLimit, before, after);
#ifndef QUORVAN_SANITIZED  // a sanitizer's shadow memory and quarantine are not the service's
  // One copy, and what the sockets hold is the kernel's: well below a copy per reader.
  EXPECT_LT(after - before, long{3 * kLimit / 1024});
#endif
  readers.clear();
  const Response whole = SplitResponse(Get("/GETCERTKEY"));  // and a reader gets it whole
  EXPECT_EQ(whole.body.size(), kLimit);
  EXPECT_TRUE(whole.body == std::string(kLimit, 'k'));
}

// A closed connection once kept its last answer's body alive while it waited for reuse (io_uring):
// every distinct large key file served stayed in memory, 8 MiB a time, up to 256 of them. Rounds
// of fewer and fewer clients at once, each round's file another, leave connections in waiting
// that last served each round's; the service now holds none of them.
TEST(KeyFileFaultTest, ClosedConnectionsKeepNothingOfTheirAnswers) {
  constexpr size_t kLarge = size_t{8} << 20;
  constexpr int kRounds = 6;
  ServiceProcess service;
  // Large blocks straight from the system and back, so that what is freed leaves the RSS.
  service.AddEnvironment("MALLOC_MMAP_THRESHOLD_=1048576");
  ASSERT_TRUE(service.Start()) << service.Stderr();
  const std::string path = service.key_path();
  WriteFile(path, std::string(23, 'k'));
  ASSERT_EQ(SplitResponse(Get("/GETCERTKEY")).body.size(), 23u);
  const long before = ResidentKib(service.pid());
  for (int round = 0; round < kRounds; ++round) {
    WriteFile(path, std::string(kLarge, static_cast<char>('a' + round)));
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = round; i < kRounds; ++i) {
      clients.push_back(std::make_unique<Client>());
      ASSERT_TRUE(clients.back()->Send("GET /GETCERTKEY HTTP/1.1\r\n\r\n"));
    }
    for (auto& client : clients) {
      ASSERT_EQ(SplitResponse(client->ReadToEnd(30s).bytes).body.size(), kLarge);
    }
  }
  WriteFile(path, std::string(23, 'k'));
  ASSERT_EQ(SplitResponse(Get("/GETCERTKEY")).body.size(), 23u);
  std::this_thread::sleep_for(200ms);  // the last connections' closes complete
  const long after = ResidentKib(service.pid());
  std::printf("[ figures  ] %d rounds of distinct %zu-byte key files: RSS %ld -> %ld KiB\n",
              kRounds, kLarge, before, after);
#ifndef QUORVAN_SANITIZED  // a sanitizer's quarantine keeps freed memory on purpose
  EXPECT_LT(after - before, long{2 * kLarge / 1024});  // was about one copy per round
#endif
}

// On a disk whose every flush takes two seconds: saves still waiting for the writer when the
// stop comes are not carried out (their clients are closed unanswered), the one being written is
// finished, and the key file then holds a key that was answered, never one that was not.
TEST(KeyFileFaultTest, StopDoesNotWaitForSavesThatHaveNotBegun) {
  constexpr int kQueued = 100;
  ServiceProcess service;
  service.InjectFault("slow-fdatasync");
  ASSERT_TRUE(service.Start()) << service.Stderr();

  Client first;
  ASSERT_TRUE(first.Send("GET /SETCERTKEY HTTP/1.1\r\n\r\n"));
  std::this_thread::sleep_for(500ms);  // its replace is under way
  std::vector<std::unique_ptr<Client>> queued;
  for (int i = 0; i < kQueued; ++i) {
    queued.push_back(std::make_unique<Client>());
    ASSERT_TRUE(queued.back()->Send("GET /SETCERTKEY HTTP/1.1\r\n\r\n"));
  }
  std::this_thread::sleep_for(500ms);  // all of them wait for the writer
  const Clock::time_point stop = Clock::now();
  ASSERT_EQ(service.Stop(SIGTERM, 20s), 0);
  const double took = std::chrono::duration<double>(Clock::now() - stop).count();

  std::set<std::string> answered;
  int unanswered = 0;
  auto collect = [&](Client& client) {
    Received received = client.ReadToEnd(5s);
    const Response response = SplitResponse(received.bytes);
    if (received.bytes.empty()) {
      ++unanswered;
    } else if (response.status_line == "HTTP/1.1 200 OK") {
      answered.insert(response.body);
    }
  };
  collect(first);
  for (auto& client : queued) collect(*client);
  std::printf("[ figures  ] stop took %.2f s: %zu answered, %d closed unanswered\n", took,
              answered.size(), unanswered);
  EXPECT_GE(unanswered, kQueued);
  const std::optional<std::string> stored = ReadFile(service.key_path());
  if (stored) {
    ASSERT_EQ(stored->size(), 23u);
    EXPECT_EQ(answered.count(stored->substr(1)), 1u) << "the file holds a key never answered";
  }
}

// A process that cannot start another thread (out of memory, or of threads) once answered a save
// with "The command was never answered": now the save says why, and so does the read, on both
// loops (each reads on the key store's thread).
TEST(KeyFileFaultTest, NoThreadForTheKeyFileIsAnsweredWithTheReason) {
  ServiceProcess service;
  const std::string marker = service.app_dir() + "/../no-threads";
  service.InjectFault("no-new-threads");
  service.AddEnvironment("QUORVAN_FAULT_FILE=" + marker);
  ASSERT_TRUE(service.Start()) << service.Stderr();
  // Answered once the loop's thread runs: the port accepts into its queue before that.
  ASSERT_EQ(Get("/INSTALL"), CommandAnswer("INSTALLED"));
  WriteFile(marker, "");
  const std::string path = service.key_path();
  EXPECT_EQ(Get("/SETCERTKEY"),
            ServerError("Cannot write file \"" + path + "\". Resource temporarily unavailable"));
  EXPECT_EQ(Get("/GETCERTKEY"),
            ServerError("Cannot open file \"" + path + "\". Resource temporarily unavailable"));
  EXPECT_FALSE(fs::exists(path));
  fs::remove(marker);
  const std::string key = SplitResponse(Get("/SETCERTKEY")).body;
  EXPECT_TRUE(IsWellFormedKey(key)) << key;
  EXPECT_EQ(Get("/GETCERTKEY"), CommandAnswer("\x01" + key));
}

}  // namespace
}  // namespace e2e
