// The request head parser's pieces with logic of their own: where a head
// ends (searched again as bytes arrive, without rescanning), Connection
// tokens, and what a sound head hands to the router. Refusals are covered,
// answer by answer, by the session table.
#include "http/request_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace mirabolte::http {
namespace {

TEST(FindHeadEnd, FindsEachKindOfBlankLine) {
  struct Case {
    std::string_view input;
    std::size_t end;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", 27},
      {"GET / HTTP/1.1\r\n\r\n", 18},
      {"GET / HTTP/1.1\nHost: a\n\n", 24},
      {"GET / HTTP/1.1\nHost: a\n\r\n", 25},
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\nGET / HTTP/1.1\r\n\r\n", 27},
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\r\n", 0},
      {"GET / HTTP/1.1\r\nHost: a\r\n", 0},
      {"GET / HTTP/1.1\r\nHost: a\r\n\r", 0},
      {"GET / HTTP/1.1", 0},
  };
  for (const Case& row : cases) {
    std::size_t scanned = 0;
    EXPECT_EQ(findHeadEnd(row.input, scanned), row.end) << row.input;
  }
}

// The head grows a byte at a time; each search resumes where the last one
// stopped, never far behind the end of what it has seen.
TEST(FindHeadEnd, ResumesWithoutRescanning) {
  const std::string_view heads[] = {
      "GET / HTTP/1.1\r\nHost: a\r\nX-Long: 0123456789012345678901234567890123456789\r\n\r\n",
      "GET / HTTP/1.1\nHost: a\n\n",
      "GET / HTTP/1.1\r\nHost: a\n\r\n",
  };
  for (const std::string_view head : heads) {
    std::size_t scanned = 0;
    for (std::size_t length = 1; length < head.size(); ++length) {
      ASSERT_EQ(findHeadEnd(head.substr(0, length), scanned), 0u) << head << " at " << length;
      EXPECT_LE(scanned, length);
      EXPECT_GE(scanned + 2, length) << head << " at " << length;
    }
    EXPECT_EQ(findHeadEnd(head, scanned), head.size()) << head;
  }
}

TEST(HasToken, SplitsOnCommasSpacesAndTabsIgnoringCase) {
  struct Case {
    std::string_view value;
    bool hasClose;
  };
  const Case cases[] = {
      {"close", true},
      {"Close", true},
      {"CLOSE", true},
      {"keep-alive, close", true},
      {"keep-alive,close", true},
      {"te\tclose", true},
      {" close ", true},
      {",,close,,", true},
      {"upgrade close te", true},
      {"closed", false},
      {"xclose", false},
      {"clo se", false},
      {"keep-alive", false},
      {"", false},
      {"close;q=1", false},
      {"\"close\"", false},
  };
  for (const Case& row : cases) {
    EXPECT_EQ(hasToken(row.value, "close"), row.hasClose) << '"' << row.value << '"';
  }
  EXPECT_TRUE(hasToken("Upgrade, Keep-Alive", "keep-alive"));
}

// What a sound head hands on: the views the router and handlers read.
TEST(ParseRequestHead, SoundHeadsHandOnTheirParts) {
  struct Expected {
    std::string_view head;
    std::string_view method, target, escapedPath, query, host;
    int major, minor;
    BodyKind body;
    std::uint64_t length;
  };
  const Expected cases[] = {
      {"GET /a%20b/c%2Fd?x=1&y HTTP/1.1\r\nHost: h:80\r\n\r\n", "GET", "/a%20b/c%2Fd?x=1&y",
       "/a%20b/c%2Fd", "x=1&y", "h:80", 1, 1, BodyKind::none, 0},
      {"GET http://user@example.com:8080/p/q?r HTTP/1.1\r\nHost: h\r\n\r\n", "GET",
       "http://user@example.com:8080/p/q?r", "/p/q", "r", "example.com:8080", 1, 1, BodyKind::none,
       0},
      {"GET http://example.com?q HTTP/1.1\r\nHost: h\r\n\r\n", "GET", "http://example.com?q", "",
       "q", "example.com", 1, 1, BodyKind::none, 0},
      {"CONNECT example.com:443 HTTP/1.1\r\n\r\n", "CONNECT", "example.com:443", "", "",
       "example.com:443", 1, 1, BodyKind::none, 0},
      {"OPTIONS * HTTP/1.0\r\n\r\n", "OPTIONS", "*", "*", "", "", 1, 0, BodyKind::none, 0},
      {"PRI * HTTP/2.0\r\n\r\n", "PRI", "*", "*", "", "", 2, 0, BodyKind::none, 0},
      {"POST /p HTTP/1.7\r\nHost: [::1]:8083\r\nContent-Length: 0007\r\n\r\n", "POST", "/p", "/p",
       "", "[::1]:8083", 1, 7, BodyKind::declaredLength, 7},
      {"POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: x\r\nTransfer-Encoding: Chunked\r\n\r\n",
       "POST", "/p", "/p", "", "h", 1, 1, BodyKind::chunked, 0},
      {"POST /p HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", "POST", "/p", "/p", "", "", 1, 0,
       BodyKind::none, 0},
      {"get /p? HTTP/1.1\r\nhost: h\r\n\r\n", "get", "/p?", "/p", "", "h", 1, 1, BodyKind::none, 0},
  };
  for (const Expected& row : cases) {
    ParsedRequest parsed;
    ASSERT_EQ(parseRequestHead(row.head, parsed), RequestError::none) << row.head;
    const Request& request = parsed.request;
    EXPECT_EQ(request.method, row.method) << row.head;
    EXPECT_EQ(request.target, row.target) << row.head;
    EXPECT_EQ(request.escapedPath, row.escapedPath) << row.head;
    EXPECT_EQ(request.query, row.query) << row.head;
    EXPECT_EQ(request.host, row.host) << row.head;
    EXPECT_EQ(request.versionMajor, row.major) << row.head;
    EXPECT_EQ(request.versionMinor, row.minor) << row.head;
    EXPECT_EQ(request.bodyKind, row.body) << row.head;
    EXPECT_EQ(request.contentLength, row.length) << row.head;
  }
}

// The path is handed on as sent; only its escapes are checked.
TEST(ParseRequestHead, RefusesAPathWithABrokenEscape) {
  const struct {
    std::string_view target;
    bool sound;
  } cases[] = {
      {"/a%2Fb%20", true}, {"/%41%42", true},     {"http://h/%7e", true}, {"/%", false},
      {"/%4", false},      {"/a%zz", false},      {"/%4g", false},        {"/%41%4", false},
      {"/x?%zz", true},    {"http://h/%", false},
  };
  for (const auto& row : cases) {
    const std::string head = "GET " + std::string(row.target) + " HTTP/1.1\r\nHost: h\r\n\r\n";
    ParsedRequest parsed;
    const RequestError error = parseRequestHead(head, parsed);
    EXPECT_EQ(error, row.sound ? RequestError::none : RequestError::badRequest) << row.target;
    if (row.sound) {
      const std::string_view path = row.target.substr(0, row.target.find('?'));
      EXPECT_TRUE(path.ends_with(parsed.request.escapedPath)) << row.target;
    }
  }
}

TEST(ParseRequestHead, KeepsEveryHeaderWithItsValueTrimmed) {
  ParsedRequest parsed;
  ASSERT_EQ(parseRequestHead("GET / HTTP/1.1\r\nHost: h\r\nX-A: \t v  w \t\r\nX-Empty:\r\n"
                             "x-a: second\r\n\r\n",
                             parsed),
            RequestError::none);
  const std::vector<Header> got(parsed.request.headers.begin(), parsed.request.headers.end());
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[1].name, "X-A");
  EXPECT_EQ(got[1].value, "v  w");
  EXPECT_EQ(got[2].name, "X-Empty");
  EXPECT_EQ(got[2].value, "");
  EXPECT_EQ(got[3].name, "x-a");
  EXPECT_EQ(got[3].value, "second");
}

TEST(ParseRequestHead, ReadsConnectionAndExpect) {
  struct Case {
    std::string_view head;
    bool close, keepAlive, expectsContinue, unmetExpectation;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: h\r\nConnection: Keep-Alive\r\n\r\n", false, true, false, false},
      {"GET / HTTP/1.1\r\nHost: h\r\nconnection: x\r\nCONNECTION: close\r\n\r\n", true, false,
       false, false},
      {"GET / HTTP/1.1\r\nHost: h\r\nExpect: 100-CONTINUE\r\n\r\n", false, false, true, false},
      {"GET / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue-please\r\n\r\n", false, false, false,
       true},
      {"GET / HTTP/1.1\r\nHost: h\r\nExpect: \r\n\r\n", false, false, false, false},
      {"PRI * HTTP/2.0\r\n\r\n", true, false, false, false},
  };
  for (const Case& row : cases) {
    ParsedRequest parsed;
    ASSERT_EQ(parseRequestHead(row.head, parsed), RequestError::none) << row.head;
    EXPECT_EQ(parsed.wantsClose, row.close) << row.head;
    EXPECT_EQ(parsed.wantsKeepAlive, row.keepAlive) << row.head;
    EXPECT_EQ(parsed.expectsContinue, row.expectsContinue) << row.head;
    EXPECT_EQ(parsed.unmetExpectation, row.unmetExpectation) << row.head;
  }
}

// Transfer-Encoding beside Content-Length, or below HTTP/1.1, leaves where
// the body ends open to two readings; the session closes after such a request.
TEST(ParseRequestHead, MarksFramingThatReadersCouldDisagreeOn) {
  struct Case {
    std::string_view head;
    bool ambiguous;
    BodyKind body;
  };
  const Case cases[] = {
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n", false,
       BodyKind::chunked},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\n", false, BodyKind::declaredLength},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       true, BodyKind::chunked},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\ncontent-length: 3\r\n\r\n",
       true, BodyKind::chunked},
      {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", true, BodyKind::none},
      {"POST / HTTP/1.0\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\n", true,
       BodyKind::declaredLength},
      {"POST / HTTP/1.0\r\nTransfer-Encoding:\r\n\r\n", true, BodyKind::none},
      {"POST / HTTP/1.0\r\nContent-Length: 3\r\n\r\n", false, BodyKind::declaredLength},
  };
  for (const Case& row : cases) {
    ParsedRequest parsed;
    ASSERT_EQ(parseRequestHead(row.head, parsed), RequestError::none) << row.head;
    EXPECT_EQ(parsed.ambiguousFraming, row.ambiguous) << row.head;
    EXPECT_EQ(parsed.request.bodyKind, row.body) << row.head;
  }
}

}  // namespace
}  // namespace mirabolte::http
