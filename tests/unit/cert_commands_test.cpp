// The service's commands in-process, over the in-memory key storage: each request as a loop
// hands it over, and the answer that reaches its connection.

#include "app/cert_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/answer_channel.h"
#include "memory_key_storage.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_view_literals;
using testsupport::MemoryKeyStorage;

constexpr std::string_view kCrossOriginLines =
    "Access-Control-Allow-Origin:*\r\n"
    "Access-Control-Allow-Headers:*\r\n"
    "Access-Control-Allow-Method:*\r\n";
// A quiet machine answers within microseconds: the ceiling is for a loaded one.
constexpr auto kAnswerCeiling = 30s;

constexpr std::string_view kStoredFile =
    "\x01"
    "20261217191300"
    "0004711C";
// A key file edited by hand is served as it is, whatever it holds.
constexpr std::string_view kHandEditedFile = "not a key\r\n\0\xFF"sv;
// In a table's body column: the new key the request made, whatever it is.
constexpr std::string_view kNewKey = "<new key>";

// The key file as the storage holds it before the request.
enum class KeyFile { kStored, kHandEdited, kAbsent, kUnreadable, kFailingSave };

std::unique_ptr<MemoryKeyStorage> StorageWith(KeyFile file) {
  MemoryKeyStorage::Faults faults;
  if (file == KeyFile::kUnreadable) faults.failing_load_every = 1;
  if (file == KeyFile::kFailingSave) faults.failing_save_every = 1;
  auto storage = std::make_unique<MemoryKeyStorage>(faults);
  if (file == KeyFile::kHandEdited) {
    storage->Hold(std::make_shared<const std::string>(kHandEditedFile));
  } else if (file != KeyFile::kAbsent) {
    storage->Hold(std::make_shared<const std::string>(kStoredFile));
  }
  return storage;
}

http::RequestInfo Request(std::string_view path, std::optional<std::string> origin = std::nullopt,
                          std::optional<std::string> host = std::nullopt,
                          std::optional<std::string> sec_fetch_site = std::nullopt) {
  http::RequestInfo request;
  request.Command = "GET";
  request.Document = path;
  request.Origin = std::move(origin);
  request.Host = std::move(host);
  request.SecFetchSite = std::move(sec_fetch_site);
  return request;
}

// What reached the connection for one request.
struct Answered {
  bool deferred = false;                       // answered later, off the loop's thread
  std::optional<http::ResponseInfo> response;  // none: no answer came
};

// Hands `request` to the commands as a loop does, and waits for the answer if it comes later.
// `given_up`: the connection is gone before the storage gets to the request (a stopping server).
Answered Ask(const app::CertCommands& commands, MemoryKeyStorage& storage,
             const http::RequestInfo& request, bool given_up = false) {
  auto delivered = std::make_shared<std::promise<http::ResponseInfo>>();
  auto channel = std::make_shared<http::AnswerChannel>(
      [delivered](http::ResponseInfo&& response) { delivered->set_value(std::move(response)); });
  if (given_up) channel->Abandon();
  Answered answered;
  http::Context context([&] {
    answered.deferred = true;
    return channel;
  });
  http::ResponseInfo response;
  commands.Answer(context, request, response);
  if (!answered.deferred) {
    answered.response = std::move(response);
    return answered;
  }
  std::future<http::ResponseInfo> later = delivered->get_future();
  if (given_up) storage.Held();  // every call asked for has run
  if (later.wait_for(given_up ? 0s : kAnswerCeiling) == std::future_status::ready) {
    answered.response = later.get();
  }
  return answered;
}

std::optional<std::string> Body(const http::ResponseInfo& response) {
  if (response.ContentStream) return *response.ContentStream;
  return response.Content;
}

bool IsKey(std::string_view text) {
  return text.size() == 22 && text.back() == 'C' &&
         std::all_of(text.begin(), text.end() - 1, [](char c) { return c >= '0' && c <= '9'; });
}

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 403:
      return "Forbidden";
    default:
      return "Internal Server Error";
  }
}

// What a command's answer is expected to be, and what the request did to the storage.
struct Expected {
  int status;
  std::optional<std::string_view> body;  // kNewKey: a new key; none: no body
  bool command = true;                   // a command matched: text/html in UTF-8
  bool deferred = false;
  unsigned loads = 0;
  unsigned saves = 0;
};

// Checks `answered` against `expected`, and what the storage holds afterwards: a new key when the
// request made one, else what it held before.
void Check(const std::string& what, const Answered& answered, const Expected& expected,
           MemoryKeyStorage& storage, const std::shared_ptr<const std::string>& held_before) {
  SCOPED_TRACE(what);
  ASSERT_TRUE(answered.response) << "no answer came";
  const http::ResponseInfo& response = *answered.response;
  EXPECT_EQ(response.ResponseNo, expected.status);
  EXPECT_EQ(response.ResponseText, ReasonPhrase(expected.status));
  EXPECT_EQ(response.CustomHeaders.Raw(), kCrossOriginLines);
  EXPECT_EQ(response.ContentType, "text/html");
  EXPECT_EQ(response.ContentEncoding, expected.command ? "UTF-8" : "");
  EXPECT_EQ(answered.deferred, expected.deferred);
  const std::optional<std::string> body = Body(response);
  std::shared_ptr<const std::string> held = storage.Held();
  if (expected.body == kNewKey) {
    ASSERT_TRUE(body && IsKey(*body)) << body.value_or("(no body)");
    ASSERT_TRUE(held);
    EXPECT_EQ(*held, "\x01" + *body) << "the key answered is not the key stored";
  } else {
    EXPECT_EQ(body, expected.body);
    EXPECT_EQ(held, held_before) << "the storage changed";
  }
  EXPECT_EQ(storage.loads(), expected.loads);
  EXPECT_EQ(storage.saves(), expected.saves);
}

// Without a list of allowed origins every caller is served, here a page of another site.
TEST(CertCommands, AnswerEachCommandByTheKeyFile) {
  const std::string load_failure(MemoryKeyStorage::kLoadFailure);
  const std::string save_failure(MemoryKeyStorage::kSaveFailure);
  struct Case {
    const char* what;
    KeyFile file;
    std::string_view path;
    Expected expected;
  };
  const Case cases[] = {
      {"install", KeyFile::kStored, "/INSTALL", {200, "INSTALLED"}},
      {"install, unreadable", KeyFile::kUnreadable, "/INSTALL", {200, "INSTALLED"}},
      {"install, no key file", KeyFile::kAbsent, "/INSTALL", {200, "INSTALLED"}},
      {"get", KeyFile::kStored, "/GETCERTKEY", {200, kStoredFile, true, true, 1, 0}},
      {"get, edited by hand",
       KeyFile::kHandEdited,
       "/GETCERTKEY",
       {200, kHandEditedFile, true, true, 1, 0}},
      {"get, no key file", KeyFile::kAbsent, "/GETCERTKEY", {200, "NOFOUND", true, true, 1, 0}},
      {"get, unreadable", KeyFile::kUnreadable, "/GETCERTKEY", {500, load_failure, true, true, 1}},
      {"get, saves failing",
       KeyFile::kFailingSave,
       "/GETCERTKEY",
       {200, kStoredFile, true, true, 1}},
      {"set", KeyFile::kStored, "/SETCERTKEY", {200, kNewKey, true, true, 0, 1}},
      {"set, no key file", KeyFile::kAbsent, "/SETCERTKEY", {200, kNewKey, true, true, 0, 1}},
      {"set, unreadable", KeyFile::kUnreadable, "/SETCERTKEY", {200, kNewKey, true, true, 0, 1}},
      {"set, failing", KeyFile::kFailingSave, "/SETCERTKEY", {500, save_failure, true, true, 0, 1}},
      {"other path", KeyFile::kStored, "/", {200, std::nullopt, false}},
      {"a command in lower case", KeyFile::kStored, "/getcertkey", {200, std::nullopt, false}},
      {"a command with more", KeyFile::kStored, "/SETCERTKEY/x", {200, std::nullopt, false}},
      {"a command's prefix", KeyFile::kStored, "/INSTAL", {200, std::nullopt, false}},
  };
  for (const Case& c : cases) {
    std::unique_ptr<MemoryKeyStorage> storage = StorageWith(c.file);
    const app::CertCommands commands(*storage, "cert_commands_test");
    const std::shared_ptr<const std::string> before = storage->Held();
    const Answered answered = Ask(
        commands, *storage, Request(c.path, "https://evil.example", "evil.example", "cross-site"));
    Check(c.what, answered, c.expected, *storage, before);
  }
}

// A caller that the list refuses gets "FORBIDDEN" whatever it asks for, and nothing is read,
// made or stored for it; one it allows gets the command's answer.
TEST(CertCommands, RefuseCallersTheListRefusesBeforeAnyCommand) {
  const Expected forbidden{403, "FORBIDDEN"};
  struct Case {
    const char* what;
    http::RequestInfo request;
    Expected expected;
  };
  const Case cases[] = {
      {"listed Origin, get",
       Request("/GETCERTKEY", "https://portal.example", "192.168.1.20:9999", "cross-site"),
       {200, kStoredFile, true, true, 1, 0}},
      {"listed Origin, set",
       Request("/SETCERTKEY", "https://portal.example", "127.0.0.1:9999", "cross-site"),
       {200, kNewKey, true, true, 0, 1}},
      {"unlisted Origin, get",
       Request("/GETCERTKEY", "https://evil.example", "127.0.0.1:9999", "cross-site"), forbidden},
      {"unlisted Origin, set", Request("/SETCERTKEY", "https://evil.example", "127.0.0.1:9999"),
       forbidden},
      {"unlisted Origin, install", Request("/INSTALL", "https://evil.example"), forbidden},
      {"unlisted Origin, other path", Request("/", "https://evil.example"), forbidden},
      {"null Origin", Request("/GETCERTKEY", "null", "127.0.0.1:9999"), forbidden},
      {"a cross-site <img>", Request("/SETCERTKEY", std::nullopt, "127.0.0.1:9999", "cross-site"),
       forbidden},
      {"a page's <img> of the LAN address", Request("/SETCERTKEY", std::nullopt, "10.0.0.7:9999"),
       forbidden},
      {"a rebound name",
       Request("/GETCERTKEY", std::nullopt, "rebound.example:9999", "same-origin"), forbidden},
      {"curl on this PC",
       Request("/SETCERTKEY", std::nullopt, "127.0.0.1:9999"),
       {200, kNewKey, true, true, 0, 1}},
      {"curl on IPv6",
       Request("/GETCERTKEY", std::nullopt, "[::1]:9999"),
       {200, kStoredFile, true, true, 1, 0}},
      {"address typed into this PC's browser",
       Request("/INSTALL", std::nullopt, "localhost:9999", "none"),
       {200, "INSTALLED"}},
  };
  for (const Case& c : cases) {
    std::unique_ptr<MemoryKeyStorage> storage = StorageWith(KeyFile::kStored);
    app::CertCommands commands(*storage, "cert_commands_test");
    app::OriginPolicy listed;
    ASSERT_TRUE(app::OriginPolicy::Parse("https://portal.example", "TEST_SETTING", &listed).ok());
    commands.SetAllowedOrigins(std::move(listed));
    const std::shared_ptr<const std::string> before = storage->Held();
    Check(c.what, Ask(commands, *storage, c.request), c.expected, *storage, before);
  }
}

// In report-only mode every caller gets what it would get without a list, and each refusal the
// list would make is logged once per origin and reason, with the command and the headers judged.
TEST(CertCommands, ReportOnlyServesEveryCallerAndLogsWhatWouldBeRefused) {
  struct Case {
    const char* what;
    http::RequestInfo request;
    std::optional<std::string> logged;  // the entry this request adds, if any
  };
  const Case cases[] = {
      {"unlisted Origin", Request("/GETCERTKEY", "https://evil.example", "127.0.0.1:9999"),
       "Would refuse GET \"/GETCERTKEY\" from the origin \"https://evil.example\": its Origin is "
       "not listed; Host \"127.0.0.1:9999\" (report-only mode: served)"},
      {"the same Origin again", Request("/INSTALL", "https://evil.example"), std::nullopt},
      {"listed Origin", Request("/GETCERTKEY", "https://portal.example"), std::nullopt},
      {"a cross-site <img>", Request("/INSTALL", std::nullopt, "127.0.0.1:9999", "cross-site"),
       "Would refuse GET \"/INSTALL\": it has no Origin and Sec-Fetch-Site says a page of "
       "another site sent it; Host \"127.0.0.1:9999\"; Sec-Fetch-Site \"cross-site\" "
       "(report-only mode: served)"},
      {"a page's <img> of the LAN address", Request("/x", std::nullopt, "10.0.0.7:9999"),
       "Would refuse GET \"/x\": it has no Origin and its Host is neither a loopback address nor "
       "localhost; Host \"10.0.0.7:9999\" (report-only mode: served)"},
      {"another LAN address: the same reason", Request("/INSTALL", std::nullopt, "10.0.0.8"),
       std::nullopt},
      {"bytes a log must not take as they are",
       Request("/IN\"STALL", std::string("https://a.example\x01\xff\"") + std::string(300, 'x')),
       "Would refuse GET \"/IN\\x22STALL\" from the origin \"https://a.example\\x01\\xff\\x22" +
           std::string(200 - 20, 'x') +
           "...\": its Origin is not listed (report-only mode: served)"},
  };
  std::mutex mutex;
  std::vector<std::string> logged;
  std::vector<std::string> expected_log;
  {
    std::unique_ptr<MemoryKeyStorage> storage = StorageWith(KeyFile::kStored);
    std::unique_ptr<MemoryKeyStorage> unlisted_storage = StorageWith(KeyFile::kStored);
    app::CertCommands commands(*storage, "cert_commands_test");
    const app::CertCommands unlisted(*unlisted_storage, "cert_commands_test");
    app::OriginPolicy listed;
    ASSERT_TRUE(app::OriginPolicy::Parse("https://portal.example", "TEST_SETTING", &listed).ok());
    commands.SetAllowedOrigins(std::move(listed), app::CertCommands::OriginMode::kReportOnly,
                               [&](const std::string& line) {
                                 std::lock_guard<std::mutex> lock(mutex);
                                 logged.push_back(line);
                               });
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      const Answered answered = Ask(commands, *storage, c.request);
      const Answered as_unlisted = Ask(unlisted, *unlisted_storage, c.request);
      ASSERT_TRUE(answered.response && as_unlisted.response);
      EXPECT_EQ(answered.response->ResponseNo, as_unlisted.response->ResponseNo);
      EXPECT_EQ(Body(*answered.response), Body(*as_unlisted.response));
      EXPECT_EQ(answered.response->CustomHeaders.Raw(), as_unlisted.response->CustomHeaders.Raw());
      EXPECT_EQ(answered.response->ContentEncoding, as_unlisted.response->ContentEncoding);
      if (c.logged) expected_log.push_back(*c.logged);
    }
    // The entries are written on a thread of their own, a moment after the answers.
    const auto deadline = std::chrono::steady_clock::now() + kAnswerCeiling;
    while (std::chrono::steady_clock::now() < deadline && [&] {
      std::lock_guard<std::mutex> lock(mutex);
      return logged.size() < expected_log.size();
    }()) {
      std::this_thread::sleep_for(10ms);
    }
  }
  EXPECT_EQ(logged, expected_log);
}

// A connection given up before the storage gets to its request (a server that stops) is not
// answered, and a save for it is withdrawn: the key file keeps what it held.
TEST(CertCommands, GiveUpRequestsWhoseConnectionIsGone) {
  for (const std::string_view path : {"/GETCERTKEY"sv, "/SETCERTKEY"sv}) {
    SCOPED_TRACE(path);
    std::unique_ptr<MemoryKeyStorage> storage = StorageWith(KeyFile::kStored);
    const app::CertCommands commands(*storage, "cert_commands_test");
    const Answered answered = Ask(commands, *storage, Request(path), /*given_up=*/true);
    EXPECT_TRUE(answered.deferred);
    EXPECT_FALSE(answered.response) << "a given-up connection was answered";
    const std::shared_ptr<const std::string> held = storage->Held();
    ASSERT_TRUE(held);
    EXPECT_EQ(*held, kStoredFile) << "a withdrawn save was stored";
  }
}

}  // namespace
