// A connection's conversation without sockets: bytes in, the exact bytes out
// (Date masked) and what the connection does next, with the real router and
// health handler behind it. Every message is also fed split at each byte
// offset, and a byte at a time, and must be answered the same way.
#include "http/session.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/mirabolte/health.h"
#include "http/router.h"
#include "tests/support/http_messages.h"
#include "tests/support/service.h"

namespace mirabolte::http {
namespace {

using Next = Session::Next;
using namespace mirabolte::testing;

// Largest head accepted: the table expects an answer to a head of exactly this size and a 431 one
// byte past it. An unfinished head of this size is still waited for.
constexpr std::size_t headLimit = requestHeadLimit;
// The two kinds of body meet this limit one byte apart. A declared body is drained up to 262143
// bytes and costs the connection at 262144, while a chunked one may reach 262144 and costs it at
// 262145.
constexpr std::size_t unreadBodyLimit = 262144;

HandlerFunction serviceHandler() {
  // The static's initialiser runs on the first call alone, so the route is registered once in the
  // process however many times the tests ask for the handler.
  static const bool registered = [] {
    defaultRouter().handle("/healthz", healthHandler);
    return true;
  }();
  (void)registered;
  return serveDefaultRouter;
}

// One scratch for every conversation, as one loop lends it to all its
// connections: nothing may leak from one request into the next.
SessionScratch& sharedScratch() {
  static SessionScratch scratch;
  return scratch;
}

// All that one client would have received, joined in sending order, and what the session wants
// after the last arrival or the end of input.
struct Conversation {
  std::string output;  // Date masked
  Next next;
};

// Feeds `arrivals` as the socket loop does: bytes not consumed stay and the
// next arrival is appended to them; output is sent after each receive, and a
// receive that stopped because output piled up is repeated once it is sent.
Conversation converse(const std::vector<std::string_view>& arrivals, bool inputEnds) {
  Session session;
  SessionScratch& scratch = sharedScratch();
  // Bytes the session has not taken yet. They are offered again in front of the next arrival, so a
  // message cut anywhere is whole again once its last piece comes.
  std::string unconsumed;
  std::string output;
  std::string sent;
  for (const std::string_view arrival : arrivals) {
    // Once the session wants to close, later arrivals are dropped unread, as they would be on a
    // closed connection. A refusal must therefore come out the same whether the bytes after it
    // arrive with it or later.
    if (session.next() != Next::read) break;
    unconsumed.append(arrival);
    for (;;) {
      const std::size_t consumed = session.receive(unconsumed, output, serviceHandler(), scratch);
      // Worked out before the erase below, which changes the size it compares with. Both halves
      // matter: leftover bytes alone may be an unfinished message, and repeating the call for
      // those would loop without progress.
      const bool stalled = consumed < unconsumed.size() && session.waitingForOutput();
      unconsumed.erase(0, consumed);
      sent += output;
      output.clear();
      if (!stalled) break;
    }
  }
  // The end of input can bring out an answer of its own: a request whose body was cut short is
  // answered here and then closed, while a head cut short gets nothing.
  if (inputEnds) {
    session.endOfInput(output, scratch);
    sent += output;
  }
  return {maskDate(sent), session.next()};
}

// Gives the enum a word, so a failed comparison prints something readable. The switch has no
// default label, which lets a compiler that checks enum switches point at an enumerator added
// later; the last return covers values outside the enum.
std::string nextName(Next next) {
  switch (next) {
    case Next::read:
      return "read";
    case Next::close:
      return "close";
    case Next::closeAfterPause:
      return "closeAfterPause";
  }
  return "?";
}

// Expected answers --------------------------------------------------------

std::string health(std::string_view protocol, std::string_view connection = {},
                   bool withBody = true) {
  return healthAnswer(protocol, connection, withBody);
}

const std::string ok11 = health("HTTP/1.1");
const std::string ok11Close = health("HTTP/1.1", "close");
const std::string ok10 = health("HTTP/1.0");
const std::string ok10KeepAlive = health("HTTP/1.0", "keep-alive");
// A 1.0 answer that closes in the ordinary way has no Connection line, since closing is that
// version's default. This form is expected where a declared body is too large to drain.
const std::string ok10Close = health("HTTP/1.0", "close");
const std::string head11 = health("HTTP/1.1", {}, false);
// Binding a reference reads nothing from the string, so it does not matter here which translation
// unit initialises its globals first.
const std::string& notFound11 = notFoundAnswer11;
// Answers are compared byte for byte, so header order counts: Content-Length comes before Date
// here and after it in the refusal of an asterisk target.
const std::string options11 = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n";
const std::string options11Close =
    "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n";
const std::string asteriskRefused11 =
    "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n";

// The length is counted from the body just built. With an href of a single slash that is 36 bytes,
// the two final line feeds included.
std::string redirect(std::string_view location, std::string_view href) {
  const std::string body = "<a href=\"" + std::string(href) + "\">Moved Permanently</a>.\n\n";
  return "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n"
         "Location: " +
         std::string(location) +
         "\r\nDate: <date>\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// This answer has no Content-Length, so its body ends only where the connection does. It can
// therefore only be the last answer of a conversation, and its rows all expect a close.
const std::string badRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n400 Bad Request";
const std::string& headTooLarge = testing::headTooLargeAnswer;
const std::string& unsupportedEncoding = unsupportedEncodingAnswer;
const std::string missingHost = refusal("400 Bad Request: missing required Host header");
const std::string malformedHost = refusal("400 Bad Request: malformed Host header");
const std::string invalidName = refusal("400 Bad Request: invalid header name");
const std::string invalidValue = refusal("400 Bad Request: invalid header value");
// The rows expect this for a version that is well formed but not 1.x, such as 2.0 or 0.9. One that
// does not parse, such as HTTP/1.10 or lower-case http/1.1, gets the plain 400, and 1.5 is served
// as 1.1.
const std::string badVersion =
    refusal("505 HTTP Version Not Supported: unsupported protocol version");

// Requests -----------------------------------------------------------------

const std::string& get11 = getHealth11;

// Each header line passed in must end with its own CRLF, because the empty line that ends the head
// is added straight after them. With no headers a 1.1 request lacks Host and is refused.
std::string get(std::string_view version, std::string_view headers = {}) {
  return "GET /healthz " + std::string(version) + "\r\n" + std::string(headers) + "\r\n";
}

std::string post11(std::string_view headers, std::string_view body = {}) {
  return postHealth11(headers, body);
}

// Makes one chunk: the size in hex, the data, and a CRLF after each. For 96 that is "60", then 96
// letters, 102 bytes in all. The last chunk is not included, so callers append the zero-size line
// and the empty line themselves.
std::string chunk(std::size_t size) {
  // A 64-bit size takes at most 16 hex digits and the ending zero byte, so 20 bytes hold the text
  // without truncation.
  char hex[20];
  std::snprintf(hex, sizeof hex, "%zx", size);
  return std::string(hex) + "\r\n" + std::string(size, 'c') + "\r\n";
}

// One row of the table: the bytes a client sends on a new session, the exact bytes it is owed with
// dates masked, and what the session must want afterwards. The same row serves every way of
// feeding the input, so nothing in it may depend on how the bytes arrive.
struct Case {
  std::string name;
  std::string input;
  std::string output;
  Next next;
  // Left out, the connection stays open after the bytes. The same unfinished head is listed both
  // ways: with the end of input the session closes, without it the session goes on reading.
  bool inputEnds = false;  // endOfInput() after the bytes
};

// A request hidden where one reader sees body and another the next request.
const std::string smuggled = "GET /nope HTTP/1.1\r\nHost: h\r\n\r\n";

// Chunked bodies as the grammar takes them: the body is discarded and the
// request after it answered.
const std::pair<std::string_view, std::string_view> acceptedBodies[] = {
    {"upper-case size with leading zeros", "000A\r\n0123456789\r\n000\r\n\r\n"},
    {"blanks around the extension's ; and =", "5 \t; a = b ;c\t=\t\"d\"\r\nhello\r\n0 ;e\r\n\r\n"},
    {"quoted extension value with escapes and high bytes",
     "5;a=\"x\\\"y;z\\\\ \xe9\";b=\"\"\r\nhello\r\n0\r\n\r\n"},
    {"trailers with blanks and empty values",
     "5\r\nhello\r\n0\r\nX-A:\t1 2 \r\nX-Empty:\r\nX-High: \xe9\r\n\r\n"},
};

// Chunked bodies that break the grammar: refused, nothing after them read.
const std::pair<std::string_view, std::string_view> refusedBodies[] = {
    {"empty size", "\r\nhello\r\n0\r\n\r\n"},
    {"size with a sign", "+5\r\nhello\r\n0\r\n\r\n"},
    {"size with a prefix", "0x5\r\nhello\r\n0\r\n\r\n"},
    {"size after a blank", " 5\r\nhello\r\n0\r\n\r\n"},
    {"size before a blank", "5 \r\nhello\r\n0\r\n\r\n"},
    {"size before a tab", "5\t\r\nhello\r\n0\r\n\r\n"},
    {"size of 2^63", "8000000000000000\r\nhello\r\n0\r\n\r\n"},
    {"size past 64 bits", "10000000000000005\r\nhello\r\n0\r\n\r\n"},
    {"extension without a name", "5;\r\nhello\r\n0\r\n\r\n"},
    {"extension name not a token", "5;bad[=x\r\nhello\r\n0\r\n\r\n"},
    {"extension with a control byte", "5;a\x01\r\nhello\r\n0\r\n\r\n"},
    {"extension with = and no value", "5;a=\r\nhello\r\n0\r\n\r\n"},
    {"extension value with a blank inside", "5;a=b c\r\nhello\r\n0\r\n\r\n"},
    {"blank before the size line's end", "5;a \r\nhello\r\n0\r\n\r\n"},
    {"quoted value with a control byte", "5;a=\"x\x01\"\r\nhello\r\n0\r\n\r\n"},
    {"quoted value never closed", "5;a=\"x\r\nhello\r\n0\r\n\r\n"},
    {"byte after the closing quote", "5;a=\"x\"y\r\nhello\r\n0\r\n\r\n"},
    {"size line ended by a bare LF", "5\nhello\r\n0\r\n\r\n"},
    {"size line ended by a bare CR", "5\rhello\r\n0\r\n\r\n"},
    {"data followed by a bare LF", "5\r\nhello\n0\r\n\r\n"},
    {"data followed by other bytes", "5\r\nhelloXX0\r\n\r\n"},
    {"data longer than its size", "5\r\nhello!\r\n0\r\n\r\n"},
    {"last chunk ended by a bare LF", "0\n\r\n"},
    {"body ended by a bare LF", "0\r\n\n"},
    {"trailer ended by a bare LF", "0\r\nX-A: 1\n\r\n"},
    {"trailer without a colon", "0\r\nX-A\r\n\r\n"},
    {"trailer with an empty name", "0\r\n: 1\r\n\r\n"},
    {"trailer name with a blank before the colon", "0\r\nX-A : 1\r\n\r\n"},
    {"trailer folded onto the next line", "0\r\nX-A: 1\r\n 2\r\n\r\n"},
    {"trailer value with a control byte", "0\r\nX-A: 1\x7f\r\n\r\n"},
};

// The table is built on first use and lives until the process ends. The tests take string views
// into its inputs, which stay valid because the rows are handed out by const reference and never
// change.
const std::vector<Case>& cases() {
  static const std::vector<Case> table = [] {
    // Ends with its own CRLF so that it can stand before or after other header lines. Joined to
    // itself it gives the two Transfer-Encoding lines that must be answered with a 501.
    const std::string chunked = "Transfer-Encoding: chunked\r\n";
    std::vector<Case> grammar;
    for (const auto& [name, body] : acceptedBodies) {
      // A probe follows the body, and two answers are expected: had the body been taken as ending
      // a byte early or late, the second request would not parse.
      grammar.push_back({"chunked body with " + std::string(name), post11(chunked, body) + get11,
                         ok11 + ok11, Next::read});
    }
    for (const auto& [name, body] : refusedBodies) {
      // Two complete requests follow the broken body. If the session read on past the fault, at
      // least one more answer would appear after the single 400.
      grammar.push_back({"chunked body refused: " + std::string(name),
                         post11(chunked, body) + smuggled + get11, badRequest, Next::close});
    }
    // Sizes in these rows count body data, not chunk framing. 0x20000 is 131072, so two such
    // chunks make exactly 262144 and are drained, while 0x20001 as the second goes one over and
    // costs the connection. For OPTIONS * the limit is 4096: chunks of 4000 and 96 reach it and
    // keep the connection, 4000 and 97 pass it and close after a pause. A declared length at the
    // limit needs no body bytes in its row, as the head alone settles the answer.
    std::vector<Case> rows{
        // The server's own answers.
        {"431 head one byte over the limit", headOfSize(headLimit + 1), headTooLarge,
         Next::closeAfterPause},
        {"431 unfinished head past the limit", openHeadOfSize(headLimit + 1), headTooLarge,
         Next::closeAfterPause},
        {"head exactly at the limit", headOfSize(headLimit), ok11, Next::read},
        {"unfinished head exactly at the limit waits", openHeadOfSize(headLimit), "", Next::read},
        {"501 gzip", post11("Transfer-Encoding: gzip\r\n"), unsupportedEncoding, Next::close},
        {"501 gzip then chunked", post11("Transfer-Encoding: gzip, chunked\r\n"),
         unsupportedEncoding, Next::close},
        {"501 two Transfer-Encoding lines", post11(chunked + chunked), unsupportedEncoding,
         Next::close},
        {"400 missing Host", get("HTTP/1.1"), missingHost, Next::close},
        {"400 malformed Host", get("HTTP/1.1", "Host: bad host\r\n"), malformedHost, Next::close},
        {"400 malformed Host slash", get("HTTP/1.1", "Host: a/b\r\n"), malformedHost, Next::close},
        {"400 header name with a space", get("HTTP/1.1", "Host: a\r\nBad Name: x\r\n"), invalidName,
         Next::close},
        {"400 header name with a space before the colon", get("HTTP/1.1", "Host: a\r\nX-A : x\r\n"),
         invalidName, Next::close},
        {"400 empty header name", get("HTTP/1.1", "Host: a\r\n: x\r\n"), invalidName, Next::close},
        {"400 control byte in a value", get("HTTP/1.1", "Host: a\r\nX-A: a\x01z\r\n"), invalidValue,
         Next::close},
        {"400 DEL in a value", get("HTTP/1.1", "Host: a\r\nX-A: a\x7fz\r\n"), invalidValue,
         Next::close},
        {"505 version 2.0", get("HTTP/2.0", "Host: a\r\n"), badVersion, Next::close},
        {"505 version 3.0", get("HTTP/3.0", "Host: a\r\n"), badVersion, Next::close},
        {"505 version 0.9", get("HTTP/0.9", "Host: a\r\n"), badVersion, Next::close},
        {"505 asterisk of version 2.0 that is not the preface", "GET * HTTP/2.0\r\n\r\n",
         badVersion, Next::close},
        {"400 no version", "GET /healthz\r\n\r\n", badRequest, Next::close},
        {"400 two spaces", "GET  /healthz HTTP/1.1\r\nHost: a\r\n\r\n", badRequest, Next::close},
        {"400 words after the version", "GET /healthz HTTP/1.1 x\r\nHost: a\r\n\r\n", badRequest,
         Next::close},
        {"400 method not a token", "G@T /healthz HTTP/1.1\r\nHost: a\r\n\r\n", badRequest,
         Next::close},
        {"400 version two minor digits", get("HTTP/1.10", "Host: a\r\n"), badRequest, Next::close},
        {"400 version lower case", get("http/1.1", "Host: a\r\n"), badRequest, Next::close},
        {"400 version without minor", get("HTTP/1", "Host: a\r\n"), badRequest, Next::close},
        {"400 two Host lines", get("HTTP/1.1", "Host: a\r\nHost: a\r\n"), badRequest, Next::close},
        {"400 Content-Length not a number", post11("Content-Length: abc\r\n"), badRequest,
         Next::close},
        {"400 negative Content-Length", post11("Content-Length: -1\r\n"), badRequest, Next::close},
        {"400 Content-Length past 63 bits", post11("Content-Length: 99999999999999999999\r\n"),
         badRequest, Next::close},
        {"400 two different Content-Lengths",
         post11("Content-Length: 1\r\nContent-Length: 2\r\n", "ab"), badRequest, Next::close},
        {"400 target without a slash", "GET healthz HTTP/1.1\r\nHost: a\r\n\r\n", badRequest,
         Next::close},
        {"400 target with a bad escape", "GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", badRequest,
         Next::close},
        {"400 folded header line", get("HTTP/1.1", "Host: a\r\nX-A: 1\r\n  2\r\n"), badRequest,
         Next::close},
        {"400 header line without a colon", get("HTTP/1.1", "Host: a\r\nX-A\r\n"), badRequest,
         Next::close},

        // Expect.
        {"417 unknown expectation", get("HTTP/1.1", "Host: a\r\nExpect: something\r\n"),
         "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: <date>\r\n"
         "Content-Length: 0\r\n\r\n",
         Next::close},
        {"417 on 1.0", get("HTTP/1.0", "Expect: something\r\n"),
         "HTTP/1.0 417 Expectation Failed\r\nConnection: close\r\nDate: <date>\r\n"
         "Content-Length: 0\r\n\r\n",
         Next::close},
        {"empty Expect is no expectation", get("HTTP/1.1", "Host: a\r\nExpect:\r\n"), ok11,
         Next::read},
        {"100-continue with a body closes without the 100 line",
         post11("Expect: 100-continue\r\nContent-Length: 5\r\n", "hello"), ok11Close, Next::close},
        {"100-continue with a chunked body closes",
         post11("Expect: 100-Continue\r\n" + chunked, "0\r\n\r\n"), ok11Close, Next::close},
        {"100-continue without a body keeps", post11("Expect: 100-continue\r\n"), ok11, Next::read},
        {"100-continue on 1.0 is ignored",
         "POST /healthz HTTP/1.0\r\nConnection: keep-alive\r\nExpect: 100-continue\r\n"
         "Content-Length: 5\r\n\r\nhello" +
             get("HTTP/1.0"),
         ok10KeepAlive + ok10, Next::close},

        // Persistence.
        {"1.1 kept", get11, ok11, Next::read},
        {"1.0 closed without a Connection header", get("HTTP/1.0"), ok10, Next::close},
        {"1.0 keep-alive in another case", get("HTTP/1.0", "Connection: Keep-ALIVE\r\n"),
         ok10KeepAlive, Next::read},
        {"1.0 keep-alive among tokens", get("HTTP/1.0", "Connection: foo,keep-alive\r\n"),
         ok10KeepAlive, Next::read},
        {"1.1 close among tokens in capitals",
         get("HTTP/1.1", "Host: a\r\nConnection: keep-alive, Upgrade,CLOSE\r\n"), ok11Close,
         Next::close},
        {"1.1 close after a tab", get("HTTP/1.1", "Host: a\r\nConnection: te\tClose\r\n"),
         ok11Close, Next::close},
        {"1.1 close on a second Connection line",
         get("HTTP/1.1", "Host: a\r\nConnection: te\r\nConnection: close\r\n"), ok11Close,
         Next::close},
        {"1.1 closed is not close", get("HTTP/1.1", "Host: a\r\nConnection: closed\r\n"), ok11,
         Next::read},
        {"1.5 served as 1.1", get("HTTP/1.5", "Host: a\r\n"), ok11, Next::read},
        {"1.5 needs Host", get("HTTP/1.5"), missingHost, Next::close},

        // HEAD.
        {"HEAD", "HEAD /healthz HTTP/1.1\r\nHost: a\r\n\r\n", head11, Next::read},
        {"HEAD 1.0 keep-alive", "HEAD /healthz HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
         health("HTTP/1.0", "keep-alive", false), Next::read},
        {"HEAD of a redirect has no length", "HEAD //healthz HTTP/1.1\r\nHost: a\r\n\r\n",
         "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n"
         "Location: /healthz\r\nDate: <date>\r\n\r\n",
         Next::read},

        // Pipelining.
        {"three requests at once",
         get11 + "HEAD /healthz HTTP/1.1\r\nHost: a\r\n\r\n" +
             "GET /nope HTTP/1.1\r\nHost: a\r\n\r\n",
         ok11 + head11 + notFound11, Next::read},
        {"close stops the pipeline",
         get11 + get("HTTP/1.1", "Host: a\r\nConnection: close\r\n") + get11, ok11 + ok11Close,
         Next::close},
        {"refusal after a sound request", get11 + get("HTTP/1.1") + get11, ok11 + missingHost,
         Next::close},
        {"empty lines before a request", "\r\n\n\r\n" + get11, ok11, Next::read},
        {"bare line feeds", "GET /healthz HTTP/1.1\nHost: a\n\n", ok11, Next::read},

        // Bodies left unread.
        {"small declared body discarded", post11("Content-Length: 5\r\n", "hello") + get11,
         ok11 + ok11, Next::read},
        {"same Content-Length twice", post11("Content-Length: 2\r\nContent-Length: 2\r\n", "ab"),
         ok11, Next::read},
        {"chunked body with extension and trailer discarded",
         post11(chunked, "5;name=value\r\nhello\r\n3\r\nabc\r\n0\r\nX-Trailer: 1\r\n\r\n") + get11,
         ok11 + ok11, Next::read},
        {"malformed chunked body refused", post11(chunked, "zz\r\n") + get11, badRequest,
         Next::close},
        {"chunked body cut short is answered and closed", post11(chunked, "5\r\nhel"), ok11Close,
         Next::close, true},
        {"body cut short is answered and closed", post11("Content-Length: 10\r\n", "abc"),
         ok11Close, Next::close, true},
        {"declared body just below the limit",
         post11("Content-Length: 262143\r\n", std::string(unreadBodyLimit - 1, 'b')) + get11,
         ok11 + ok11, Next::read},
        {"declared body at the limit", post11("Content-Length: 262144\r\n") + get11, ok11Close,
         Next::closeAfterPause},
        {"declared body at the limit on 1.0",
         "POST /healthz HTTP/1.0\r\nContent-Length: 262144\r\n\r\n", ok10Close,
         Next::closeAfterPause},
        {"declared body at the limit when closing anyway",
         post11("Connection: close\r\nContent-Length: 262144\r\n"), ok11Close,
         Next::closeAfterPause},
        {"chunked body of exactly the limit",
         post11(chunked, chunk(0x20000) + chunk(0x20000) + "0\r\n\r\n") + get11, ok11 + ok11,
         Next::read},
        {"chunked body one byte over the limit",
         post11(chunked, chunk(0x20000) + chunk(0x20001) + "0\r\n\r\n") + get11, ok11Close,
         Next::closeAfterPause},

        // Framing two readers could disagree on: chunked framing as before,
        // then the connection closes, so what follows is never a request.
        {"Content-Length beside chunked closes",
         post11("Content-Length: 35\r\n" + chunked, "0\r\n\r\n" + smuggled) + get11, ok11Close,
         Next::close},
        {"chunked beside Content-Length closes",
         post11("Transfer-Encoding: CHUNKED\r\nContent-Length: 100\r\n", "0\r\n\r\n") + get11,
         ok11Close, Next::close},
        {"chunked beside a Content-Length that is no number closes",
         post11(chunked + "Content-Length: x\r\n", "3\r\nabc\r\n0\r\n\r\n") + get11, ok11Close,
         Next::close},
        {"chunked beside Content-Length closes whatever Connection asks",
         post11("Connection: keep-alive\r\nContent-Length: 5\r\n" + chunked, "0\r\n\r\n") + get11,
         ok11Close, Next::close},
        {"gzip beside Content-Length is still unsupported",
         post11("Content-Length: 5\r\nTransfer-Encoding: gzip\r\n", "hello") + get11,
         unsupportedEncoding, Next::close},
        {"chunked on 1.0 is no body, and the connection closes",
         "POST /healthz HTTP/1.0\r\nConnection: keep-alive\r\n" + chunked + "\r\n0\r\n\r\n" +
             smuggled,
         ok10, Next::close},
        {"Transfer-Encoding on 1.0 leaves Content-Length the body, and closes",
         "POST /healthz HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: gzip\r\n"
         "Content-Length: 3\r\n\r\nabc" +
             get("HTTP/1.0", "Connection: keep-alive\r\n"),
         ok10, Next::close},
        {"empty Transfer-Encoding on 1.0 closes",
         get("HTTP/1.0", "Connection: keep-alive\r\nTransfer-Encoding:\r\n") + get("HTTP/1.0"),
         ok10, Next::close},

        // Versions and targets.
        {"PRI preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", asteriskRefused11, Next::close},
        {"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", options11, Next::read},
        {"OPTIONS * 1.0", "OPTIONS * HTTP/1.0\r\n\r\n",
         "HTTP/1.0 200 OK\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n", Next::close},
        {"OPTIONS * with a 4096-byte body",
         "OPTIONS * HTTP/1.1\r\nHost: a\r\nContent-Length: 4096\r\n\r\n" + std::string(4096, 'o') +
             get11,
         options11 + ok11, Next::read},
        {"OPTIONS * reads its body, so 100-continue is answered",
         "OPTIONS * HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabc" +
             get11,
         "HTTP/1.1 100 Continue\r\n\r\n" + options11 + ok11, Next::read},
        {"OPTIONS * with a 4097-byte body",
         "OPTIONS * HTTP/1.1\r\nHost: a\r\nContent-Length: 4097\r\n\r\n" + std::string(4097, 'o') +
             get11,
         options11Close, Next::closeAfterPause},
        {"OPTIONS * with a 4096-byte chunked body",
         "OPTIONS * HTTP/1.1\r\nHost: a\r\n" + chunked + "\r\n" + chunk(4000) + chunk(96) +
             "0\r\n\r\n" + get11,
         options11 + ok11, Next::read},
        {"OPTIONS * with a 4097-byte chunked body",
         "OPTIONS * HTTP/1.1\r\nHost: a\r\n" + chunked + "\r\n" + chunk(4000) + chunk(97) +
             "0\r\n\r\n" + get11,
         options11Close, Next::closeAfterPause},
        {"GET *", "GET * HTTP/1.1\r\nHost: a\r\n\r\n", asteriskRefused11, Next::close},
        {"GET * 1.0", "GET * HTTP/1.0\r\n\r\n",
         "HTTP/1.0 400 Bad Request\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n", Next::close},
        {"absolute form", "GET http://example.com/healthz HTTP/1.1\r\nHost: example.com\r\n\r\n",
         ok11, Next::read},
        {"absolute form without a path", "GET http://example.com HTTP/1.1\r\nHost: a\r\n\r\n",
         redirect("/", "/"), Next::read},
        {"absolute form not clean",
         "GET http://example.com/./healthz?x=1 HTTP/1.1\r\nHost: a\r\n\r\n",
         redirect("/healthz?x=1", "/healthz?x=1"), Next::read},
        {"CONNECT needs no Host", "CONNECT /healthz HTTP/1.1\r\n\r\n", ok11, Next::read},
        {"CONNECT to an authority", "CONNECT example.com:443 HTTP/1.1\r\n\r\n", notFound11,
         Next::read},

        // Input that ends.
        {"head cut short gets nothing", "GET /healthz HTTP/1.1\r\nHost: a\r\n", "", Next::close,
         true},
        {"head not yet complete waits", "GET /healthz HTTP/1.1\r\nHost: a\r\n", "", Next::read},
        {"end after a complete request", get11, ok11, Next::close, true},
    };
    // The generated rows go after the handwritten ones. Every row gets a new session, so the order
    // matters only for what the shared scratch has held before.
    rows.insert(rows.end(), grammar.begin(), grammar.end());
    return rows;
  }();
  return table;
}

// The last argument says how the bytes were fed and goes into the failure message with the row's
// name, so a fault in resuming can be told from a wrong answer.
void expectConversation(const Case& row, const Conversation& got, std::string_view how) {
  EXPECT_EQ(got.output, row.output) << row.name << " (" << how << ")";
  // Compared as words, since the enum values would print as something a reader has to look up.
  EXPECT_EQ(nextName(got.next), nextName(row.next)) << row.name << " (" << how << ")";
}

// The plainest feeding, with each input in one piece. A row failing here has the wrong answer; a
// row failing only in the split tests is resumed wrongly.
TEST(Session, AnswersEachMessage) {
  for (const Case& row : cases()) {
    expectConversation(row, converse({row.input}, row.inputEnds), "whole");
  }
}

// Every offset for small messages; for the large ones every offset near each
// end and an even spread between.
std::vector<std::size_t> splitOffsets(std::size_t size) {
  std::vector<std::size_t> offsets;
  constexpr std::size_t edge = 300;
  constexpr std::size_t spread = 200;
  // Starts at 1 and stops before the size, so both pieces hold at least one byte. An input of one
  // byte or none has no offsets.
  for (std::size_t offset = 1; offset < size; ++offset) {
    // The subtraction cannot wrap, because the loop keeps the offset below the size.
    const bool nearEdge = offset < edge || size - offset < edge;
    // The size test has to come first: below 200 bytes the step size / spread is zero, and the
    // remainder would be undefined. Past 8192 the step is at least 40. An input of 300000 bytes
    // steps by 1500, which gives 199 offsets in the middle and 299 at each end, 797 instead of
    // 299999.
    if (size <= 8192 || nearEdge || offset % (size / spread) == 0) offsets.push_back(offset);
  }
  return offsets;
}

TEST(Session, AnswersAlikeWhenSplitAtAnyByte) {
  for (const Case& row : cases()) {
    const std::string_view input = row.input;
    for (const std::size_t offset : splitOffsets(input.size())) {
      // A new session for each offset, so that the split is the only thing that differs from the
      // whole feeding. When the first piece already ends the conversation, the second is never
      // offered.
      const Conversation got =
          converse({input.substr(0, offset), input.substr(offset)}, row.inputEnds);
      // Compared here first, so the message text is built only for a mismatch and not for each of
      // the many offsets that agree.
      if (got.output != row.output || got.next != row.next) {
        expectConversation(row, got, "split at " + std::to_string(offset));
        // Leaves the loop over offsets only: each row reports its first bad offset once, and the
        // remaining rows still run.
        break;
      }
    }
  }
}

TEST(Session, AnswersAlikeWhenFedAByteAtATime) {
  for (const Case& row : cases()) {
    // There is one receive() for each byte, so the large inputs, such as those carrying a body of
    // a quarter of a megabyte, are left out. The split test still cuts those at many places.
    if (row.input.size() > 16384) continue;
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < row.input.size(); ++i) {
      // Each piece is a one-byte view into the row's input, with no copy made, so zero bytes and
      // high bytes pass through as they are.
      bytes.push_back(std::string_view(row.input).substr(i, 1));
    }
    expectConversation(row, converse(bytes, row.inputEnds), "a byte at a time");
  }
}

// A small body is read before the answer goes out even when the connection
// closes after it: closing with the client's bytes still arriving could reset
// the connection under the answer.
TEST(Session, WaitsForASmallBodyBeforeAnswering) {
  // Three different reasons to close after the answer: the client asks for it, version 1.0 does so
  // by default, and the asterisk target is refused. The wait for the body must hold for all of
  // them.
  const std::string heads[] = {
      post11("Connection: close\r\nContent-Length: 5\r\n"),
      "POST /healthz HTTP/1.0\r\nContent-Length: 5\r\n\r\n",
      "GET * HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\n",
  };
  for (const std::string& head : heads) {
    Session session;
    std::string output;
    // The head is taken in full although no answer is due yet, so the session itself has to
    // remember the request. The body can then be passed below without the head in front of it.
    EXPECT_EQ(session.receive(head, output, serviceHandler(), sharedScratch()), head.size());
    EXPECT_EQ(output, "") << head;
    EXPECT_EQ(session.next(), Next::read) << head;
    // The fifth byte completes the body and brings both the answer and the wish to close, in the
    // same call.
    EXPECT_EQ(session.receive("hello", output, serviceHandler(), sharedScratch()), 5u);
    EXPECT_NE(output, "") << head;
    EXPECT_EQ(session.next(), Next::close) << head;
  }
}

// A client that pipelines without reading its answers is not read further
// while the answers wait to be sent.
TEST(Session, StopsReadingWhileAnswersPileUp) {
  // Must be large enough for the answers to pass outputHighWater together. With too few requests
  // all the input would be consumed at once and the first expectation below would fail.
  constexpr std::size_t requestCount = 2000;
  std::string input;
  for (std::size_t i = 0; i < requestCount; ++i) input += get11;

  Session session;
  std::string output;
  const std::size_t consumed = session.receive(input, output, serviceHandler(), sharedScratch());
  EXPECT_LT(consumed, input.size());
  EXPECT_GE(output.size(), Session::outputHighWater);
  // Reading stops with the answer that reaches the mark, so the excess is less than one answer.
  // The extra 64 bytes allow for the real date, 29 bytes in HTTP's usual form, where ok11 has a
  // mask of 6.
  EXPECT_LT(output.size(), Session::outputHighWater + ok11.size() + 64);
  EXPECT_TRUE(session.waitingForOutput());
  // The stop falls between two requests, never inside one, so what is left begins with a complete
  // request.
  EXPECT_EQ(consumed % get11.size(), 0u);

  // Once the output is sent, the rest is answered.
  std::string sent = output;
  std::string_view rest = std::string_view(input).substr(consumed);
  while (!rest.empty()) {
    // Emptying the buffer stands for having sent it: the next call gets the same string with its
    // room free again.
    output.clear();
    const std::size_t more = session.receive(rest, output, serviceHandler(), sharedScratch());
    // Has to be an ASSERT: if a call took nothing, the rest would never shrink and the loop would
    // not end.
    ASSERT_GT(more, 0u);
    rest.remove_prefix(more);
    sent += output;
  }
  std::string expected;
  for (std::size_t i = 0; i < requestCount; ++i) expected += ok11;
  EXPECT_EQ(maskDate(sent), expected);
  // Piled-up output only pauses reading. After every answer has gone out the connection is still
  // kept for more requests.
  EXPECT_EQ(session.next(), Next::read);
}

// A loop short of memory gives the session only so much room for answers: a
// request whose answer may not fit is left whole for later, while probes are
// answered within a few KiB, and the bytes that finally go out are the same.
TEST(Session, LeavesARequestWhoseAnswerMayNotFitForLater) {
  // Cleaned to itself with a slash: the redirect carries it twice.
  const std::string longPath = "/" + std::string(100000, 'a') + "/.";
  // This local name hides the redirect() helper above for the rest of the test.
  const std::string redirect = "GET " + longPath + " HTTP/1.1\r\nHost: x\r\n\r\n";
  std::string whole;
  {
    Session session;
    // No room is passed here, so the answer is built in full. It shows that the request does bring
    // a redirect, and its size is measured at the end against the bound.
    session.receive(redirect, whole, serviceHandler(), sharedScratch());
    ASSERT_TRUE(whole.starts_with("HTTP/1.1 301 "));
  }
  // One way of being short of room. Those answered in the first call must all be probes, because
  // the expected count of consumed bytes is worked out as a multiple of a probe's size.
  struct RoomCase {
    std::string name;
    std::string input;
    std::size_t room;
    std::size_t answered;  // requests answered in the first call
  };
  // The pipelined row's room is chosen to the byte. Three answers take at least 3 * ok11.size(),
  // so at most answerBound() - 1 is left, one too few for the fourth probe. The redirect's answer
  // runs to over 200000 bytes and cannot fit in 4096, yet a probe ahead of it still goes out.
  const RoomCase cases[] = {
      {"a probe within a small room", get11, 2048, 1},
      {"pipelined probes, as many as fit", get11 + get11 + get11 + get11,
       3 * ok11.size() + Session::answerBound(get11.size()) - 1, 3},
      {"a long redirect in a room too small", redirect, 4096, 0},
      {"a long redirect behind a probe", get11 + redirect, 4096, 1},
  };
  for (const RoomCase& test : cases) {
    SCOPED_TRACE(test.name);
    Session session;
    std::string output;
    const std::size_t consumed =
        session.receive(test.input, output, serviceHandler(), sharedScratch(), test.room);
    EXPECT_LE(output.size(), test.room);
    // A request put off is not consumed even in part, since the same bytes must be passed again
    // later.
    EXPECT_EQ(consumed, test.answered == 0 ? 0 : test.answered * get11.size());
    EXPECT_EQ(session.next(), Next::read);
    // Checked both ways: true when a request was left behind, false when all the input was taken.
    // A caller needs this to tell a lack of room, where it should send and repeat, from an
    // unfinished request, where it should read more.
    EXPECT_EQ(session.waitingForOutput(), consumed < test.input.size());
    // With room again, the rest is answered as it would have been at once.
    std::string rest;
    // Without a room argument the rest may be answered in full. In the first row nothing is left,
    // and the empty input must add nothing.
    session.receive(std::string_view(test.input).substr(consumed), rest, serviceHandler(),
                    sharedScratch());
    std::string atOnce;
    Session fresh;
    fresh.receive(test.input, atOnce, serviceHandler(), sharedScratch());
    // Dates are masked on both sides because the two runs may fall in different seconds.
    EXPECT_EQ(maskDate(output + rest), maskDate(atOnce));
  }
  // The path is 100003 bytes, so the answer must pass 200006. Cleaning drops the final dot from
  // both copies, in Location and in the link, and the rest of the answer more than makes up for
  // it.
  EXPECT_GT(whole.size(), 2 * longPath.size());
  // The bound depends on the request's size alone and must cover even an answer that repeats the
  // path twice. Were it too low, a request could be let through and then overrun its room.
  EXPECT_LE(whole.size(), Session::answerBound(redirect.size()));
}

// The loop's scratch grows with the answers built in it; trimming gives back
// what a redirect to a path of a megabyte grew, and keeps a probe's.
TEST(SessionScratch, TrimGivesBackWhatALargeAnswerGrewAndKeepsTheUsual) {
  // Not the shared scratch, which earlier tests may have grown: the sizes measured here have to
  // start from an unused one.
  SessionScratch scratch;
  // Each request gets a new session, while the scratch is captured by reference, so what one
  // answer grows in it is still there for the next.
  const auto answer = [&](std::string_view request) {
    Session session;
    std::string output;
    session.receive(request, output, serviceHandler(), scratch);
    return output;
  };
  ASSERT_TRUE(answer(get11).starts_with("HTTP/1.1 200 OK\r\n"));
  // Measured after a first probe, once the storage has grown to what such an answer needs.
  // Trimming must then report 0 bytes and leave the size as it is, or each probe would have to
  // allocate again.
  const std::size_t usual = scratch.response.storageBytes();
  EXPECT_EQ(scratch.trim(), 0u);
  EXPECT_EQ(scratch.response.storageBytes(), usual);

  const std::string path(1000000, 'a');
  // The doubled slash makes the path unclean, which brings the redirect. The million bytes then
  // appear in both Location and the body, so over 2000000 bytes of storage are expected.
  ASSERT_TRUE(answer("GET //" + path + " HTTP/1.1\r\nHost: h\r\n\r\n")
                  .starts_with("HTTP/1.1 301 Moved Permanently\r\n"));
  const std::size_t grown = scratch.response.storageBytes();
  EXPECT_GT(grown, 2 * path.size());
  // Trimming reports all the storage that was held, not just the excess over the usual size: a
  // response grown this far is released and not shrunk to fit.
  EXPECT_EQ(scratch.trim(), grown);
  // Less than even a probe's answer keeps.
  EXPECT_LT(scratch.response.storageBytes(), usual);
  // The scratch must still work after giving its storage away, growing again for the next answer.
  EXPECT_TRUE(answer(get11).starts_with("HTTP/1.1 200 OK\r\n"));
}

}  // namespace
}  // namespace mirabolte::http
