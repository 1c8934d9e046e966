// Framing of what a handler wrote: header order and cleaning, Date, when a
// Content-Length is added, and the long-body forms (chunked on 1.1, ended by
// the close on 1.0). The router's own answers, and persistence, are covered
// through the session table.
#include "http/framing.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

namespace mirabolte::http {
namespace {

// Runs small handlers against a ResponseWriter and compares the resulting answer byte for byte
// with a literal text. Each table row pairs a handler with the request facts that shape the
// framing. The handler fills the writer, planAnswer turns writer and context into a plan, and
// writeAnswer uses all three to append the message to a string. No socket or clock takes part: the
// date is passed in, so the expected texts can be exact.
constexpr std::string_view date = "Tue, 15 Dec 2026 16:49:26 GMT";

// One row: `expected` is the whole message, and `closes` is the wanted plan.closeAfterReply. The
// two are checked apart because the bytes need not show a close: the long 1.0 answers close
// without any Connection header.
struct Case {
  std::string name;
  std::function<void(ResponseWriter&)> handler;
  AnswerContext context;
  std::string expected;
  bool closes;
};

AnswerContext version(int major, int minor, bool head = false, bool keepAlive = false) {
  AnswerContext context;
  context.versionMajor = major;
  context.versionMinor = minor;
  context.head = head;
  context.wantsKeepAlive = keepAlive;
  return context;
}

// One byte past the largest body that still gets a Content-Length. In hexadecimal 2049 is 801, the
// chunk size line expected on 1.1.
const std::string longBody(2049, 'L');
const std::string fullBody(2048, 'F');

// An empty body is framed differently by method: "Content-Length: 0" normally, no length at all
// for HEAD.
TEST(Framing, FramesWhatTheHandlerWrote) {
  const Case cases[] = {
      {"headers sorted by name, values cleaned",
       [](ResponseWriter& r) {
         // CR and LF each become a space and the ends are trimmed, hence two spaces in "two
         // lines".
         r.setHeader("X-B", " two\r\nlines\t");
         r.setHeader("A-First", "1");
         r.setHeader("M-Mid", "\r\nx\ny\r\n");
         r.write("hi");
       },
       version(1, 1),
       "HTTP/1.1 200 OK\r\nA-First: 1\r\nM-Mid: x y\r\nX-B: two  lines\r\nDate: " +
           std::string(date) + "\r\nContent-Length: 2\r\n\r\nhi",
       false},
      {"a Date set by the handler replaces ours",
       [](ResponseWriter& r) {
         // Sent as given, though it is no valid date, and sorted among the handler's headers.
         r.setHeader("Date", "yesterday");
         r.setHeader("Zz", "z");
       },
       version(1, 1), "HTTP/1.1 200 OK\r\nDate: yesterday\r\nZz: z\r\nContent-Length: 0\r\n\r\n",
       false},
      {"status without body", [](ResponseWriter& r) { r.writeHeader(404); }, version(1, 1),
       "HTTP/1.1 404 Not Found\r\nDate: " + std::string(date) + "\r\nContent-Length: 0\r\n\r\n",
       false},
      {"length set by the handler is not added again",
       [](ResponseWriter& r) {
         // Kept in the sorted block before Date, whereas an added length comes after it.
         r.setHeader("Content-Length", "3");
         r.write("abc");
       },
       version(1, 1),
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nDate: " + std::string(date) + "\r\n\r\nabc", false},
      {"2048 bytes still held with a length", [](ResponseWriter& r) { r.write(fullBody); },
       version(1, 1),
       "HTTP/1.1 200 OK\r\nDate: " + std::string(date) + "\r\nContent-Length: 2048\r\n\r\n" +
           fullBody,
       false},
      {"2049 bytes chunked on 1.1", [](ResponseWriter& r) { r.write(longBody); }, version(1, 1),
       "HTTP/1.1 200 OK\r\nDate: " + std::string(date) +
           "\r\nTransfer-Encoding: chunked\r\n\r\n801\r\n" + longBody + "\r\n0\r\n\r\n",
       false},
      {"2049 bytes ended by the close on 1.0", [](ResponseWriter& r) { r.write(longBody); },
       version(1, 0), "HTTP/1.0 200 OK\r\nDate: " + std::string(date) + "\r\n\r\n" + longBody,
       true},
      {"2049 bytes end a 1.0 keep-alive connection", [](ResponseWriter& r) { r.write(longBody); },
       version(1, 0, false, true),
       "HTTP/1.0 200 OK\r\nDate: " + std::string(date) + "\r\n\r\n" + longBody, true},
      {"HEAD with a body keeps its length and drops the body",
       [](ResponseWriter& r) { r.write("hello"); }, version(1, 1, true),
       "HTTP/1.1 200 OK\r\nDate: " + std::string(date) + "\r\nContent-Length: 5\r\n\r\n", false},
      {"HEAD with an empty body has no length", [](ResponseWriter&) {}, version(1, 1, true),
       "HTTP/1.1 200 OK\r\nDate: " + std::string(date) + "\r\n\r\n", false},
      {"204 has neither length nor body",
       [](ResponseWriter& r) {
         // Must be dropped: a 204 carries no body for it to describe.
         r.setHeader("Content-Length", "9");
         r.writeHeader(204);
       },
       version(1, 1), "HTTP/1.1 204 No Content\r\nDate: " + std::string(date) + "\r\n\r\n", false},
      {"1.0 keep-alive with a length", [](ResponseWriter& r) { r.write("k"); },
       version(1, 0, false, true),
       "HTTP/1.0 200 OK\r\nDate: " + std::string(date) +
           "\r\nContent-Length: 1\r\nConnection: keep-alive\r\n\r\nk",
       false},
      // Connection tokens ignore letter case, wherever they come from.
      {"a handler's Connection: Close closes, sent as written",
       [](ResponseWriter& r) {
         // The context alone would leave this 1.1 connection open, so the close comes from this
         // header.
         r.setHeader("Connection", "Close");
         r.write("c");
       },
       version(1, 1),
       "HTTP/1.1 200 OK\r\nConnection: Close\r\nDate: " + std::string(date) +
           "\r\nContent-Length: 1\r\n\r\nc",
       true},
      {"a close token among others closes",
       [](ResponseWriter& r) { r.setHeader("Connection", "upgrade, CLOSE"); }, version(1, 1),
       "HTTP/1.1 200 OK\r\nConnection: upgrade, CLOSE\r\nDate: " + std::string(date) +
           "\r\nContent-Length: 0\r\n\r\n",
       true},
      {"closed is no close token", [](ResponseWriter& r) { r.setHeader("Connection", "closed"); },
       version(1, 1),
       "HTTP/1.1 200 OK\r\nConnection: closed\r\nDate: " + std::string(date) +
           "\r\nContent-Length: 0\r\n\r\n",
       false},
  };
  for (const Case& row : cases) {
    // A fresh writer per row, so no headers, status or body carry over.
    ResponseWriter response;
    row.handler(response);
    // Planned only after the handler has run, since its headers, status and body size decide the
    // framing.
    const AnswerPlan plan = planAnswer(response, row.context);
    // The prefix proves that writeAnswer appends and leaves earlier output alone.
    std::string out = "kept:";
    writeAnswer(response, row.context, plan, date, out);
    EXPECT_EQ(out, "kept:" + row.expected) << row.name;
    EXPECT_EQ(plan.closeAfterReply, row.closes) << row.name;
  }
}

}  // namespace
}  // namespace mirabolte::http
