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
    std::string facts;  // exists, size, starts_with_0x01, well_formed_key, writable
    std::string state;
    fs::perms perms = fs::perms::owner_read | fs::perms::owner_write;
  };
  const Case cases[] = {
      {"absent", std::nullopt, false, "(False, 0, False, False, True)", "  State: absent\n"},
      {"as the service writes it", std::string("\x01") + kKey, false,
       "(True, 23, True, True, True)",
       "  State: 23 bytes, starts with 0x01 and holds a well-formed key\n"},
      {"without its marker", std::string(kKey), false, "(True, 22, False, False, True)",
       "  State: 22 bytes, does not start with 0x01"},
      {"edited by hand", std::string("\x01") + kKey + "\n", false, "(True, 24, True, False, True)",
       "  State: 24 bytes, starts with 0x01 but holds no well-formed key\n"},
      {"empty", std::string(), false, "(True, 0, False, False, True)", "  State: 0 bytes, "},
      {"a folder", std::nullopt, true, "(True, 0, False, False, False)",
       "  State: cannot be read: "},
      // The service leaves a file without write permission alone, even as root.
      {"read-only", std::string("\x01") + kKey, false, "(True, 23, True, True, False)",
       "  Writable: no\n", fs::perms::owner_read},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove_all(service_.key_path(), ignored);
    if (c.content) {
      WriteFile(service_.key_path(), *c.content);
      fs::permissions(service_.key_path(), c.perms);
    }
    if (c.directory) fs::create_directory(service_.key_path());
    const Report text = RunReport(Program());
    EXPECT_EQ(text.status, 1);
    EXPECT_NE(text.out.find(c.state), std::string::npos) << c.state << "\nin:\n" << text.out;
    const Report json = RunReport(Program(), {"--json"});
    EXPECT_EQ(Json(json.out,
                   "d['key_file']['exists'], d['key_file']['size'], "
                   "d['key_file']['starts_with_0x01'], d['key_file']['well_formed_key'], "
                   "d['key_file']['writable']"),
              c.facts);
    for (const Report* report : {&text, &json}) {
      EXPECT_EQ(report->out.find("1234567C"), std::string::npos) << report->out;
    }
  }
}

// The settings as a start would take them, or the error a start would stop at; the event loop
// that would serve and why.
TEST_F(DiagnoseTest, SettingsInForceOrTheErrorInThem) {
  struct Case {
    std::vector<std::string> env;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {{"QUORVAN_ALLOWED_ORIGINS=https://a.example http://b.example:8080"},
       {"  Allowed origins: https://a.example http://b.example:8080 (from "
        "QUORVAN_ALLOWED_ORIGINS)\n"}},
      {{"QUORVAN_ALLOWED_ORIGINS=https://a.example/"},
       {"  Allowed origins: not set: every origin is served\n",
        "  Malformed: QUORVAN_ALLOWED_ORIGINS: \"https://a.example/\" is no origin: it has a "
        "path"}},
      {{"QUORVAN_EVENT_LOOP=reactor", "QUORVAN_EVENT_LOOPS=3"},
       {"  QUORVAN_EVENT_LOOP: reactor (from QUORVAN_EVENT_LOOP)\n",
        "  QUORVAN_EVENT_LOOPS: 3 (from QUORVAN_EVENT_LOOPS)\n",
        "\nEvent loop\n  Would serve with: reactor\n  Why: QUORVAN_EVENT_LOOP=reactor asks for "
        "it\n"}},
      {{"QUORVAN_EVENT_LOOPS=0"},
       {"  Malformed: QUORVAN_EVENT_LOOPS: \"0\" is not a whole number from 1 to 64 (or empty, "
        "for the default)\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.env));
    const Report report = RunReport(Program(), {}, c.env);
    EXPECT_EQ(report.status, 1) << report.err;
    for (const std::string& line : c.lines) {
      EXPECT_NE(report.out.find(line), std::string::npos) << line << "\nin:\n" << report.out;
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

// A stand-in for systemctl, bind-mounted over the real one in the test's mount namespace, with
// /run/systemd/system made so that systemd counts as running: what the report makes of each of
// systemctl's answers, that it asks with fixed arguments, and that it waits for none for long.
class FakeSystemd {
 public:
  FakeSystemd(const std::string& script) {
    // Its own folder, named in the script: as the bind mount runs it, $0 is the real one's path.
    WriteFile(dir_.path() + "/systemctl", "#!/bin/sh\nSTAND_IN_DIR=" + dir_.path() +
                                              "\necho \"$@\" >\"$STAND_IN_DIR/args\"\n" + script);
    fs::permissions(dir_.path() + "/systemctl", fs::perms::owner_all);
    ready_ = fs::is_directory("/run/systemd") && fs::exists("/usr/bin/systemctl") &&
             ::mount("none", "/run/systemd", "tmpfs", 0, nullptr) == 0;
    if (!ready_) return;
    fs::create_directory("/run/systemd/system");
    bound_ = ::mount((dir_.path() + "/systemctl").c_str(), "/usr/bin/systemctl", nullptr, MS_BIND,
                     nullptr) == 0;
    ready_ = bound_;
  }
  ~FakeSystemd() {
    if (bound_) ::umount2("/usr/bin/systemctl", MNT_DETACH);
    if (fs::is_directory("/run/systemd/system")) ::umount2("/run/systemd", MNT_DETACH);
  }
  bool ready() const { return ready_; }
  std::string Arguments() const { return ReadFile(dir_.path() + "/args").value_or(""); }
  // The process id of what the hanging stand-in left running, if it did.
  std::optional<std::string> Sleeper() const {
    std::optional<std::string> pid = ReadFile(dir_.path() + "/sleeper");
    if (pid && !pid->empty() && pid->back() == '\n') pid->pop_back();
    return pid;
  }

 private:
  TempDir dir_;
  bool ready_ = false;
  bool bound_ = false;
};

// Whether the process `pid` ends (or is only a zombie left to reap) within a few seconds.
bool Ends(const std::string& pid) {
  const Clock::time_point deadline = Clock::now() + 10s;
  do {
    const std::optional<std::string> stat = ReadFile("/proc/" + pid + "/stat");
    if (!stat || stat->find(") Z ") != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  } while (Clock::now() < deadline);
  return false;
}

TEST_F(DiagnoseTest, WhatSystemdSaysOfTheUnit) {
  if (!PrivateMounts::ready()) GTEST_SKIP() << "no private mount namespace (needs root)";
  struct Case {
    const char* name;
    std::string script;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"running",
       "printf 'LoadState=loaded\\nActiveState=active\\nSubState=running\\nUnitFileState=enabled\\n"
       "Result=success\\nExecMainStatus=0\\nMainPID=4321\\nNRestarts=2\\n"
       "Environment=QUORVAN_ALLOWED_ORIGINS=https://portal.example\\n'\n",
       {"\nService manager (systemd)\n  Registered: yes\n  load state: loaded\n  state: active\n"
        "  sub-state: running\n  enabled: enabled\n  last start's result: success\n"
        "  exit status: 0\n  main pid: 4321\n  restarts: 2\n"
        "  environment: QUORVAN_ALLOWED_ORIGINS=https://portal.example\n"}},
      {"not installed",
       "printf 'LoadState=not-found\\nActiveState=inactive\\nMainPID=0\\nDropInPaths=\\n'\n",
       {"  Registered: no\n  load state: not-found\n  state: inactive\n\nEvent loop"}},
      {"failing", "exit 3\n", {"  Not known: systemctl show exited with status 3\n"}},
      {"hanging",
       "sleep 600 &\necho $! >\"$STAND_IN_DIR/sleeper\"\nwait\n",
       {"  Not known: systemctl did not answer within 5 s\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystemd systemd(c.script);
    if (!systemd.ready()) GTEST_SKIP() << "cannot put a systemctl in place";
    const Clock::time_point started = Clock::now();
    const Report report = RunReport(Program());
    EXPECT_EQ(report.status, 1);
    for (const std::string& line : c.lines) {
      EXPECT_NE(report.out.find(line), std::string::npos) << line << "\nin:\n" << report.out;
    }
    EXPECT_LT(Clock::now() - started, kReportBound);
    if (const std::optional<std::string> sleeper = systemd.Sleeper()) {
      EXPECT_TRUE(Ends(*sleeper)) << "systemctl's child " << *sleeper << " outlived the report";
    }
    EXPECT_EQ(systemd.Arguments(),
              "show --no-pager --property=LoadState,ActiveState,SubState,UnitFileState,Result,"
              "ExecMainStatus,MainPID,NRestarts,ActiveEnterTimestamp,FragmentPath,DropInPaths,"
              "Environment -- quorvanCertification.service\n");
  }
}

}  // namespace
}  // namespace e2e
