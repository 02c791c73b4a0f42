// End-to-end tests of the administrator's list of origins (QUORVAN_ALLOWED_ORIGINS): the real
// program serves the listed sites' pages and callers on this PC, refuses everyone else with 403
// without carrying the command out, and does not start on a malformed list. In report-only mode
// (QUORVAN_ALLOWED_ORIGINS_REPORT_ONLY=1) it serves everyone and logs what it would refuse, with
// a bounded log and bounded memory whatever a flood of callers sends.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace e2e {
namespace {

constexpr const char* kList = "https://portal.example http://localhost:8080";

class AllowedOriginsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_.AddEnvironment(std::string("QUORVAN_ALLOWED_ORIGINS=") + kList);
    ASSERT_TRUE(service_.Start()) << "the service did not start; stderr:\n" << service_.Stderr();
  }
  void TearDown() override { service_.Kill(); }

  ServiceProcess service_;
};

std::string Call(std::string_view method, std::string_view target, std::string_view headers) {
  std::string request(method);
  request.append(" ").append(target).append(" HTTP/1.1\r\n").append(headers).append("\r\n");
  Received received = Exchange(request);
  EXPECT_TRUE(received.closed) << request << "the connection was not closed";
  return received.bytes;
}

const std::string kForbidden = CommandAnswer("FORBIDDEN", "403 Forbidden");

TEST_F(AllowedOriginsTest, ListedOriginMakesAndReadsTheKey) {
  const std::string headers =
      "Host: 127.0.0.1:9999\r\nOrigin: https://portal.example\r\nSec-Fetch-Site: cross-site\r\n";
  const std::string set = Call("GET", "/SETCERTKEY", headers);
  const std::string key = SplitResponse(set).body;
  ASSERT_TRUE(IsWellFormedKey(key)) << set;
  EXPECT_EQ(set, CommandAnswer(key));
  EXPECT_EQ(Call("POST", "/GETCERTKEY",
                 "Host: localhost:9999\r\nOrigin: http://localhost:8080\r\nContent-Length: 0\r\n"),
            CommandAnswer("\x01" + key));
  EXPECT_EQ(ReadFile(service_.key_path()), "\x01" + key);
}

// Every refused caller, on every command: 403 with the cross-origin lines, and the key file
// byte for byte as it was (nothing made, stored or read).
TEST_F(AllowedOriginsTest, OtherCallersAreRefusedAndTheKeyFileStaysAsItWas) {
  const std::string stored =
      "\x01"
      "20261217051500123456AB";
  WriteFile(service_.key_path(), stored);
  struct Case {
    const char* what;
    const char* headers;
  };
  const Case cases[] = {
      {"unlisted origin", "Host: 127.0.0.1:9999\r\nOrigin: https://evil.example\r\n"},
      {"longer host", "Host: 127.0.0.1:9999\r\nOrigin: https://portal.example.evil.example\r\n"},
      {"other port", "Host: 127.0.0.1:9999\r\nOrigin: https://portal.example:8443\r\n"},
      {"other scheme", "Host: 127.0.0.1:9999\r\nOrigin: http://portal.example\r\n"},
      {"null origin", "Host: 127.0.0.1:9999\r\nOrigin: null\r\n"},
      {"origin twice",
       "Host: 127.0.0.1:9999\r\nOrigin: https://portal.example\r\n"
       "Origin: https://portal.example\r\n"},
      {"cross-site without Origin (an <img>)",
       "Host: 127.0.0.1:9999\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Dest: image\r\n"},
      {"same-site without Origin", "Host: localhost:9999\r\nSec-Fetch-Site: same-site\r\n"},
      {"rebound Host", "Host: rebound.example:9999\r\nSec-Fetch-Site: same-origin\r\n"},
      {"rebound Host, no metadata", "Host: rebound.example:9999\r\n"},
      // What a page's <img> of this PC's LAN address sends: neither Origin nor Fetch Metadata.
      {"LAN address Host", "Host: 192.168.1.5:9999\r\nAccept: image/*\r\n"},
      {"LAN address Host, typed", "Host: 10.0.0.7:9999\r\nSec-Fetch-Site: none\r\n"},
      {"IPv6 LAN address Host", "Host: [fe80::1]:9999\r\n"},
      {"Sec-Fetch-Site twice",
       "Host: 127.0.0.1:9999\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Site: none\r\n"},
      {"Sec-Fetch-Site list", "Host: 127.0.0.1:9999\r\nSec-Fetch-Site: cross-site,none\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* target : {"/SETCERTKEY", "/GETCERTKEY", "/INSTALL", "/other"}) {
      EXPECT_EQ(Call("GET", target, c.headers), kForbidden) << target;
    }
    EXPECT_EQ(Call("POST", "/SETCERTKEY", std::string(c.headers) + "Content-Length: 5\r\n\r\nabc"),
              kForbidden);
    EXPECT_EQ(Call("HEAD", "/SETCERTKEY", c.headers),
              kForbidden.substr(0, kForbidden.size() - std::string("FORBIDDEN").size()));
    EXPECT_EQ(ReadFile(service_.key_path()), stored);
  }
  EXPECT_EQ(ListDir(service_.app_dir()), (std::vector<std::string>{kKeyFileName, "quorvanCert"}));
  // Methods the handler never sees are answered as ever.
  EXPECT_EQ(
      Call("OPTIONS", "/SETCERTKEY", "Host: 127.0.0.1:9999\r\nOrigin: https://evil.example\r\n"),
      OtherMethodAnswer());
}

// What curl, a script or a person typing the address on this PC sends: served.
TEST_F(AllowedOriginsTest, CallersOnThisPcAreServed) {
  const char* cases[] = {
      "Host: 127.0.0.1:9999\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n",
      "Host: localhost:9999\r\n",
      "Host: [::1]:9999\r\n",
      "Host: 127.0.0.2:9999\r\n",
      "",  // no Host at all (HTTP/1.0 scripts)
      "Host: 127.0.0.1:9999\r\nSec-Fetch-Site: none\r\nSec-Fetch-Mode: navigate\r\n",
  };
  for (const char* headers : cases) {
    EXPECT_EQ(Call("GET", "/INSTALL", headers), CommandAnswer("INSTALLED")) << headers;
  }
  const std::string set = Call("GET", "/SETCERTKEY", "Host: 127.0.0.1:9999\r\n");
  const std::string key = SplitResponse(set).body;
  EXPECT_TRUE(IsWellFormedKey(key)) << set;
  EXPECT_EQ(ReadFile(service_.key_path()), "\x01" + key);
}

// A header name with whitespace before its colon is no header to read or to skip: the request is
// not served at all, as any other malformed head, and the key file stays as it was.
TEST_F(AllowedOriginsTest, HeaderNameWithWhitespaceBeforeTheColonIsNotServed) {
  const std::string stored =
      "\x01"
      "20261217051500123456AB";
  WriteFile(service_.key_path(), stored);
  const char* cases[] = {
      "Host: 127.0.0.1:9999\r\nOrigin : https://evil.example\r\n",
      "Host: 127.0.0.1:9999\r\nOrigin\t: https://evil.example\r\n",
      "Host: 127.0.0.1:9999\r\nSec-Fetch-Site : cross-site\r\n",
      "Host: 127.0.0.1:9999\r\nTransfer-Encoding\t: chunked\r\n\r\n0\r\n",
  };
  for (const char* headers : cases) {
    EXPECT_EQ(Call("GET", "/SETCERTKEY", headers), "") << headers;
    EXPECT_EQ(ReadFile(service_.key_path()), stored) << headers;
  }
  EXPECT_EQ(Call("GET", "/INSTALL", "Host: 127.0.0.1:9999\r\n"), CommandAnswer("INSTALLED"));
}

// A malformed entry stops the start, as a taken port does: the message names the entry, and
// nothing listens.
TEST(AllowedOriginsStart, MalformedEntryStopsTheStart) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://portal.example/", "it has a path"},
      {"portal.example", "it has no scheme"},
      {"https://", "its host is blank"},
      {"https://a.example,https://b.example", "it holds a comma: separate origins with spaces"},
  };
  for (const auto& [entry, reason] : cases) {
    ServiceProcess service;
    service.AddEnvironment(std::string("QUORVAN_ALLOWED_ORIGINS=https://ok.example ") + entry);
    EXPECT_EQ(service.Run({}), 78) << entry;  // a malformed setting: EX_CONFIG
    const std::string stderr_text = service.Stderr();
    EXPECT_EQ(
        stderr_text.rfind(std::string("Service failed on start: QUORVAN_ALLOWED_ORIGINS: \"") +
                              entry + "\" is no origin: " + reason,
                          0),
        0u)
        << stderr_text;
    EXPECT_TRUE(PortIsClosed());
    EXPECT_EQ(ListDir(service.app_dir()), std::vector<std::string>{"quorvanCert"});
  }
}

// An empty or blank list is no list: the program answers as it does without one.
TEST(AllowedOriginsStart, BlankListServesEveryone) {
  ServiceProcess service;
  service.AddEnvironment("QUORVAN_ALLOWED_ORIGINS= \t ");
  ASSERT_TRUE(service.Start()) << service.Stderr();
  EXPECT_EQ(Call("GET", "/INSTALL", "Host: rebound.example\r\nOrigin: https://evil.example\r\n"),
            CommandAnswer("INSTALLED"));
  service.Kill();
}

// The program in report-only mode, its system log on its standard error as under systemd (each
// line with its priority, "<6>" for information), so that the test reads the entries there.
class ReportOnlyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string outside = std::filesystem::path(service_.app_dir()).parent_path().string();
    service_.AddEnvironment("JOURNAL_STREAM=" + DeviceAndInode(outside + "/stderr.log"));
    service_.AddEnvironment(std::string("QUORVAN_ALLOWED_ORIGINS=") + kList);
    service_.AddEnvironment("QUORVAN_ALLOWED_ORIGINS_REPORT_ONLY=1");
    ASSERT_TRUE(service_.Start()) << "the service did not start; stderr:\n" << service_.Stderr();
  }
  void TearDown() override { service_.Kill(); }

  // The log's information entries that hold `text`.
  size_t Entries(const std::string& text) const {
    size_t count = 0;
    const std::string err = service_.Stderr();
    for (size_t at = 0; (at = err.find("<6>", at)) != std::string::npos; ++at) {
      const size_t end = err.find('\n', at);
      if (err.substr(at, end == std::string::npos ? end : end - at).find(text) !=
          std::string::npos) {
        ++count;
      }
    }
    return count;
  }
  // Waits (bounded) until an entry holds `text`: the entries are written off the event loop, a
  // moment after the answer.
  bool AwaitEntry(const std::string& text) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (Entries(text) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  long ResidentKiB() const {
    std::ifstream status("/proc/" + std::to_string(service_.pid()) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
  }

  ServiceProcess service_;
};

constexpr const char* kWouldRefuse = "Would refuse ";

TEST_F(ReportOnlyTest, AnotherSitesCallsAreServedAndLoggedOnce) {
  EXPECT_TRUE(
      AwaitEntry("<6>Report-only mode: serving pages of every origin, and logging each "
                 "caller that a list of these origins only would refuse: "
                 "https://portal.example http://localhost:8080"))
      << service_.Stderr();
  const std::string stored =
      "\x01"
      "20261217051500123456AB";
  WriteFile(service_.key_path(), stored);
  const std::string from_another_site =
      "Host: 127.0.0.1:9999\r\nOrigin: https://other.example\r\nSec-Fetch-Site: cross-site\r\n";
  for (int i = 0; i < 100; ++i) {
    const bool get = i % 2 == 0;
    ASSERT_EQ(Call("GET", get ? "/GETCERTKEY" : "/INSTALL", from_another_site),
              CommandAnswer(get ? stored : "INSTALLED"))
        << "call " << i;
  }
  // Entries are written in order: once a later one is there, so is every earlier one.
  ASSERT_EQ(Call("GET", "/INSTALL", "Host: 10.0.0.7:9999\r\n"), CommandAnswer("INSTALLED"));
  ASSERT_TRUE(AwaitEntry("Host \"10.0.0.7:9999\"")) << service_.Stderr();
  EXPECT_EQ(Entries(kWouldRefuse), 2u) << service_.Stderr();
  EXPECT_EQ(Entries("<6>Would refuse GET \"/GETCERTKEY\" from the origin "
                    "\"https://other.example\": its Origin is not listed; Host \"127.0.0.1:9999\"; "
                    "Sec-Fetch-Site \"cross-site\" (report-only mode: served)"),
            1u)
      << service_.Stderr();
  EXPECT_EQ(ReadFile(service_.key_path()), stored);
}

// Built with AddressSanitizer or ThreadSanitizer (GCC's macros, Clang's feature test).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
constexpr bool kSanitized = __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
constexpr bool kSanitized = false;
#endif

// A flood of made-up origins: the log stops at its table's bound (256 origins and reasons, and
// one entry saying that further ones are not logged), and the process's memory stays flat.
TEST_F(ReportOnlyTest, AFloodOfMadeUpOriginsGrowsNeitherTheLogNorMemory) {
  // Long origins, so that keeping each would show: 9,000 of them hold about 2 MiB.
  const std::string padding(200, 'a');
  const auto flood = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      const std::string headers =
          "Host: 127.0.0.1:9999\r\nOrigin: https://" + padding + std::to_string(i) + ".example\r\n";
      ASSERT_EQ(Call("GET", "/INSTALL", headers), CommandAnswer("INSTALLED")) << "call " << i;
    }
  };
  flood(0, 1000);
  const long after_first = ResidentKiB();
  flood(1000, 10000);
  const long after_all = ResidentKiB();
  ASSERT_GT(after_first, 0);
  // Room for the allocator's own moods, far below what 9,000 kept origins would take. Not under
  // a sanitizer, whose allocator holds freed memory back (AddressSanitizer's quarantine) and
  // keeps a history of its own: there the process grows by tens of MiB whatever it keeps.
  if (!kSanitized) {
    EXPECT_LT(after_all - after_first, 1024) << after_first << " KiB, then " << after_all << " KiB";
  }
  ASSERT_TRUE(
      AwaitEntry("<6>Would refuse more callers than are logged: at most 256 origins and "
                 "reasons in 10 minutes"))
      << service_.Stderr().substr(0, 2000);
  EXPECT_LE(Entries(kWouldRefuse), 256u + 1u);
  EXPECT_GE(Entries(kWouldRefuse), 2u);
}

// The setting is "1" or "0" (or nothing): anything else stops the start, and --check, naming it.
TEST(ReportOnlyStart, ValuesOtherThanOneOrZeroAreMalformed) {
  struct Case {
    const char* value;
    const char* list;
    int check_status;
    std::string check_output;  // standard output for 0, standard error otherwise
  };
  const auto malformed = [](const std::string& value) {
    return "quorvanCert: QUORVAN_ALLOWED_ORIGINS_REPORT_ONLY: \"" + value +
           "\" is neither 1 (report the callers the list would refuse, and serve them) nor 0 "
           "(refuse them)\n";
  };
  const Case cases[] = {
      {"yes", kList, 78, malformed("yes")},
      {"2", kList, 78, malformed("2")},
      {"on", "", 78, malformed("on")},
      {" 0 ", kList, 0,
       "The settings are valid.\nServing pages of these origins only: https://portal.example "
       "http://localhost:8080\n"},
      {"1", kList, 0,
       "The settings are valid.\nReport-only mode: serving pages of every origin, and logging "
       "each caller that a list of these origins only would refuse: https://portal.example "
       "http://localhost:8080\n"},
      {"1", "", 0,
       "The settings are valid.\nServing pages of every origin. Report-only mode is set, but "
       "with no list of allowed origins there is nothing to report.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("QUORVAN_ALLOWED_ORIGINS_REPORT_ONLY=") + c.value + ", list \"" +
                 c.list + "\"");
    ServiceProcess service;
    service.AddEnvironment(std::string("QUORVAN_ALLOWED_ORIGINS_REPORT_ONLY=") + c.value);
    service.AddEnvironment(std::string("QUORVAN_ALLOWED_ORIGINS=") + c.list);
    EXPECT_EQ(service.Run({"--check"}), c.check_status);
    EXPECT_EQ(c.check_status == 0 ? service.Stdout() : service.Stderr(), c.check_output);
    if (c.check_status == 0) continue;
    EXPECT_EQ(service.Run({}), c.check_status);  // a malformed setting: EX_CONFIG
    EXPECT_EQ(service.Stderr().rfind("Service failed on start: " + c.check_output.substr(13), 0),
              0u)
        << service.Stderr();
    EXPECT_TRUE(PortIsClosed());
  }
}

}  // namespace
}  // namespace e2e
