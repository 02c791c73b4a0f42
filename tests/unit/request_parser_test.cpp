#include "http/request_parser.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using http::HeadStatus;
using http::RequestHead;

struct Parsed {
  HeadStatus status;
  RequestHead head;
  size_t length;
};

Parsed Parse(std::string_view text) {
  Parsed parsed;
  http::HeadResult result = http::ParseRequestHead(text, &parsed.head);
  parsed.status = result.status;
  parsed.length = result.length;
  return parsed;
}

TEST(ParseRequestHead, CompleteHeads) {
  const std::string text =
      "POST /SETCERTKEY?x HTTP/1.1\r\nHost: a\r\ncontent-length:  12 \r\n"
      "Authorization: basic dXNlcjpwdw==\r\n\r\nbody follows";
  Parsed p = Parse(text);
  ASSERT_EQ(p.status, HeadStatus::kComplete);
  EXPECT_EQ(p.length, text.find("body"));
  EXPECT_EQ(p.head.method, "POST");
  EXPECT_EQ(p.head.target, "/SETCERTKEY?x");
  EXPECT_EQ(p.head.version, "HTTP/1.1");
  EXPECT_EQ(p.head.content_length, 12u);

  Parsed bare = Parse("get /INSTALL\n\n");  // bare line feeds, no version
  ASSERT_EQ(bare.status, HeadStatus::kComplete);
  EXPECT_EQ(bare.head.method, "get");
  EXPECT_EQ(bare.head.target, "/INSTALL");
  EXPECT_EQ(bare.head.version, "");
  EXPECT_EQ(bare.head.content_length, std::nullopt);
}

TEST(ParseRequestHead, EveryProperPrefixIsPartial) {
  const std::string text = "GET /INSTALL HTTP/1.1\r\nHost: x\r\n\r\n";
  for (size_t n = 0; n < text.size(); ++n) {
    RequestHead head;
    EXPECT_EQ(http::ParseRequestHead(text.substr(0, n), &head).status, HeadStatus::kPartial) << n;
    EXPECT_EQ(http::FindHeadEnd(text.substr(0, n)), 0u);
  }
}

TEST(ParseRequestHead, RejectedHeads) {
  const char* cases[] = {
      "GARBAGE\r\n\r\n",                                      // first line without a blank
      " GET / HTTP/1.1\r\n\r\n",                              // no method
      "GET / HTTP/1.1\r\nAuthorization: Bearer abc\r\n\r\n",  // only Basic is known
      "GET / HTTP/1.1\r\nAuthorization: Digest x=1\r\n\r\n",
      "GET / HTTP/1.1\r\nNoColonHere\r\n\r\n",
      "GET / HTTP/1.1\r\nA: b\r\n continued\r\n\r\n",  // obsolete line folding
      "POST / HTTP/1.1\r\nContent-Length: 12x\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length:\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: 9999999999999999999\r\n\r\n",
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
      "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",  // no length can be known
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n",
      "POST / HTTP/1.1\r\nTransfer-Encoding:\r\n\r\n",
      // Whitespace between a header's name and its colon: a name no sender may write, which
      // one server would read as the header and another would not.
      "GET / HTTP/1.1\r\nOrigin : https://evil.example\r\n\r\n",
      "GET / HTTP/1.1\r\nOrigin\t: https://evil.example\r\n\r\n",
      "POST / HTTP/1.1\r\nTransfer-Encoding\t: chunked\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length : 3\r\n\r\nabc",
      "GET / HTTP/1.1\r\nHost: x\r\nX-Anything  : y\r\n\r\n",
      "GET / HTTP/1.1\r\nSec Fetch Site: none\r\n\r\n",
  };
  for (const char* text : cases) EXPECT_EQ(Parse(text).status, HeadStatus::kBad) << text;
}

TEST(ParseRequestHead, AcceptedOddities) {
  const char* cases[] = {
      "GET / HTTP/1.1\r\nAuthorization: Basic dXNlcjpwdw==\r\n\r\n",
      "GET / HTTP/1.1\r\nAuthorization:\r\n\r\n",  // names no scheme
      "GET / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\n",
      "GET   /x   HTTP/1.1\r\n\r\n",
      "OPTIONS * HTTP/1.1\r\n\r\n",
  };
  for (const char* text : cases) EXPECT_EQ(Parse(text).status, HeadStatus::kComplete) << text;
}

TEST(ParseRequestHead, ChunkedWhenTheLastTransferCodingIsChunked) {
  const std::pair<const char*, bool> cases[] = {
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", true},
      {"POST / HTTP/1.1\r\ntransfer-encoding:CHUNKED \r\n\r\n", true},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", true},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n", true},
      {"POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\n", false},
  };
  for (const auto& [text, chunked] : cases) {
    Parsed p = Parse(text);
    ASSERT_EQ(p.status, HeadStatus::kComplete) << text;
    EXPECT_EQ(p.head.chunked, chunked) << text;
  }
}

// The headers a caller is judged by: absent, their trimmed value, or, sent twice, present and
// empty (no single value that could pass for an origin or a host).
TEST(ParseRequestHead, OriginHostAndFetchSiteValues) {
  using Field = std::optional<std::string_view>;
  struct Case {
    const char* text;
    Field origin, host, sec_fetch_site;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", std::nullopt, std::nullopt, std::nullopt},
      {"GET / HTTP/1.1\r\nhost:  127.0.0.1:9999 \r\nORIGIN:https://a.example\r\n"
       "sec-fetch-site: cross-site\r\n\r\n",
       "https://a.example", "127.0.0.1:9999", "cross-site"},
      {"GET / HTTP/1.1\r\nOrigin:\r\nHost: x\r\n\r\n", "", "x", std::nullopt},
      {"GET / HTTP/1.1\r\nOrigin: https://a.example\r\nOrigin: https://a.example\r\n"
       "Host: localhost\r\nHost: rebound.example\r\nSec-Fetch-Site: none\r\n"
       "Sec-Fetch-Site: none\r\nSec-Fetch-Site: none\r\n\r\n",
       "", "", ""},
      {"GET / HTTP/1.1\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Site: none\r\n\r\n", std::nullopt,
       std::nullopt, ""},
      {"GET / HTTP/1.1\r\nSec-Fetch-Site: cross-site,none\r\n\r\n", std::nullopt, std::nullopt,
       "cross-site,none"},
      {"GET / HTTP/1.1\r\nOrigin-X: a\r\nX-Host: b\r\nSec-Fetch-Mode: cors\r\n\r\n", std::nullopt,
       std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    Parsed p = Parse(c.text);
    ASSERT_EQ(p.status, HeadStatus::kComplete) << c.text;
    EXPECT_EQ(p.head.origin, c.origin) << c.text;
    EXPECT_EQ(p.head.host, c.host) << c.text;
    EXPECT_EQ(p.head.sec_fetch_site, c.sec_fetch_site) << c.text;
  }
}

// A head still arriving is judged as far as it goes: its first line as soon as it is complete,
// its length against the limit including the shortest possible end.
TEST(JudgePartialHead, BadAsSoonAsItShows) {
  struct Case {
    std::string partial;
    size_t max_head;
    HeadStatus status;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1", 100, HeadStatus::kPartial},
      {"GET / HTTP/1.1\r\n", 100, HeadStatus::kPartial},
      {"GET / HTTP/1.1\r\nHost: x", 100, HeadStatus::kPartial},
      {"HELLO", 100, HeadStatus::kPartial},  // a blank may still come
      {"HELLO\r\n", 100, HeadStatus::kBad},
      {"HELLO\n", 100, HeadStatus::kBad},
      {"HELLO\r\nHost: x\r\n", 100, HeadStatus::kBad},
      {" GET / HTTP/1.1\n", 100, HeadStatus::kBad},
      {"GET /12345", 12, HeadStatus::kPartial},  // + LF LF: 12
      {"GET /123456", 12, HeadStatus::kBad},
      {"GET /1234\r\n", 12, HeadStatus::kPartial},  // + LF: 12
      {"GET /12345\r\n", 12, HeadStatus::kBad},
      {"GET /12\r\n\r", 12, HeadStatus::kPartial},  // + LF: 11
  };
  for (const Case& c : cases) {
    bool seen = false;
    EXPECT_EQ(http::JudgePartialHead(c.partial, 0, c.max_head, &seen), c.status) << c.partial;
    // Fed byte by byte, judging only what is new each time, the verdict is the same.
    seen = false;
    HeadStatus status = HeadStatus::kPartial;
    for (size_t n = 1; n <= c.partial.size() && status == HeadStatus::kPartial; ++n) {
      status = http::JudgePartialHead(std::string_view(c.partial).substr(0, n), n - 1, c.max_head,
                                      &seen);
    }
    EXPECT_EQ(status, c.status) << c.partial << " byte by byte";
  }
}

TEST(ParseRequestHead, TooManyHeaderLines) {
  std::string text = "GET / HTTP/1.1\r\n";
  for (size_t i = 0; i < http::kMaxHeaderLines; ++i) text += "X: y\r\n";
  EXPECT_EQ(Parse(text + "\r\n").status, HeadStatus::kComplete);
  EXPECT_EQ(Parse(text + "X: y\r\n\r\n").status, HeadStatus::kBad);
}

TEST(FindHeadEnd, ResumesAcrossChunksWithoutMissingAStraddlingEnd) {
  const std::string text = "GET / HTTP/1.1\r\nHost: x\r\n\r\nrest";
  const size_t end = text.find("rest");
  for (size_t split = 1; split < end; ++split) {
    size_t first = http::FindHeadEnd(std::string_view(text).substr(0, split));
    size_t found = first != 0 ? first : http::FindHeadEnd(text, split);
    EXPECT_EQ(found, end) << "split at " << split;
  }
}

TEST(LeadingLineBreaks, SkipsEmptyLinesBeforeTheRequestLine) {
  EXPECT_EQ(http::LeadingLineBreaks("\r\n\r\nGET"), 4u);
  EXPECT_EQ(http::LeadingLineBreaks("\n\n"), 2u);
  EXPECT_EQ(http::LeadingLineBreaks("GET"), 0u);
}

}  // namespace
