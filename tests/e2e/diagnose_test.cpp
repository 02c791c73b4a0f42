// The helpdesk report of the real program (--diagnose): beside the running service, with the
// port held by another program, with each state of the key file, and against browser policy
// files put in place in a private mount namespace. The key itself never appears in a report.

#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

constexpr char kKey[] = "202612172245311234567C";
// The report waits a few seconds at most for an answer on each address.
constexpr auto kReportBound = 60s;

// The test process's own mount namespace, set up once before any test runs (a single thread).
class PrivateMounts : public ::testing::Environment {
 public:
  static bool ready() { return ready_; }
  void SetUp() override { ready_ = EnterPrivateMountNamespace(); }

 private:
  static inline bool ready_ = false;
};

[[maybe_unused]] ::testing::Environment* const kPrivateMounts =
    ::testing::AddGlobalTestEnvironment(new PrivateMounts);

// One run of the report: its exit status and both outputs.
struct Report {
  std::optional<int> status;
  std::string out;
  std::string err;
};

// Runs `program` (a copy of the service's program, so that the report tells the service by its
// path) with --diagnose and `args`.
Report RunReport(const std::string& program, const std::vector<std::string>& args = {},
                 const std::vector<std::string>& env = {}) {
  TempDir logs;
  std::vector<std::string> argv = {program, "--diagnose"};
  argv.insert(argv.end(), args.begin(), args.end());
  testsupport::ChildProcess::Options options;
  if (!env.empty()) {
    options.env.emplace();
    for (char** entry = environ; *entry != nullptr; ++entry) options.env->emplace_back(*entry);
    options.env->insert(options.env->end(), env.begin(), env.end());
  }
  testsupport::ChildProcess child(argv, logs.path() + "/out", logs.path() + "/err", options);
  Report report;
  report.status = child.Wait(kReportBound);
  if (!report.status) child.Kill();
  report.out = child.Out();
  report.err = child.Err();
  return report;
}

std::string Json(const std::string& json, const std::string& expression) {
  const std::optional<std::string> value = testsupport::PythonReadsJson(json, expression);
  return value ? *value : "(python3 is not installed)";
}

class DiagnoseTest : public ::testing::Test {
 protected:
  std::string Program() const { return service_.app_dir() + "/quorvanCert"; }
  ServiceProcess service_;
};

TEST_F(DiagnoseTest, BesideTheRunningServiceItShowsVersionSettingsAndKeyFile) {
  WriteFile(service_.key_path(), std::string("\x01") + kKey);
  service_.AddEnvironment("QUORVAN_ALLOWED_ORIGINS=https://app.example.com");
  ASSERT_TRUE(service_.Start()) << service_.Stderr();
  const std::vector<std::string> env = {"QUORVAN_ALLOWED_ORIGINS=https://app.example.com"};

  const Report text = RunReport(Program(), {}, env);
  EXPECT_EQ(text.status, 0) << text.out << text.err;
  for (const std::string& expected : {
           std::string("quorvanCert ") + QUORVAN_EXPECTED_VERSION + ": a report for the helpdesk\n",
           "  Program: " + Program() + "\n",
           "  Path: " + service_.key_path() + "\n",
           std::string("  State: 23 bytes, starts with 0x01 and holds a well-formed key\n"),
           std::string("  Allowed origins: https://app.example.com (from "
                       "QUORVAN_ALLOWED_ORIGINS)\n"),
           "  127.0.0.1: held by the service (pid " + std::to_string(service_.pid()) + ", " +
               Program() + "), listening on 0.0.0.0\n",
           std::string("  http://127.0.0.1:9999/INSTALL: answered INSTALLED\n"),
           std::string("\nOutcome: the service answers.\n"),
       }) {
    EXPECT_NE(text.out.find(expected), std::string::npos) << expected << "\nin:\n" << text.out;
  }

  const Report json = RunReport(Program(), {"--json"}, env);
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(Json(json.out,
                 "d['version'], d['program'], d['service_answers'], d['allowed_origins'], "
                 "d['settings']['allowed_origins']['source']"),
            std::string("('") + QUORVAN_EXPECTED_VERSION + "', '" + Program() +
                "', True, ['https://app.example.com'], 'QUORVAN_ALLOWED_ORIGINS')");
  EXPECT_EQ(Json(json.out,
                 "d['key_file']['path'], d['key_file']['size'], d['key_file']['well_formed_key'], "
                 "d['key_file']['readable']"),
            "('" + service_.key_path() + "', 23, True, True)");
  EXPECT_EQ(Json(json.out,
                 "[(a['address'], a['holder'], a['pid']) for a in d['port']['addresses']"
                 " if a['address'] == '127.0.0.1']"),
            "[('127.0.0.1', 'service', " + std::to_string(service_.pid()) + ")]");
  for (const Report* report : {&text, &json}) {
    EXPECT_EQ(report->out.find(kKey), std::string::npos) << report->out;
    EXPECT_EQ(report->err.find(kKey), std::string::npos) << report->err;
  }
}

TEST_F(DiagnoseTest, APortHeldByAnotherProgramIsNamedWithItsPid) {
  TempDir dir;
  // A listener that accepts nothing and never answers: the report's wait for /INSTALL is bounded.
  testsupport::ChildProcess listener({"python3", "-c",
                                      "import socket, time\n"
                                      "s = socket.socket()\n"
                                      "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                                      "s.bind(('0.0.0.0', 9999))\n"
                                      "s.listen()\n"
                                      "print('listening', flush=True)\n"
                                      "time.sleep(600)\n"},
                                     dir.path() + "/out", dir.path() + "/err");
  const Clock::time_point deadline = Clock::now() + 30s;
  while (listener.Out().find("listening") == std::string::npos && Clock::now() < deadline &&
         !listener.Wait(0ms)) {
    std::this_thread::sleep_for(20ms);
  }
  if (listener.Err().find("No such file") != std::string::npos || !listener.running()) {
    GTEST_SKIP() << "python3 could not listen: " << listener.Err();
  }
  const std::string python = fs::read_symlink("/proc/" + std::to_string(listener.pid()) + "/exe");

  const Report text = RunReport(Program());
  EXPECT_EQ(text.status, 1) << text.out << text.err;
  const std::string held = "  127.0.0.1: held by another program (pid " +
                           std::to_string(listener.pid()) + ", " + python +
                           "), listening on 0.0.0.0\n";
  EXPECT_NE(text.out.find(held), std::string::npos) << held << "\nin:\n" << text.out;
  EXPECT_NE(text.out.find("  http://127.0.0.1:9999/INSTALL: not answered: "), std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("\nOutcome: the service does not answer.\n"), std::string::npos);

  const Report json = RunReport(Program(), {"--json"});
  EXPECT_EQ(json.status, 1) << json.err;
  EXPECT_EQ(Json(json.out,
                 "[(a['holder'], a['pid'], a['program']) for a in "
                 "d['port']['addresses'] if a['address'] == '127.0.0.1'], "
                 "d['service_answers']"),
            "([('other', " + std::to_string(listener.pid()) + ", '" + python + "')], False)");
}

// Without the service, each state of the key file as the report tells it, the key never shown.
TEST_F(DiagnoseTest, EachStateOfTheKeyFile) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no key file
    bool directory;
    std::string facts;  // exists, size, starts_with_0x01, well_formed_key
    std::string state;
  };
  const Case cases[] = {
      {"absent", std::nullopt, false, "(False, 0, False, False)", "  State: absent\n"},
      {"as the service writes it", std::string("\x01") + kKey, false, "(True, 23, True, True)",
       "  State: 23 bytes, starts with 0x01 and holds a well-formed key\n"},
      {"without its marker", std::string(kKey), false, "(True, 22, False, False)",
       "  State: 22 bytes, does not start with 0x01"},
      {"edited by hand", std::string("\x01") + kKey + "\n", false, "(True, 24, True, False)",
       "  State: 24 bytes, starts with 0x01 but holds no well-formed key\n"},
      {"empty", std::string(), false, "(True, 0, False, False)", "  State: 0 bytes, "},
      {"a folder", std::nullopt, true, "(True, 0, False, False)", "  State: cannot be read: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove_all(service_.key_path(), ignored);
    if (c.content) WriteFile(service_.key_path(), *c.content);
    if (c.directory) fs::create_directory(service_.key_path());
    const Report text = RunReport(Program());
    EXPECT_EQ(text.status, 1);
    EXPECT_NE(text.out.find(c.state), std::string::npos) << c.state << "\nin:\n" << text.out;
    const Report json = RunReport(Program(), {"--json"});
    EXPECT_EQ(Json(json.out,
                   "d['key_file']['exists'], d['key_file']['size'], "
                   "d['key_file']['starts_with_0x01'], d['key_file']['well_formed_key']"),
              c.facts);
    for (const Report* report : {&text, &json}) {
      EXPECT_EQ(report->out.find("1234567C"), std::string::npos) << report->out;
    }
  }
}

// An empty file system over `directory`, for this test process alone, where it exists.
class Hidden {
 public:
  explicit Hidden(std::string directory) : directory_(std::move(directory)) {
    mounted_ = fs::is_directory(directory_) &&
               ::mount("none", directory_.c_str(), "tmpfs", 0, nullptr) == 0;
  }
  ~Hidden() {
    if (mounted_) ::umount2(directory_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::string directory_;
  bool mounted_ = false;
};

void Place(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  WriteFile(path, content);
}

// Policy files that cover one origin, block one and miss one, where the browsers read them;
// every other policy file of this PC hidden.
TEST_F(DiagnoseTest, BrowserPoliciesThatCoverAndThatMissAnOrigin) {
  if (!PrivateMounts::ready()) GTEST_SKIP() << "no private mount namespace (needs root)";
  Hidden chromium("/etc/chromium");
  Hidden opt("/etc/opt");
  Hidden firefox_etc("/etc/firefox");
  Hidden firefox_esr("/usr/lib/firefox-esr/distribution");
  Hidden firefox("/usr/lib/firefox/distribution");
  ASSERT_TRUE(opt.mounted()) << "Debian has /etc/opt";
  Place("/etc/opt/chrome/policies/managed/sites.json",
        R"({ "LoopbackNetworkAllowedForUrls": ["[*.]example.com"],
             "LoopbackNetworkBlockedForUrls": ["https://blocked.example.com"] })");
  Place("/etc/opt/edge/policies/managed/broken.json", R"({ "LoopbackNetworkAllowedForUrls": [ )");
  const bool with_firefox = firefox_esr.mounted();
  if (with_firefox) {
    Place("/usr/lib/firefox-esr/distribution/policies.json",
          R"({ "policies": { "LocalNetworkAccess": { "SkipDomains": ["app.example.com"] } } })");
  }
  const std::vector<std::string> env = {
      "QUORVAN_ALLOWED_ORIGINS=https://app.example.com https://blocked.example.com "
      "https://missed.test"};

  const Report json = RunReport(Program(), {"--json"}, env);
  EXPECT_EQ(json.status, 1) << json.err;
  const std::string policies = "d['browser_policies']";
  EXPECT_EQ(
      Json(json.out, "[(o['origin'], b['covered'], b['blocked_by'] != '') for o in " + policies +
                         "['origins'] for b in o['browsers'] if b['browser'] == "
                         "'Google Chrome']"),
      "[('https://app.example.com', True, False), ('https://blocked.example.com', False, "
      "True), ('https://missed.test', False, False)]");
  EXPECT_EQ(Json(json.out, "[(s['where'], s['error'][:15]) for s in " + policies +
                               "['sources'] if s['browser'] == 'Microsoft Edge']"),
            "[('/etc/opt/edge/policies/managed/broken.json', 'not valid JSON:')]");
  EXPECT_EQ(Json(json.out, "[(x['where'], x['lines']) for x in " + policies +
                               "['deploy'] if x['browser'] == 'Google Chrome']"),
            "[('/etc/opt/chrome/policies/managed/quorvan.json', ['{ "
            "\"LoopbackNetworkAllowedForUrls\": [\"https://missed.test\"] }'])]");
  if (with_firefox) {
    EXPECT_EQ(Json(json.out, "[(o['origin'], b['covered']) for o in " + policies +
                                 "['origins'] for b in o['browsers'] if b['browser'] == "
                                 "'Firefox']"),
              "[('https://app.example.com', True), ('https://blocked.example.com', False), "
              "('https://missed.test', False)]");
  }

  const Report text = RunReport(Program(), {}, env);
  for (const char* expected : {
           "  Google Chrome: /etc/opt/chrome/policies/managed/sites.json\n"
           "    LoopbackNetworkAllowedForUrls: [*.]example.com\n",
           "  For https://blocked.example.com:\n",
           "    Google Chrome: blocked by \"https://blocked.example.com\" in "
           "LoopbackNetworkBlockedForUrls (/etc/opt/chrome/policies/managed/sites.json)\n",
           "  To deploy for Google Chrome (/etc/opt/chrome/policies/managed/quorvan.json):\n"
           "      { \"LoopbackNetworkAllowedForUrls\": [\"https://missed.test\"] }\n",
           "  To deploy for Chromium (/etc/chromium/policies/managed/quorvan.json):\n"
           "      { \"LoopbackNetworkAllowedForUrls\": [\"https://app.example.com\", "
           "\"https://blocked.example.com\", \"https://missed.test\"] }\n",
       }) {
    EXPECT_NE(text.out.find(expected), std::string::npos) << expected << "\nin:\n" << text.out;
  }

  // Without a list every origin is served: the policies found are listed, nothing judged.
  const Report unlisted = RunReport(Program(), {"--json"});
  EXPECT_EQ(Json(unlisted.out, policies + "['every_origin_served'], len(" + policies +
                                   "['sources']) >= 2, " + policies + "['origins'], " + policies +
                                   "['deploy']"),
            "(True, True, [], [])");
}

}  // namespace
}  // namespace e2e
