#include "app/origin_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using app::OriginPolicy;
using app::RequestOrigin;

OriginPolicy Listed(std::string_view list) {
  OriginPolicy policy;
  common::Status status = OriginPolicy::Parse(list, "TEST_SETTING", &policy);
  EXPECT_TRUE(status.ok()) << status.message();
  return policy;
}

TEST(OriginPolicyParse, ListsAsBrowsersSendThem) {
  struct Case {
    std::string_view list;
    std::vector<std::string> origins;
  };
  const Case cases[] = {
      {"", {}},
      {" \t\r\n ", {}},
      {"https://portal.example", {"https://portal.example"}},
      {"  https://a.example\thttp://localhost:8080\r\nnull ",
       {"https://a.example", "http://localhost:8080", "null"}},
      {"https://a.example https://a.example", {"https://a.example"}},
      {"http://127.0.0.1:3000 http://[::1]:8443 https://[2001:db8::1]",
       {"http://127.0.0.1:3000", "http://[::1]:8443", "https://[2001:db8::1]"}},
      {"https://xn--bcher-kva.example chrome-extension://abcdefghijklmnop",
       {"https://xn--bcher-kva.example", "chrome-extension://abcdefghijklmnop"}},
      {"https://portal.example:65535 http://a_b.example:443",  // 443 is no default of http
       {"https://portal.example:65535", "http://a_b.example:443"}},
  };
  for (const Case& c : cases) {
    OriginPolicy policy = Listed(c.list);
    EXPECT_EQ(policy.origins(), c.origins) << c.list;
    EXPECT_EQ(policy.restricted(), !c.origins.empty()) << c.list;
  }
}

// Each malformed entry fails the whole list, named in the message with what is wrong with it.
TEST(OriginPolicyParse, MalformedEntriesFailNamingTheEntry) {
  struct Case {
    std::string_view entry;
    std::string_view reason;
  };
  const Case cases[] = {
      {"portal.example", "no scheme"},
      {"://portal.example", "no scheme"},
      {"https:/portal.example", "no scheme"},
      {"https://portal.example/", "a path"},
      {"https://portal.example/app", "a path"},
      {"https://portal.example?x=1", "a path"},
      {"https://portal.example#top", "a path"},
      {"https://", "host is blank"},
      {"https://:8080", "host is blank"},
      {"https://Portal.example", "capital letters"},
      {"HTTPS://portal.example", "capital letters"},
      {"https://*.example", "there are no wildcards"},
      {"https://b\xC3\xBC"
       "cher.example",
       "xn--"},
      {"https://user@portal.example", "user name"},
      {"https://portal.example:", "port is blank"},
      {"https://portal.example:0", "no port number"},
      {"https://portal.example:08080", "no port number"},
      {"https://portal.example:65536", "no port number"},
      {"https://portal.example:80x", "no port number"},
      {"https://portal.example:443", "default port"},
      {"http://portal.example:80", "default port"},
      {"https://[::1", "no IPv6 address"},
      {"https://[portal]", "no IPv6 address"},
      {"https://[::1]x", "other than a port"},
      {"1https://portal.example", "scheme is no scheme"},
      {"Null", "no scheme"},
      // A list written as many settings take one: each comma-joined run is read as one entry.
      {"https://a.example,https://b.example", "separate origins with spaces"},
      {"https://a.example,", "separate origins with spaces"},
      {",https://a.example", "separate origins with spaces"},
      {"http://localhost:8080,null", "separate origins with spaces"},
  };
  for (const Case& c : cases) {
    OriginPolicy policy = Listed("https://kept.example");
    const std::string list = "https://good.example " + std::string(c.entry) + " null";
    common::Status status = OriginPolicy::Parse(list, "TEST_SETTING", &policy);
    ASSERT_FALSE(status.ok()) << c.entry;
    const std::string& message = status.message();
    EXPECT_EQ(message.rfind("TEST_SETTING: \"", 0), 0u) << message;
    EXPECT_NE(message.find(c.reason), std::string::npos) << c.entry << ": " << message;
    EXPECT_EQ(policy.origins(), std::vector<std::string>{"https://kept.example"})
        << "a failed list changed the policy";
    if (c.entry.find('\xC3') == std::string_view::npos) {
      EXPECT_NE(message.find("\"" + std::string(c.entry) + "\""), std::string::npos) << message;
    } else {
      EXPECT_NE(message.find("\"https://b\\xC3\\xBCcher.example\""), std::string::npos) << message;
    }
  }
}

TEST(OriginPolicyAllows, EverythingWithoutAList) {
  const OriginPolicy none;
  EXPECT_FALSE(none.restricted());
  EXPECT_TRUE(none.Allows({"https://evil.example", "evil.example", "cross-site"}));
  EXPECT_TRUE(none.Allows({"null", std::nullopt, std::nullopt}));
  EXPECT_TRUE(Listed("  ").Allows({"https://evil.example", "rebound.example", "cross-site"}));
}

TEST(OriginPolicyAllows, JudgesByOriginThenByFetchMetadataAndHost) {
  const OriginPolicy policy = Listed("https://portal.example http://localhost:8080");
  const OriginPolicy with_null = Listed("https://portal.example null");
  struct Case {
    const char* what;
    RequestOrigin request;
    bool allowed;
    bool allowed_with_null;
  };
  const std::optional<std::string_view> none;
  const Case cases[] = {
      {"listed", {"https://portal.example", "127.0.0.1:9999", "cross-site"}, true, true},
      {"listed with port", {"http://localhost:8080", "127.0.0.1:9999", "cross-site"}, true, false},
      {"listed, any Host", {"https://portal.example", "rebound.example", none}, true, true},
      {"unlisted", {"https://evil.example", "127.0.0.1:9999", "cross-site"}, false, false},
      {"longer host", {"https://portal.example.evil", "127.0.0.1:9999", none}, false, false},
      {"sub-domain", {"https://a.portal.example", "127.0.0.1:9999", none}, false, false},
      {"other port", {"https://portal.example:8443", "127.0.0.1:9999", none}, false, false},
      {"other scheme", {"http://portal.example", "127.0.0.1:9999", none}, false, false},
      {"trailing slash", {"https://portal.example/", "127.0.0.1:9999", none}, false, false},
      {"other case", {"https://PORTAL.example", "127.0.0.1:9999", none}, false, false},
      {"null", {"null", "127.0.0.1:9999", "cross-site"}, false, true},
      {"empty or repeated Origin", {"", "127.0.0.1:9999", "none"}, false, false},
      {"no Origin, cross-site <img>", {none, "127.0.0.1:9999", "cross-site"}, false, false},
      {"no Origin, same-site", {none, "localhost:9999", "same-site"}, false, false},
      {"no Origin, any case", {none, "localhost:9999", "Cross-Site"}, false, false},
      {"no Origin, typed address", {none, "127.0.0.1:9999", "none"}, true, true},
      {"no Origin, same-origin", {none, "127.0.0.1:9999", "same-origin"}, true, true},
      {"curl", {none, "127.0.0.1:9999", none}, true, true},
      {"curl on IPv6", {none, "[::1]:9999", none}, true, true},
      {"curl to localhost", {none, "localhost:9999", none}, true, true},
      {"curl, Host without port", {none, "localhost", none}, true, true},
      {"curl to 127.0.0.0/8", {none, "127.255.0.2:9999", none}, true, true},
      {"curl to IPv6 written out", {none, "[0:0:0:0:0:0:0:1]:9999", none}, true, true},
      {"curl, IPv6 without port", {none, "[::1]", none}, true, true},
      {"curl, localhost in capitals", {none, "LocalHost:9999", none}, true, true},
      // A browser sends no Fetch Metadata to a plain-HTTP address that is not loopback, and no
      // Origin with a no-cors <img>: only the Host is left to tell such a request from this
      // PC's own callers.
      {"LAN address (a page's <img>)", {none, "192.168.1.20:9999", none}, false, false},
      {"LAN address, no port", {none, "10.0.0.7", none}, false, false},
      {"LAN address, typed", {none, "192.168.1.20:9999", "none"}, false, false},
      {"public address", {none, "203.0.113.9:9999", none}, false, false},
      {"any address", {none, "0.0.0.0:9999", none}, false, false},
      {"IPv6 LAN address", {none, "[fe80::1]:9999", none}, false, false},
      {"IPv6 public address", {none, "[2001:db8::1]:9999", none}, false, false},
      {"IPv6 any address", {none, "[::]:9999", none}, false, false},
      {"IPv4-mapped loopback", {none, "[::ffff:127.0.0.1]:9999", none}, false, false},
      {"listed origin, LAN address",
       {"https://portal.example", "192.168.1.20:9999", none},
       true,
       true},
      // Fetch Metadata that no browser sends as one value: not read as leave.
      {"Sec-Fetch-Site repeated", {none, "127.0.0.1:9999", ""}, false, false},
      {"Sec-Fetch-Site list", {none, "127.0.0.1:9999", "cross-site,none"}, false, false},
      {"Sec-Fetch-Site list, reversed", {none, "127.0.0.1:9999", "none, cross-site"}, false, false},
      {"Sec-Fetch-Site unknown", {none, "127.0.0.1:9999", "same-origin-ish"}, false, false},
      {"Sec-Fetch-Site none in capitals", {none, "127.0.0.1:9999", "None"}, true, true},
      {"no Host at all", {none, none, none}, true, true},
      {"rebound name", {none, "rebound.example:9999", "none"}, false, false},
      {"rebound name, no metadata", {none, "rebound.example:9999", none}, false, false},
      {"localhost look-alike", {none, "localhost.example:9999", none}, false, false},
      {"address look-alike", {none, "127.0.0.1.example:9999", none}, false, false},
      {"trailing dot", {none, "localhost.:9999", none}, false, false},
      {"short IPv4 form", {none, "127.1:9999", none}, false, false},
      {"empty or repeated Host", {none, "", none}, false, false},
      {"unbracketed IPv6", {none, "::1", none}, false, false},
      {"bracketed name", {none, "[localhost]:9999", none}, false, false},
      {"port not a number", {none, "127.0.0.1:99x", none}, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(policy.Allows(c.request), c.allowed) << c.what;
    EXPECT_EQ(with_null.Allows(c.request), c.allowed_with_null) << c.what << ", null listed";
  }
}

// A refusal says which of the request's headers it went by; a request served has no reason.
TEST(OriginPolicyAllows, RefusalsSayWhy) {
  const OriginPolicy policy = Listed("https://portal.example");
  const std::optional<std::string_view> none;
  const std::pair<RequestOrigin, std::string_view> cases[] = {
      {{"https://portal.example", "192.168.1.20:9999", none}, ""},
      {{none, "127.0.0.1:9999", "none"}, ""},
      {{"https://evil.example", "127.0.0.1:9999", none}, "Origin is not listed"},
      {{none, "127.0.0.1:9999", "cross-site"}, "a page of another site"},
      {{none, "127.0.0.1:9999", ""}, "sent more than once"},
      {{none, "127.0.0.1:9999", "cross-site,none"}, "no single value"},
      {{none, "192.168.1.20:9999", none}, "neither a loopback address nor localhost"},
      {{none, "rebound.example", "same-origin"}, "neither a loopback address nor localhost"},
  };
  for (const auto& [request, reason] : cases) {
    const std::string_view given = policy.RefusalReason(request);
    EXPECT_EQ(policy.Allows(request), reason.empty()) << given;
    if (reason.empty()) {
      EXPECT_EQ(given, "");
    } else {
      EXPECT_NE(given.find(reason), std::string_view::npos) << given;
    }
  }
  EXPECT_EQ(OriginPolicy().RefusalReason({"https://evil.example", "192.168.1.20", "cross-site"}),
            "");
}

}  // namespace

namespace {

// Whether the list only reports: "1" or "0", blanks around them ignored, nothing for "0"; any
// other text is refused with the setting's name and the text as given.
TEST(ParseReportOnly, OneOrZeroOrNothing) {
  struct Case {
    std::string_view text;
    bool ok;
    bool report_only;
  };
  const Case cases[] = {
      {"1", true, true},      {" 1\t", true, true},  {"0", true, false},     {"", true, false},
      {" \r\n", true, false}, {"yes", false, false}, {"true", false, false}, {"2", false, false},
      {"01", false, false},   {"1 1", false, false}, {"-1", false, false},   {"1.0", false, false},
  };
  for (const Case& c : cases) {
    bool report_only = !c.report_only;  // unchanged on a failure
    const common::Status status = app::ParseReportOnly(c.text, "TEST_SETTING", &report_only);
    EXPECT_EQ(status.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(report_only, c.report_only) << c.text;
    } else {
      EXPECT_EQ(report_only, !c.report_only) << c.text;
      EXPECT_EQ(status.message(), "TEST_SETTING: \"" + std::string(c.text) +
                                      "\" is neither 1 (report the callers the list would "
                                      "refuse, and serve them) nor 0 (refuse them)");
    }
  }
}

}  // namespace
