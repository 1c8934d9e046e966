/*
 * Checks routing and the health handler in process, with no socket. requestFor builds a Request, a
 * router fills a ResponseWriter, and answer flattens that into one text, so that a comparison
 * covers status, headers and body together. The dispatch tests share one router that knows only
 * /healthz, while the matching tests build their own with handlers told apart by their bodies. The
 * last test counts allocations on a writer that has already served once.
 */
#include "http/router.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/mirabolte/health.h"
#include "cmd/mirabolte/version.h"
#include "tests/support/allocation_count.h"

namespace mirabolte::http {
namespace {

using namespace std::string_literals;

const std::string healthBody = R"({"service":"mirabolte","status":"ok","version":"dev"})"
                               "\n";

// A request as the server core hands it over: target split into path and
// query at the first "?"; "*" and authority targets have no path.
Request requestFor(std::string_view method, std::string_view target, int minor = 1) {
  Request request;
  request.method = method;
  request.target = target;
  request.versionMinor = minor;
  std::string_view path = target;
  // For "/healthz/../?" this gives the path "/healthz/.." and an empty query, the same query as
  // with no "?" at all.
  if (const std::size_t question = target.find('?'); question != std::string_view::npos) {
    path = target.substr(0, question);
    request.query = target.substr(question + 1);
  }
  if (target == "*" || (!path.empty() && path[0] != '/')) path = {};
  request.escapedPath = path;
  request.host = "localhost";
  return request;
}

// The writer's contents the way the wire shows them: status (200 when the
// handler chose none), headers sorted by name, a blank line, the body.
std::string answer(const ResponseWriter& response) {
  std::vector<std::string> lines;
  for (const ResponseWriter::Field& field : response)
    lines.push_back(field.name + ": " + field.value);
  // Sorting whole lines makes the text independent of the order in which headers were set. A
  // header set twice would still show as two lines.
  std::sort(lines.begin(), lines.end());
  std::string text = std::to_string(response.statusChosen() ? response.status() : 200) + "\n";
  for (const std::string& line : lines) text += line + "\n";
  return text + "\n" + std::string(response.body());
}

// Built and registered on the first call, then shared by later tests, so a test that needs other
// patterns must make its own router. The bool exists only to run the registration once.
Router& healthRouter() {
  static Router router;
  static const bool registered = (router.handle("/healthz", healthHandler), true);
  (void)registered;
  return router;
}

// Takes the request by mutable reference because the router may set bodyReadLimit on it, which
// some tests look at afterwards.
std::string serve(Request& request) {
  ResponseWriter response;
  healthRouter().serve(response, request);
  return answer(response);
}

// Must stay below healthBody: globals in one source file are initialised in order of definition,
// and this one copies the other's text.
const std::string health = "200\nContent-Type: application/json\n\n" + healthBody;
const std::string notFound =
    "404\nContent-Type: text/plain; charset=utf-8\nX-Content-Type-Options: nosniff\n\n"
    "404 page not found\n";

// The two arguments differ when the target holds special characters: Location keeps quotes, angle
// brackets and ampersands as they are, while the body carries them as HTML entities.
std::string redirectForGet(std::string_view location, std::string_view escapedTarget) {
  return "301\nContent-Type: text/html; charset=utf-8\nLocation: "s + std::string(location) +
         "\n\n<a href=\"" + std::string(escapedTarget) + "\">Moved Permanently</a>.\n\n";
}

// The expected text is owned, not a view, because many rows build it in a temporary string.
struct DispatchCase {
  std::string_view method;
  std::string_view target;
  std::string expected;
};

// Rows that look alike differ on purpose. An escaped letter still matches, but "%2F" does not act
// as a slash, and the broken escape "%6" is simply not found. An unclean path redirects, with a
// body for GET only and a Content-Type for GET and HEAD only. CONNECT is never redirected, so
// "/./healthz" is not found there.
TEST(RouterDispatch, Table) {
  ASSERT_EQ(Version, "dev") << "these answers assume the default version text";
  const DispatchCase cases[] = {
      {"GET", "/healthz", health},
      {"HEAD", "/healthz", health},  // the framing drops the body for HEAD
      {"POST", "/healthz", health},
      {"DELETE", "/healthz", health},
      {"BREW", "/healthz", health},
      {"GET", "/healthz?verbose=1", health},
      {"GET", "/healt%68z", health},
      {"GET", "/%68%65althz?x", health},
      {"GET", "/healthz/", notFound},
      {"GET", "/HEALTHZ", notFound},
      {"GET", "/health", notFound},
      {"GET", "/healthzz", notFound},
      {"GET", "/", notFound},
      {"GET", "/healthz%2F", notFound},
      {"GET", "/healthz/x", notFound},
      {"GET", "/x/healthz", notFound},
      {"GET", "/healt%6", notFound},
      {"POST", "/nope", notFound},
      {"GET", "//healthz", redirectForGet("/healthz", "/healthz")},
      {"GET", "/./healthz", redirectForGet("/healthz", "/healthz")},
      {"GET", "/x/../healthz", redirectForGet("/healthz", "/healthz")},
      {"HEAD", "//healthz", "301\nContent-Type: text/html; charset=utf-8\nLocation: /healthz\n\n"},
      {"HEAD", "/./healthz", "301\nContent-Type: text/html; charset=utf-8\nLocation: /healthz\n\n"},
      {"POST", "/x/../healthz", "301\nLocation: /healthz\n\n"},
      {"OPTIONS", "//healthz", "301\nLocation: /healthz\n\n"},
      {"GET", "/./healthz?a=1", redirectForGet("/healthz?a=1", "/healthz?a=1")},
      {"GET", "/healthz/..", redirectForGet("/", "/")},
      {"GET", "/healthz/../?", redirectForGet("/", "/")},  // an empty query adds no "?"
      {"GET", "/a//b/", redirectForGet("/a/b/", "/a/b/")},
      {"GET", "http://example.com", redirectForGet("/", "/")},
      {"GET", "http://example.com?q", redirectForGet("/?q", "/?q")},
      // The client's escapes stay; bytes outside ASCII are escaped in Location only.
      {"GET", "//a%20b/caf\xc3\xa9", redirectForGet("/a%20b/caf%c3%a9", "/a%20b/caf\xc3\xa9")},
      {"GET", "/x/..?q=<'\"&>", redirectForGet("/?q=<'\"&>", "/?q=&lt;&#39;&#34;&amp;&gt;")},
      {"CONNECT", "/healthz", health},
      {"CONNECT", "/./healthz", notFound},
      {"CONNECT", "//healthz", notFound},
      {"CONNECT", "example.com:443", notFound},
      {"OPTIONS", "*", "200\nContent-Length: 0\n\n"},
      {"GET", "*", "400\nConnection: close\n\n"},
      {"PRI", "*", "400\nConnection: close\n\n"},
      {"options", "*", "400\nConnection: close\n\n"},
  };
  for (const DispatchCase& testCase : cases) {
    // Each row gets a fresh request and, inside serve, a fresh writer, so no header or status
    // carries over from the row before.
    Request request = requestFor(testCase.method, testCase.target);
    EXPECT_EQ(serve(request), testCase.expected) << testCase.method << " " << testCase.target;
  }
}

// The count is 9 bytes up to the path, 8 for "/healthz", 2 to close the opening tag, 17 for "Moved
// Permanently", 4 for the closing tag, then a full stop and two newlines: 43.
TEST(RouterDispatch, RedirectBodyForHealthzIs43Bytes) {
  Request request = requestFor("GET", "//healthz");
  ResponseWriter response;
  healthRouter().serve(response, request);
  EXPECT_EQ(response.body().size(), 43u);
}

// Minor version 0 is the only difference from the table's "GET *" row. HTTP/1.0 closes by default,
// so the refusal needs no Connection header.
TEST(RouterDispatch, BadAsteriskRequestKeepsHttp10ConnectionRules) {
  Request request = requestFor("GET", "*", 0);
  EXPECT_EQ(serve(request), "400\n\n");
}

TEST(RouterDispatch, OptionsAsteriskDiscardsOnlyABodyThatExists) {
  Request withoutBody = requestFor("OPTIONS", "*");
  serve(withoutBody);
  EXPECT_FALSE(withoutBody.bodyReadLimit.has_value());

  // Declares a length but leaves contentLength at its default, which must count as no body to
  // discard.
  Request emptyDeclared = requestFor("OPTIONS", "*");
  emptyDeclared.bodyKind = BodyKind::declaredLength;
  serve(emptyDeclared);
  EXPECT_FALSE(emptyDeclared.bodyReadLimit.has_value());

  for (BodyKind kind : {BodyKind::declaredLength, BodyKind::chunked}) {
    Request withBody = requestFor("OPTIONS", "*");
    withBody.bodyKind = kind;
    withBody.contentLength = 10000;
    EXPECT_EQ(serve(withBody), "200\nContent-Length: 0\n\n");
    // The body is longer than the limit, so a limit copied from contentLength would show up as
    // 10000. An unset limit fails here too, since an empty optional equals no number.
    EXPECT_EQ(withBody.bodyReadLimit, 4096u);
  }
}

// Unlike "OPTIONS *", the health answer sets no read limit even though five bytes of body are
// declared.
TEST(RouterDispatch, HealthLeavesTheBodyUnread) {
  Request request = requestFor("POST", "/healthz");
  request.bodyKind = BodyKind::declaredLength;
  request.contentLength = 5;
  EXPECT_EQ(serve(request), health);
  EXPECT_FALSE(request.bodyReadLimit.has_value());
}

// Called directly on the writer, never registered: it plays code that set headers before the
// router found nothing to serve.
void markingHandler(ResponseWriter& response, Request&) {
  response.setHeader("Content-Length", "7");
  response.setHeader("Content-Type", "text/x-early");
}

// Comparing the whole answer shows both effects: Content-Length is gone, and Content-Type is
// replaced rather than added a second time.
TEST(RouterDispatch, NotFoundDropsALengthSetBeforeIt) {
  ResponseWriter response;
  Request request = requestFor("GET", "/missing");
  markingHandler(response, request);
  healthRouter().serve(response, request);
  EXPECT_EQ(answer(response), notFound);
}

// The lower-case name matters: if names were matched by exact case, the answer would hold two
// content type lines and differ from the expected text.
TEST(HealthHandler, ReplacesAContentTypeAlreadySet) {
  ResponseWriter response;
  response.setHeader("content-type", "text/plain");
  Request request = requestFor("GET", "/healthz");
  healthHandler(response, request);
  EXPECT_EQ(answer(response), health);
}

void firstHandler(ResponseWriter& response, Request&) {
  response.write("first");
}
void secondHandler(ResponseWriter& response, Request&) {
  response.write("second");
}

// Paths are split before they are decoded. "/a/%62" becomes the segments a and b and matches,
// while "/a%2Fb" is a single segment that contains a slash. The pattern "/" matches the root alone
// and does not catch "/b" or other unknown paths.
TEST(RouterMatching, PatternsMatchWholeDecodedSegments) {
  Router router;
  router.handle("/a/b", firstHandler);
  router.handle("/", secondHandler);
  const struct {
    std::string_view path;
    std::string_view body;
  } cases[] = {
      {"/a/b", "first"},
      {"/a/%62", "first"},
      {"/%61/b", "first"},
      {"/", "second"},
      {"/a", "404 page not found\n"},
      {"/a/b/", "404 page not found\n"},
      {"/a%2Fb", "404 page not found\n"},
      {"/a/b/c", "404 page not found\n"},
      {"/b", "404 page not found\n"},
  };
  for (const auto& testCase : cases) {
    ResponseWriter response;
    Request request = requestFor("GET", testCase.path);
    router.serve(response, request);
    EXPECT_EQ(response.body(), testCase.body) << testCase.path;
  }
}

// The later registration wins; it is neither refused nor ignored.
TEST(RouterMatching, RegisteringAgainReplacesTheHandler) {
  Router router;
  router.handle("/x", firstHandler);
  router.handle("/x", secondHandler);
  ResponseWriter response;
  Request request = requestFor("GET", "/x");
  router.serve(response, request);
  EXPECT_EQ(response.body(), "second");
}

// The handler stays in the default router after this test, so a later test in the same process
// would find it there.
TEST(DefaultRouter, ServesWhatIsRegisteredInIt) {
  defaultRouter().handle("/healthz", healthHandler);
  ResponseWriter response;
  Request request = requestFor("GET", "/healthz");
  serveDefaultRouter(response, request);
  EXPECT_EQ(answer(response), health);
}

TEST(RouterDispatch, SteadyHealthRequestsAllocateNothing) {
  ResponseWriter response;
  Request request = requestFor("GET", "/healthz?probe=1");
  healthRouter().serve(response, request);  // the writer grows its storage once
  for (int round = 0; round < 3; ++round) {
    // reset must keep the storage the first request grew, or serving again would allocate. The
    // counter is made after it, so it covers the serving alone.
    response.reset();
    const testing::AllocationCount allocations;
    healthRouter().serve(response, request);
    EXPECT_EQ(allocations.count(), 0u) << "round " << round;
  }
  // Guards against a writer that avoids allocating by leaving out or repeating content: after
  // several resets the answer must still be complete.
  EXPECT_EQ(answer(response), health);
}

}  // namespace
}  // namespace mirabolte::http
