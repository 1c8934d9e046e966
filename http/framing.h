// Framing: turns what a handler wrote into the bytes of an HTTP/1.x answer,
// and the server's own fixed answers to requests it refuses.
#pragma once

#include <string>
#include <string_view>

#include "http/request_parser.h"
#include "http/response_writer.h"

namespace mirabolte::http {

// Bodies up to this size are held back and sent with the header in one piece,
// with a Content-Length; a longer one goes out chunked (or close-delimited).
inline constexpr std::size_t heldBodyLimit = 2048;

// What framing needs to know about the request and the server's handling of
// its body.
struct AnswerContext {
  int versionMajor = 1;
  int versionMinor = 1;
  bool head = false;
  bool wantsClose = false;      // the request asked to close (or must close)
  bool wantsKeepAlive = false;  // a "keep-alive" token, which matters for 1.0
  bool bodyUnread = false;      // a body the client may still send stays unread
  bool bodyTooLarge = false;    // an unread body was too large to discard
  bool bodyBroken = false;      // discarding the body failed
};

struct AnswerPlan {
  bool closeAfterReply = false;
  bool automaticLength = false;
  bool chunked = false;
  bool dropHandlerConnection = false;
  std::string_view connection;  // value of the server's own Connection header, if any
};

// Decides length, chunking and persistence for the answer.
AnswerPlan planAnswer(const ResponseWriter& response, const AnswerContext& context);

// Appends the whole answer (status line, headers, body) to `out`.
void writeAnswer(const ResponseWriter& response, const AnswerContext& context,
                 const AnswerPlan& plan, std::string_view date, std::string& out);

// Appends the server's own answer for a refused request head.
void writeRefusal(RequestError error, std::string& out);

// The answer to a head that outgrew the read limit.
inline constexpr std::string_view headTooLargeAnswer =
    "HTTP/1.1 431 Request Header Fields Too Large\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n"
    "\r\n"
    "431 Request Header Fields Too Large";

}  // namespace mirabolte::http
