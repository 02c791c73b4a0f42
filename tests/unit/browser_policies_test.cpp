/*
 * Checks, table by table, how browser policies about local network access are matched, read,
 * judged and written. The first tests take the steps singly: one URL pattern against one origin,
 * then one policy text turned into a PolicySet. The JudgeCoverage tests feed hand-built sets to
 * the judgement and look up one browser's result for one origin. The DeploymentFor tests check the
 * text to be deployed, and the last one sends that text back through ReadPolicyFile and
 * JudgeCoverage, so that writer, reader and judge must agree. No state is shared between tests.
 */
#include "app/browser_policies.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using app::Browser;
using app::PolicySet;

TEST(UrlPatternMatches, ChromesPatternFormAgainstAnOrigin) {
  struct Case {
    // Views suffice here because both columns point at string literals, which outlive the table.
    std::string_view pattern;
    std::string_view origin;
    bool matches;
  };
  // The "[*.]" prefix takes the host itself and any depth of subdomain, but only at a label
  // boundary: a.b.example.com matches "[*.]example.com", while badexample.com, which merely ends
  // in the same letters, does not. Malformed patterns (empty, no host, a port of 99999 or "x", a
  // bare "[*.]") match nothing instead of falling back to a wider match.
  const Case cases[] = {
      {"*", "https://app.example.com", true},
      {"*", "null", true},
      {"https://app.example.com", "https://app.example.com", true},
      {"https://app.example.com", "http://app.example.com", false},
      {"https://app.example.com", "https://app.example.com:8443", false},  // the default port
      {"https://app.example.com:443", "https://app.example.com", true},
      {"https://app.example.com:8443", "https://app.example.com:8443", true},
      {"https://app.example.com:*", "https://app.example.com:8443", true},
      {"https://APP.Example.com/", "https://app.example.com", true},
      {"https://app.example.com/*", "https://app.example.com", true},
      {"https://app.example.com/login", "https://app.example.com", false},  // a page, no origin
      {"  https://app.example.com\t", "https://app.example.com", true},
      {"[*.]example.com", "https://example.com", true},
      {"[*.]example.com", "https://app.example.com", true},
      {"[*.]example.com", "http://a.b.example.com:8080", true},
      {"[*.]example.com", "https://badexample.com", false},
      {"[*.]example.com", "https://example.com.evil.test", false},
      {"https://[*.]example.com", "http://app.example.com", false},
      {"https://[*.]example.com", "https://app.example.com", true},
      {"example.com", "https://example.com", true},
      {"example.com", "http://example.com:8080", true},  // no scheme: every scheme and port
      {"example.com", "https://app.example.com", false},
      {"*://example.com", "http://example.com", true},
      {"*://example.com:8080", "http://example.com", false},
      {"https://*", "https://any.test", true},
      {"https://*", "http://any.test", false},
      {"http://[::1]:8080", "http://[::1]:8080", true},
      {"http://127.0.0.1", "http://127.0.0.1", true},
      {"https://app.example.com", "null", false},
      {"", "https://app.example.com", false},
      {"https://", "https://app.example.com", false},
      {"https://app.example.com:99999", "https://app.example.com", false},
      {"https://app.example.com:x", "https://app.example.com", false},
      {"[*.]", "https://app.example.com", false},
  };
  for (const Case& c : cases) {
    // The expectation does not stop the loop, so one run reports every row that fails, each with
    // its pattern and origin.
    EXPECT_EQ(app::UrlPatternMatches(c.pattern, c.origin), c.matches)
        << c.pattern << " against " << c.origin;
  }
}

// The lists and the error are independent results: a text with one bad value still yields what
// could be taken from it, next to the message naming the policy.
TEST(ReadPolicyFile, TakesTheLocalNetworkPoliciesAndSaysWhatIsWrong) {
  struct Case {
    Browser browser;
    std::string json;
    // Policy name and its entries. Comparison is by vector equality, so the order of policies and
    // of entries counts as well.
    std::vector<std::pair<std::string, std::vector<std::string>>> lists;
    std::string error;
  };
  // A policy of the wrong type keeps its name with an empty list, and a list with a stray 7 keeps
  // the string before it. The truncated text is 36 bytes long, so the error at byte 36 points just
  // past its last character; for the empty text that is byte 0. In the Firefox rows, a
  // LocalNetworkAccess that is not an object and a Chromium policy name at the top level both give
  // no lists and no error.
  const Case cases[] = {
      {Browser::kChromium,
       R"({"LoopbackNetworkAllowedForUrls": ["https://a.example", "[*.]b.example"],
           "HomepageLocation": "https://x", "LocalNetworkAccessBlockedForUrls": ["*"]})",
       {{"LoopbackNetworkAllowedForUrls", {"https://a.example", "[*.]b.example"}},
        {"LocalNetworkAccessBlockedForUrls", {"*"}}},
       ""},
      {Browser::kEdge, R"({"HomepageLocation": "https://x"})", {}, ""},
      {Browser::kChrome,
       R"({"LocalNetworkAccessAllowedForUrls": "https://a.example"})",
       {{"LocalNetworkAccessAllowedForUrls", {}}},
       "LocalNetworkAccessAllowedForUrls is not a list of strings"},
      {Browser::kChrome,
       R"({"LoopbackNetworkAllowedForUrls": ["https://a.example", 7]})",
       {{"LoopbackNetworkAllowedForUrls", {"https://a.example"}}},
       "LoopbackNetworkAllowedForUrls is not a list of strings"},
      {Browser::kChromium,
       "{ \"LoopbackNetworkAllowedForUrls\": [",
       {},
       "not valid JSON: at byte 36: the text ends where a value was expected"},
      {Browser::kChromium, "[]", {}, "not a JSON object"},
      {Browser::kChromium,
       "",
       {},
       "not valid JSON: at byte 0: the text ends where a value was expected"},
      {Browser::kFirefox,
       R"({"policies": {"LocalNetworkAccess": {"SkipDomains": ["app.example.com"]},
                        "DisableTelemetry": true}})",
       {{"LocalNetworkAccess.SkipDomains", {"app.example.com"}}},
       ""},
      {Browser::kFirefox, R"({"policies": {"LocalNetworkAccess": true}})", {}, ""},
      {Browser::kFirefox, R"({"LoopbackNetworkAllowedForUrls": ["https://a.example"]})", {}, ""},
  };
  for (const Case& c : cases) {
    // The JSON is passed in as text, so the path needs no file behind it; it has to come back
    // unchanged in where, which later appears in the reasons the judgement gives.
    const PolicySet set = app::ReadPolicyFile(c.browser, "/where.json", c.json);
    EXPECT_EQ(set.lists, c.lists) << c.json;
    EXPECT_EQ(set.error, c.error) << c.json;
    EXPECT_EQ(set.where, "/where.json");
    EXPECT_EQ(set.browser, c.browser);
  }
}

// Builds a set as a faultless read would leave it, with an empty error, so the judgement can be
// tested without going through JSON.
PolicySet Set(Browser browser, std::string where,
              std::vector<std::pair<std::string, std::vector<std::string>>> lists) {
  return PolicySet{browser, std::move(where), std::move(lists), ""};
}

// Each origin's judgement in each browser: allowed by a matching entry of either allowing
// policy of that very browser, unless a blocking one matches; Firefox by the site's host or by
// the target 127.0.0.1, which lets every site through.
TEST(JudgeCoverage, EachOriginInEachBrowser) {
  // Chrome's allowing and blocking entries are put in two separate files on purpose: the judgement
  // has to combine all sets of a browser before deciding. Edge gets no set at all.
  const std::vector<PolicySet> policies = {
      Set(Browser::kChromium, "/c.json",
          {{"LoopbackNetworkAllowedForUrls", {"[*.]example.com"}},
           {"LoopbackNetworkBlockedForUrls", {"https://blocked.example.com"}}}),
      Set(Browser::kChrome, "/g.json", {{"LocalNetworkAccessAllowedForUrls", {"*"}}}),
      Set(Browser::kChrome, "/g2.json", {{"LocalNetworkAccessBlockedForUrls", {"intranet.test"}}}),
      Set(Browser::kFirefox, "/f.json", {{"LocalNetworkAccess.SkipDomains", {"App.Example.com"}}}),
  };
  struct Expected {
    std::string origin;
    Browser browser;
    bool covered;
    // Each reason reads as the quoted entry, the policy and the file, and is empty if no entry
    // matched. The entry appears as written, so "App.Example.com" keeps its capitals though it
    // matched the lower-case host.
    std::string allowed_by;
    std::string blocked_by;
  };
  // Where a blocking entry wins, both reasons are still expected: intranet.test in Chrome is
  // allowed by "*" in /g.json and blocked through /g2.json, so covered is false with both fields
  // filled. The same origin in Chromium has neither, since Chrome's files do not count there.
  const Expected expected[] = {
      {"https://app.example.com", Browser::kChromium, true,
       "\"[*.]example.com\" in LoopbackNetworkAllowedForUrls (/c.json)", ""},
      {"https://app.example.com", Browser::kChrome, true,
       "\"*\" in LocalNetworkAccessAllowedForUrls (/g.json)", ""},
      {"https://app.example.com", Browser::kEdge, false, "", ""},  // Chrome's are not Edge's
      {"https://app.example.com", Browser::kFirefox, true,
       "\"App.Example.com\" in LocalNetworkAccess.SkipDomains (/f.json)", ""},
      {"https://blocked.example.com", Browser::kChromium, false,
       "\"[*.]example.com\" in LoopbackNetworkAllowedForUrls (/c.json)",
       "\"https://blocked.example.com\" in LoopbackNetworkBlockedForUrls (/c.json)"},
      {"https://blocked.example.com", Browser::kFirefox, false, "", ""},
      {"http://intranet.test:8080", Browser::kChrome, false,
       "\"*\" in LocalNetworkAccessAllowedForUrls (/g.json)",
       "\"intranet.test\" in LocalNetworkAccessBlockedForUrls (/g2.json)"},
      {"http://intranet.test:8080", Browser::kChromium, false, "", ""},
  };
  std::vector<std::string> origins = {"https://app.example.com", "https://blocked.example.com",
                                      "http://intranet.test:8080"};
  const std::vector<app::OriginCoverage> judged = app::JudgeCoverage(origins, policies);
  // Fatal, unlike the checks on single fields: without one result per origin the lookups below
  // would mean little.
  ASSERT_EQ(judged.size(), origins.size());
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.origin + " in " + std::string(app::BrowserName(e.browser)));
    const app::OriginCoverage* origin = nullptr;
    // Finds the result by origin, not by position. The loop variable must stay a reference,
    // because the pointer kept here goes on pointing into judged after the loop.
    for (const app::OriginCoverage& o : judged) origin = o.origin == e.origin ? &o : origin;
    ASSERT_NE(origin, nullptr);
    const app::Coverage* coverage = nullptr;
    for (const app::Coverage& c : origin->browsers)
      coverage = c.browser == e.browser ? &c : coverage;
    ASSERT_NE(coverage, nullptr);
    EXPECT_EQ(coverage->covered, e.covered);
    EXPECT_EQ(coverage->allowed_by, e.allowed_by);
    EXPECT_EQ(coverage->blocked_by, e.blocked_by);
    EXPECT_FALSE(coverage->protection_off);
  }
}

TEST(JudgeCoverage, FirefoxTargetLoopbackCoversEverySiteAndSaysSo) {
  struct Case {
    std::vector<std::string> skip_domains;
    bool covered;
    bool protection_off;
  };
  const Case cases[] = {
      {{"127.0.0.1"}, true, true},
      {{"127.0.0.1", "app.example.com"}, true, false},  // the site's own entry is the reason
      {{"app.example.com", "127.0.0.1"}, true, false},
      {{"localhost.example.com", "example.com"}, false, false},  // names, not patterns
      {{}, false, false},
  };
  for (const Case& c : cases) {
    const std::vector<app::OriginCoverage> judged = app::JudgeCoverage(
        {"https://app.example.com"},
        {Set(Browser::kFirefox, "/f.json", {{"LocalNetworkAccess.SkipDomains", c.skip_domains}})});
    // Takes Firefox as the last browser in the result; the assertion after it catches a change of
    // that order before the wrong browser is judged.
    const app::Coverage& firefox = judged.at(0).browsers.back();
    ASSERT_EQ(firefox.browser, Browser::kFirefox);
    EXPECT_EQ(firefox.covered, c.covered) << ::testing::PrintToString(c.skip_domains);
    EXPECT_EQ(firefox.protection_off, c.protection_off) << ::testing::PrintToString(c.skip_domains);
  }
}

// Debian's Firefox takes /etc/firefox/policies/policies.json instead of the file beside the
// program, where the first exists: the second then covers nothing.
TEST(JudgeCoverage, FirefoxReadsTheSystemFileInsteadOfTheDistributionOne) {
  struct Case {
    std::vector<PolicySet> policies;
    bool covered;
  };
  // Shortens the rows to a path and its domains; an empty list still makes a set, which stands for
  // a file that exists but skips nothing.
  const auto skip = [](std::string where, std::vector<std::string> domains) {
    return Set(Browser::kFirefox, std::move(where),
               {{"LocalNetworkAccess.SkipDomains", std::move(domains)}});
  };
  const std::string esr = "/usr/lib/firefox-esr/distribution/policies.json";
  const std::string system = "/etc/firefox/policies/policies.json";
  // The system file displaces the other by existing, not by what it holds: with an empty list
  // there, the entry in the esr file no longer covers. The swapped row shows that the order of the
  // sets has no influence.
  const Case cases[] = {
      {{skip(esr, {"app.example.com"})}, true},
      {{skip(esr, {"app.example.com"}), skip(system, {})}, false},
      {{skip(system, {}), skip(esr, {"app.example.com"})}, false},
      {{skip(esr, {}), skip(system, {"app.example.com"})}, true},
      {{skip("C:\\Program Files\\Mozilla Firefox\\distribution\\policies.json",
             {"app.example.com"})},
       true},
  };
  for (const Case& c : cases) {
    const std::vector<app::OriginCoverage> judged =
        app::JudgeCoverage({"https://app.example.com"}, c.policies);
    EXPECT_EQ(judged.at(0).browsers.back().covered, c.covered) << c.policies.size();
  }
}

TEST(DeploymentFor, TheLinesForEachPlatformFromOnePlace) {
  struct Case {
    Browser browser;
    app::PolicyPlatform platform;
    // Number of the first registry value on Windows. Counting goes up from there, so three origins
    // starting at 3 become values 3, 4 and 5.
    int first_value;
    std::string where;
    std::vector<std::string> lines;
  };
  // The first two origins differ only in port. The Chromium-family policy keeps all three entries,
  // whereas Firefox's takes bare hosts, so those two collapse into one "app.example.com" and its
  // Windows values run 1 and 2 without a gap.
  const std::vector<std::string> origins = {"https://app.example.com",
                                            "https://app.example.com:8443", "http://b.test"};
  // Adjacent literals without a comma between them join into one string: each Linux row expects a
  // single line holding the whole JSON document, while Windows rows expect one command per value.
  const Case cases[] = {
      {Browser::kChromium,
       app::PolicyPlatform::kLinux,
       1,
       "/etc/chromium/policies/managed/quorvan.json",
       {R"({ "LoopbackNetworkAllowedForUrls": ["https://app.example.com", )"
        R"("https://app.example.com:8443", "http://b.test"] })"}},
      {Browser::kEdge,
       app::PolicyPlatform::kLinux,
       1,
       "/etc/opt/edge/policies/managed/quorvan.json",
       {R"({ "LoopbackNetworkAllowedForUrls": ["https://app.example.com", )"
        R"("https://app.example.com:8443", "http://b.test"] })"}},
      {Browser::kFirefox,
       app::PolicyPlatform::kLinux,
       1,
       "/usr/lib/firefox-esr/distribution/policies.json",
       {R"({ "policies": { "LocalNetworkAccess": { "SkipDomains": ["app.example.com", "b.test"] } } })"}},
      {Browser::kChrome,
       app::PolicyPlatform::kWindows,
       3,
       "HKLM\\SOFTWARE\\Policies\\Google\\Chrome\\LoopbackNetworkAllowedForUrls",
       {"reg add \"HKLM\\SOFTWARE\\Policies\\Google\\Chrome\\LoopbackNetworkAllowedForUrls\" /v 3 "
        "/t REG_SZ /d \"https://app.example.com\" /f",
        "reg add \"HKLM\\SOFTWARE\\Policies\\Google\\Chrome\\LoopbackNetworkAllowedForUrls\" /v 4 "
        "/t REG_SZ /d \"https://app.example.com:8443\" /f",
        "reg add \"HKLM\\SOFTWARE\\Policies\\Google\\Chrome\\LoopbackNetworkAllowedForUrls\" /v 5 "
        "/t REG_SZ /d \"http://b.test\" /f"}},
      {Browser::kFirefox,
       app::PolicyPlatform::kWindows,
       1,
       "HKLM\\SOFTWARE\\Policies\\Mozilla\\Firefox\\LocalNetworkAccess\\SkipDomains",
       {"reg add \"HKLM\\SOFTWARE\\Policies\\Mozilla\\Firefox\\LocalNetworkAccess\\SkipDomains\" "
        "/v 1 /t REG_SZ /d \"app.example.com\" /f",
        "reg add \"HKLM\\SOFTWARE\\Policies\\Mozilla\\Firefox\\LocalNetworkAccess\\SkipDomains\" "
        "/v 2 /t REG_SZ /d \"b.test\" /f"}},
  };
  for (const Case& c : cases) {
    const app::Deployment deployment =
        app::DeploymentFor(c.browser, origins, c.platform, c.first_value);
    EXPECT_EQ(deployment.where, c.where);
    EXPECT_EQ(deployment.lines, c.lines) << deployment.where;
  }
}

// What is deployed is what the judgement then finds covering: the two meet in one place.
TEST(DeploymentFor, ItsLinesCoverTheOriginsTheyWereMadeFor) {
  const std::vector<std::string> origins = {"https://app.example.com", "http://b.test:8080"};
  for (Browser browser : app::kBrowsers) {
    // Linux is chosen because its one line is a complete policy file that the reader can take; the
    // Windows lines are reg commands, not JSON.
    const app::Deployment deployment =
        app::DeploymentFor(browser, origins, app::PolicyPlatform::kLinux);
    ASSERT_EQ(deployment.lines.size(), 1u);
    const PolicySet set = app::ReadPolicyFile(browser, deployment.where, deployment.lines[0]);
    ASSERT_EQ(set.error, "");
    for (const app::OriginCoverage& origin : app::JudgeCoverage(origins, {set})) {
      for (const app::Coverage& coverage : origin.browsers) {
        // Checks both directions: the browser deployed for must be covered, and every other
        // browser in the result must not be.
        EXPECT_EQ(coverage.covered, coverage.browser == browser)
            << origin.origin << " in " << app::BrowserName(coverage.browser);
      }
    }
  }
}

}  // namespace
