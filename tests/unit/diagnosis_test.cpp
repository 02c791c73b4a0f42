/*
 * Checks how findings about the machine are judged and then written out as a report. The first
 * tests feed hand-made input to the judging functions through tables of cases. The later ones
 * render one shared sample: as JSON, which Python parses and queries, and as text, in which
 * expected fragments are searched for. The sample's port part is itself made by JudgePort, so a
 * change there also shows up in the rendering tests. SampleFacts builds a new report on each call,
 * so a test may alter its copy freely.
 */
#include "app/diagnosis.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using app::Holder;
using platform::PortListener;

TEST(PortAddresses, LoopbackOrTheConfiguredOnesThenEveryListenerFound) {
  struct Case {
    std::vector<std::string> configured;
    std::vector<std::string> found;
    std::vector<std::string> addresses;
  };
  const Case cases[] = {
      {{}, {}, {"127.0.0.1", "::1"}},
      {{}, {"0.0.0.0", "::", "0.0.0.0"}, {"127.0.0.1", "::1", "0.0.0.0", "::"}},
      {{}, {"127.0.0.1", "192.0.2.7"}, {"127.0.0.1", "::1", "192.0.2.7"}},
      {{"192.0.2.7"}, {"::"}, {"192.0.2.7", "::"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(app::PortAddresses(c.configured, c.found), c.addresses)
        << ::testing::PrintToString(c.found);
  }
}

TEST(JudgePort, WhoHoldsEachAddress) {
  struct Case {
    std::vector<PortListener> listeners;
    std::string address;
    Holder holder;
    std::string listener;
    uint32_t pid;
  };
  // The path by which the service's own listeners are known. `ours_v4` and `ours_v6` have pid 40,
  // not the 555 passed below, so they match by this path alone.
  const std::string service = "/opt/quorvanCert/quorvanCert";
  const PortListener ours_v4{"0.0.0.0", 40, service};
  const PortListener ours_v6{"::", 40, service};
  const PortListener python{"127.0.0.1", 77, "/usr/bin/python3.11"};
  const PortListener dual{"::", 78, "/usr/sbin/other"};
  // With pid 0 and no program there is nothing to compare, so the verdict is kUnknown: the address
  // is taken, but not provably by another program.
  const PortListener hidden{"0.0.0.0", 0, ""};
  // This path differs from `service`, so the pid 555 is what makes it the service's.
  const PortListener by_pid{"0.0.0.0", 555, "/old/quorvanCert (deleted)"};
  const Case cases[] = {
      {{}, "127.0.0.1", Holder::kFree, "", 0},
      {{ours_v4, ours_v6}, "127.0.0.1", Holder::kService, "0.0.0.0", 40},
      {{ours_v4, ours_v6}, "::1", Holder::kService, "::", 40},
      {{ours_v4}, "::1", Holder::kFree, "", 0},  // an IPv4 wildcard holds no IPv6 address
      {{ours_v4, python}, "127.0.0.1", Holder::kOther, "127.0.0.1", 77},  // its own address first
      {{dual}, "127.0.0.1", Holder::kOther, "::", 78},
      {{hidden}, "127.0.0.1", Holder::kUnknown, "0.0.0.0", 0},
      {{by_pid}, "127.0.0.1", Holder::kService, "0.0.0.0", 555},  // the unit's main pid
      {{ours_v4, ours_v6}, "::", Holder::kService, "::", 40},
  };
  for (const Case& c : cases) {
    // One address goes in per call, so the single entry that comes out is the verdict for that
    // case.
    const app::PortFacts facts = app::JudgePort(9999, {c.address}, c.listeners, service, 555);
    // Has to be an ASSERT: the next line indexes the first entry, which must exist.
    ASSERT_EQ(facts.addresses.size(), 1u);
    const app::AddressFacts& judged = facts.addresses[0];
    SCOPED_TRACE(c.address + " with " + std::to_string(c.listeners.size()) + " listeners");
    EXPECT_EQ(judged.address, c.address);
    EXPECT_EQ(judged.holder, c.holder);
    EXPECT_EQ(judged.listener, c.listener);
    EXPECT_EQ(judged.pid, c.pid);
  }
}

// An answer counts when its status is 200 and its body is INSTALLED; neither is enough alone, as
// the 404 with the right body and the 200 with `<html>` show. HTTP/1.0 is as good as 1.1. A failed
// connection passes its error on unchanged, while an empty response gets a sentence of its own,
// with the error in brackets if there is one.
TEST(JudgeInstallAnswer, OnlyTheServicesOwnAnswerCounts) {
  struct Case {
    bool connected;
    std::string error;
    std::string response;
    bool answered;
    std::string outcome;
  };
  // The last case guards against comparing a mere prefix: "HTTP/1.1 2000" begins with "HTTP/1.1
  // 200" and carries the right body, yet must be refused.
  const Case cases[] = {
      {true, "", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nINSTALLED", true, "INSTALLED"},
      {true, "", "HTTP/1.0 200 OK\r\n\r\nINSTALLED", true, "INSTALLED"},
      {false, "Connection refused", "", false, "Connection refused"},
      {true, "no answer within 3000 ms", "", false,
       "the connection was closed without an answer (no answer within 3000 ms)"},
      {true, "", "", false, "the connection was closed without an answer"},
      {true, "", "SSH-2.0-OpenSSH_9.2\r\n", false, "an answer that is no HTTP response"},
      {true, "", "HTTP/1.1 404 Not Found\r\n\r\nINSTALLED", false,
       "another answer: HTTP/1.1 404 Not Found"},
      {true, "", "HTTP/1.1 200 OK\r\n\r\n<html>", false, "another answer: HTTP/1.1 200 OK"},
      {true, "", "HTTP/1.1 2000\r\n\r\nINSTALLED", false, "another answer: HTTP/1.1 2000"},
  };
  for (const Case& c : cases) {
    const app::InstallProbe probe =
        app::JudgeInstallAnswer("127.0.0.1", c.connected, c.error, c.response);
    EXPECT_EQ(probe.address, "127.0.0.1");
    EXPECT_EQ(probe.answered, c.answered) << c.response;
    EXPECT_EQ(probe.outcome, c.outcome) << c.response;
  }
}

// A report with something in every part, and text from outside that tries to break out of it.
app::DiagnosisFacts SampleFacts() {
  app::DiagnosisFacts facts;
  facts.version = "1.2.3";
  // A quote, a backslash and an escape character in one path. JSON has to bring all three back
  // unchanged; the text report keeps the first two and shows "?" for the third.
  facts.program = "/opt/q\"uo\\rvan/\x1b[31mquorvanCert";
  // The four flags are, in order: starts with 0x01, well-formed key, readable, writable. They are
  // set by position and share a type, so swapping fields in the struct would still compile and
  // quietly change what this says.
  facts.key_file = {"/opt/quorvanCert/mirtasolvend.tbl", true, "", 23, true, true, true, false};
  facts.settings.settings = {{"allowed_origins",
                              "Allowed origins",
                              {"https://app.example.com", "https://missed.test"},
                              "QUORVAN_ALLOWED_ORIGINS",
                              "every origin is served"},
                             {"event_loops", "QUORVAN_EVENT_LOOPS", {}, "", "the default"}};
  facts.settings.errors = {"QUORVAN_EVENT_LOOP: \"x\" is not \"reactor\""};
  // Browser coverage follows this list, not the setting of the same name above: clearing it alone
  // turns on every_origin_served in a later test.
  facts.allowed_origins = {"https://app.example.com", "https://missed.test"};
  facts.port = app::JudgePort(9999, {"127.0.0.1", "::1"}, {{"0.0.0.0", 4242, "/usr/bin/python3\n"}},
                              "/opt/x", 0);
  facts.install = {{"127.0.0.1", false, "another answer: HTTP/1.0 501"},
                   {"[::1]", false, "Connection refused"}};
  facts.service_manager = {"systemd", true, {{"state", "failed"}, {"main pid", "12"}}, ""};
  facts.event_loop = {"reactor", "io_uring is refused (io_uring_setup: Operation not permitted)"};
  // Set explicitly, so the deployment commands are the registry ones whatever system runs the
  // test.
  facts.policies.platform = app::PolicyPlatform::kWindows;
  // Chrome's policy covers the first of the two origins and Edge's source is unusable. Chrome
  // therefore needs one deployment line, for the missed origin, and Edge needs two.
  facts.policies.sources = {
      {app::Browser::kChrome,
       "HKLM\\SOFTWARE\\Policies\\Google\\Chrome",
       {{"LoopbackNetworkAllowedForUrls", {"https://app.example.com"}}},
       ""},
      {app::Browser::kEdge, "C:\\edge.json", {}, "not valid JSON: at byte 0: x"}};
  return facts;
}

// Python's own reader of JSON, so that the renderer is not checked by a reader of its own kind.
std::optional<std::string> PythonReads(const std::string& json, const std::string& expression) {
  return testsupport::PythonReadsJson(json, expression);
}

TEST(RenderJson, OneObjectWithStableKeysThatPythonReads) {
  const std::string json = app::RenderJson(SampleFacts());
  ASSERT_EQ(json.back(), '\n');
  struct Case {
    std::string expression;
    std::string value;
  };
  // Each expression is evaluated on the parsed object `d` and its printed form compared, so
  // strings come without quotes and booleans as True or False. The repr() makes the line break at
  // the end of the path visible.
  const Case cases[] = {
      {"sorted(d.keys())",
       "['allowed_origins', 'browser_policies', 'event_loop', 'install', 'key_file', 'port', "
       "'program', 'service_answers', 'service_manager', 'settings', 'version']"},
      {"d['program']", "/opt/q\"uo\\rvan/\x1b[31mquorvanCert"},
      {"d['key_file']['size'], d['key_file']['starts_with_0x01'], d['key_file']['well_formed_key']",
       "(23, True, True)"},
      {"d['settings']['allowed_origins']['values']",
       "['https://app.example.com', 'https://missed.test']"},
      {"d['settings']['event_loops']", "{'values': [], 'source': ''}"},
      {"d['settings']['errors']", "['QUORVAN_EVENT_LOOP: \"x\" is not \"reactor\"']"},
      {"[(a['address'], a['holder'], a['pid']) for a in d['port']['addresses']]",
       "[('127.0.0.1', 'other', 4242), ('::1', 'free', 0)]"},
      {"repr(d['port']['addresses'][0]['program'])", "'/usr/bin/python3\\n'"},
      {"[p['answered'] for p in d['install']], d['service_answers']", "([False, False], False)"},
      {"d['service_manager']['facts'][1]", "{'name': 'main pid', 'value': '12'}"},
      {"d['event_loop']['kind']", "reactor"},
      {"d['browser_policies']['every_origin_served']", "False"},
      {"d['browser_policies']['sources'][1]['error']", "not valid JSON: at byte 0: x"},
      {"[(b['browser'], b['covered']) for b in d['browser_policies']['origins'][0]['browsers']]",
       "[('Chromium', False), ('Google Chrome', True), ('Microsoft Edge', False), ('Firefox', "
       "False)]"},
      {"[(x['browser'], len(x['lines'])) for x in d['browser_policies']['deploy']]",
       "[('Chromium', 2), ('Google Chrome', 1), ('Microsoft Edge', 2), ('Firefox', 2)]"},
      // Chrome's registry holds one entry already: the new value is the second.
      {"d['browser_policies']['deploy'][1]['lines'][0]",
       "reg add \"HKLM\\SOFTWARE\\Policies\\Google\\Chrome\\LoopbackNetworkAllowedForUrls\" /v 2 "
       "/t REG_SZ /d \"https://missed.test\" /f"},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> value = PythonReads(json, c.expression);
    // No value is taken to mean no Python, and the test ends here as skipped instead of failed.
    if (!value) GTEST_SKIP() << "python3 is not installed";
    EXPECT_EQ(*value, c.value) << c.expression;
  }
}

TEST(RenderJson, WithoutAListEveryOriginIsServed) {
  app::DiagnosisFacts facts = SampleFacts();
  facts.allowed_origins.clear();
  // One of the two probes now succeeds, and that is enough for service_answers to be True. The two
  // policy sources are still listed although, with no origins to check, there is nothing to cover
  // or deploy.
  facts.install[1] = {"[::1]", true, "INSTALLED"};
  const std::string json = app::RenderJson(facts);
  const std::optional<std::string> value =
      PythonReads(json,
                  "d['service_answers'], d['browser_policies']['every_origin_served'], "
                  "d['browser_policies']['origins'], d['browser_policies']['deploy'], "
                  "len(d['browser_policies']['sources'])");
  if (!value) GTEST_SKIP() << "python3 is not installed";
  EXPECT_EQ(*value, "(True, True, [], [], 2)");
}

TEST(RenderText, EveryPartInWordsAndNothingThatSteersTheTerminal) {
  const std::string text = app::RenderText(SampleFacts());
  // Each fragment may stand anywhere in the text, so the order of the parts is not checked. Within
  // a fragment the lines must follow each other exactly, and a leading line break pins the blank
  // line or line start before a heading.
  for (const char* expected : {
           "quorvanCert 1.2.3: a report for the helpdesk\n",
           "  Program: /opt/q\"uo\\rvan/?[31mquorvanCert\n",
           "\nKey file\n  Path: /opt/quorvanCert/mirtasolvend.tbl\n"
           "  State: 23 bytes, starts with 0x01 and holds a well-formed key\n"
           "  Readable: yes\n  Writable: no\n",
           "  Allowed origins: https://app.example.com https://missed.test (from "
           "QUORVAN_ALLOWED_ORIGINS)\n",
           "  QUORVAN_EVENT_LOOPS: not set: the default\n",
           "  Malformed: QUORVAN_EVENT_LOOP: \"x\" is not \"reactor\"\n",
           "\nPort 9999\n  127.0.0.1: held by another program (pid 4242, /usr/bin/python3?), "
           "listening on 0.0.0.0\n  [::1]: free\n",
           "  http://[::1]:9999/INSTALL: not answered: Connection refused\n",
           "\nService manager (systemd)\n  Registered: yes\n  state: failed\n  main pid: 12\n",
           "\nEvent loop\n  Would serve with: reactor\n  Why: io_uring is refused",
           "  Microsoft Edge: C:\\edge.json\n    unusable: not valid JSON: at byte 0: x\n",
           "  For https://app.example.com:\n    Chromium: not covered",
           "    Google Chrome: covered by \"https://app.example.com\" in "
           "LoopbackNetworkAllowedForUrls (HKLM\\SOFTWARE\\Policies\\Google\\Chrome)\n",
           "  To deploy for Firefox "
           "(HKLM\\SOFTWARE\\Policies\\Mozilla\\Firefox\\LocalNetworkAccess\\SkipDomains):\n",
           "\nOutcome: the service does not answer.\n",
       }) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\nin:\n" << text;
  }
  // Covers the whole report, including places that no fragment above quotes.
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
}

TEST(RenderText, TheKeyFilesStates) {
  struct Case {
    app::KeyFileFacts key;
    std::string state;
  };
  // Absence is reported first, then a read error, and only then what the bytes hold. The last two
  // cases need that order: their size of 0 and unset flags would otherwise read as a file of 0
  // bytes that does not start with 0x01.
  const Case cases[] = {
      {{"/k", false, "", 0, false, false, false, true}, "  State: absent\n"},
      {{"/k", true, "", 23, true, true, true, true},
       "  State: 23 bytes, starts with 0x01 and holds a well-formed key\n"},
      {{"/k", true, "", 9, true, false, true, true},
       "  State: 9 bytes, starts with 0x01 but holds no well-formed key\n"},
      {{"/k", true, "", 22, false, false, true, true},
       "  State: 22 bytes, does not start with 0x01: the service serves it as it is\n"},
      {{"/k", true, "Cannot open file \"/k\". Permission denied", 0, false, false, false, false},
       "  State: cannot be read: Cannot open file \"/k\". Permission denied\n"},
      {{"/k", true, "Permission denied", 0, false, false, false, false},
       "  State: cannot be read: Permission denied\n"},
  };
  for (const Case& c : cases) {
    // Everything but the key file keeps its default, so this also requires RenderText to cope with
    // a report whose other parts were never filled in.
    app::DiagnosisFacts facts;
    facts.key_file = c.key;
    const std::string text = app::RenderText(facts);
    EXPECT_NE(text.find(c.state), std::string::npos) << c.state << "\nin:\n" << text;
  }
}

}  // namespace
