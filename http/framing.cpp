/*
 * Turns a handler's response into HTTP/1.x bytes in two steps. The plan comes first: it settles
 * length, chunking and persistence and writes nothing. The writer then appends status line,
 * headers and body to the caller's buffer and follows that plan, so both steps must be given the
 * same response and context. The plan's Connection value points at string literals, so it stays
 * valid after planning returns. Refusals bypass both steps and are built from the parser's error
 * alone.
 */
#include "http/framing.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <string>
#include <vector>

#include "http/status_text.h"

namespace mirabolte::http {
namespace {

// Starts with the line end of the status line and ends with the blank line, so the reason goes
// directly before it and the body directly after. It gives no length: the body ends when the
// connection closes.
constexpr std::string_view refusalHeaders =
    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

void appendNumber(std::string& out, std::uint64_t value, int base = 10) {
  // The longest 64-bit value has 20 decimal digits, so the conversion always fits for bases 10 and
  // 16 and its result needs no check.
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value, base);
  out.append(digits, result.ptr);
}

bool isTokenByte(char c) {
  static constexpr std::string_view others = "!#$%&'*+-.^_`|~";
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         others.find(c) != std::string_view::npos;
}

bool isValidName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), isTokenByte);
}

// The whole text must be digits: "12 " leaves a blank unread and "+5" fails at its first byte.
// Values above INT64_MAX are refused too.
bool parsesAsLength(std::string_view text) {
  std::uint64_t value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  return !text.empty() && result.ec == std::errc() && result.ptr == text.data() + text.size() &&
         value <= static_cast<std::uint64_t>(INT64_MAX);
}

// A header value on the wire: line breaks become spaces, blanks trimmed.
void appendHeaderValue(std::string& out, std::string_view value) {
  auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!value.empty() && isBlank(value.front())) value.remove_prefix(1);
  while (!value.empty() && isBlank(value.back())) value.remove_suffix(1);
  // Only the part appended from here on is rewritten, since the line ends already in `out` must
  // survive. A value "a\r\nb" becomes "a", two spaces, "b", and so cannot begin a new header line.
  const std::size_t start = out.size();
  out.append(value);
  std::replace_if(
      out.begin() + static_cast<std::ptrdiff_t>(start), out.end(),
      [](char c) { return c == '\r' || c == '\n'; }, ' ');
}

int answerStatus(const ResponseWriter& response) {
  return response.statusChosen() ? response.status() : 200;
}

bool atLeast11(const AnswerContext& context) {
  return context.versionMajor > 1 || (context.versionMajor == 1 && context.versionMinor >= 1);
}

bool isSuppressed(int status, std::string_view name) {
  if (status == 304) {
    return name == "Content-Type" || name == "Content-Length" || name == "Transfer-Encoding";
  }
  if (!statusAllowsBody(status)) return name == "Content-Length" || name == "Transfer-Encoding";
  return false;
}

}  // namespace

AnswerPlan planAnswer(const ResponseWriter& response, const AnswerContext& context) {
  AnswerPlan plan;
  const int status = answerStatus(response);
  const bool bodyAllowed = statusAllowsBody(status);
  const std::string_view body = response.body();
  const auto handlerLength = response.header("Content-Length");
  const bool handlerSetLength = handlerLength.has_value();
  const bool handlerSetEncoding = response.header("Transfer-Encoding").has_value();
  const std::string_view handlerConnection = response.header("Connection").value_or("");
  const bool is11 = atLeast11(context);

  // A HEAD answer with an empty body gets no automatic length, because the handler may simply have
  // skipped writing what a GET would return. Otherwise 2048 bytes still get a length, while 2049
  // go out chunked on HTTP/1.1.
  plan.automaticLength = body.size() <= heldBodyLimit && !handlerSetEncoding && bodyAllowed &&
                         !handlerSetLength && (!context.head || !body.empty());
  // A handler's length counts only if it parses. With "abc" the answer is treated as having no
  // known length, so on 1.1 it is chunked and the header is left out.
  const bool hasLength =
      plan.automaticLength || (handlerSetLength && parsesAsLength(*handlerLength));

  // Unread body bytes would be taken for the start of the next request if the connection were
  // kept.
  plan.closeAfterReply = context.bodyUnread;
  const bool http10KeepAlive =
      context.versionMajor == 1 && context.versionMinor == 0 && context.wantsKeepAlive;
  // A 1.0 client can reuse the connection only if it can tell where the answer ends: by a length,
  // or because no body follows. Failing that, the branch below closes, as 1.0 does by default.
  if (http10KeepAlive && (context.head || hasLength || !bodyAllowed)) {
    if (!response.header("Connection")) plan.connection = "keep-alive";
  } else if (!is11 || context.wantsClose) {
    plan.closeAfterReply = true;
  }
  // Compared as the persistence rules compare a request's tokens, so that the
  // answer the client reads and what the server does agree.
  if (hasToken(handlerConnection, "close")) plan.closeAfterReply = true;
  // Replaces a "keep-alive" chosen above and names "close" even to a 1.0 client, which the general
  // rule at the end does only for 1.1.
  if (context.bodyTooLarge) {
    plan.closeAfterReply = true;
    plan.dropHandlerConnection = true;
    plan.connection = "close";
  }
  if (context.bodyBroken) plan.closeAfterReply = true;

  // Without a length the end of the body needs another mark: the final chunk on 1.1, the end of
  // the connection on 1.0, which has no chunks.
  if (!context.head && bodyAllowed && status != 204 && !hasLength) {
    if (is11) {
      plan.chunked = true;
    } else {
      plan.closeAfterReply = true;
    }
  }
  // Runs last, once every reason to close is known, so a handler's "keep-alive" cannot contradict
  // the decision. A handler's own "close" is left to stand, which avoids sending the header twice.
  if (plan.closeAfterReply && !hasToken(handlerConnection, "close")) {
    plan.dropHandlerConnection = true;
    if (is11) plan.connection = "close";
  }
  return plan;
}

void writeAnswer(const ResponseWriter& response, const AnswerContext& context,
                 const AnswerPlan& plan, std::string_view date, std::string& out) {
  // A large answer (a redirect as long as its path) is sized once, so its
  // copy here takes what it needs and not up to twice that as it grows.
  constexpr std::size_t sizedBodyBytes = 16 * 1024;
  if (response.body().size() > sizedBodyBytes) {
    std::size_t bytes = out.size() + response.body().size() + 256;
    // The 4 covers the ": " and line end of each field; the 256 above is room for the status line
    // and the server's own headers.
    for (const ResponseWriter::Field& field : response)
      bytes += field.name.size() + field.value.size() + 4;
    out.reserve(bytes);
  }
  const int status = answerStatus(response);
  out.append(context.versionMajor == 1 && context.versionMinor == 0 ? "HTTP/1.0 " : "HTTP/1.1 ");
  appendNumber(out, static_cast<std::uint64_t>(status));
  out.push_back(' ');
  const std::string_view reason = statusText(status);
  // Keeps the reason from being empty: if 799 has no text, the line reads "HTTP/1.1 799 status
  // code 799".
  if (reason.empty()) {
    out.append("status code ");
    appendNumber(out, static_cast<std::uint64_t>(status));
  } else {
    out.append(reason);
  }
  out.append("\r\n");

  // The handler's headers, sorted by name. Handlers set a handful; a stack
  // array covers them without allocating.
  std::array<const ResponseWriter::Field*, 32> inlineFields;
  std::vector<const ResponseWriter::Field*> manyFields;
  const ResponseWriter::Field** fields = inlineFields.data();
  // The header count is an upper bound, as the filters below only drop fields; slots past `count`
  // are never read.
  if (response.headerCount() > inlineFields.size()) {
    manyFields.resize(response.headerCount());
    fields = manyFields.data();
  }
  std::size_t count = 0;
  bool handlerSetDate = false;
  for (const ResponseWriter::Field& field : response) {
    const std::string_view name = field.name;
    if (name == "Date") handlerSetDate = true;
    // The handler's Transfer-Encoding is always dropped, since the plan alone decides the framing
    // and adds its own line further down. A name with a colon or line break would alter the header
    // block, so it is dropped as well.
    if (!isValidName(name) || isSuppressed(status, name) || name == "Transfer-Encoding") continue;
    if (name == "Connection" && plan.dropHandlerConnection) continue;
    if (name == "Content-Length" && plan.chunked) continue;
    fields[count++] = &field;
  }
  std::sort(fields, fields + count,
            [](const ResponseWriter::Field* a, const ResponseWriter::Field* b) {
              return a->name < b->name;
            });
  for (std::size_t i = 0; i < count; ++i) {
    out.append(fields[i]->name);
    out.append(": ");
    appendHeaderValue(out, fields[i]->value);
    out.append("\r\n");
  }

  if (!handlerSetDate) {
    out.append("Date: ");
    out.append(date);
    out.append("\r\n");
  }
  const std::string_view body = response.body();
  if (plan.automaticLength) {
    out.append("Content-Length: ");
    appendNumber(out, body.size());
    out.append("\r\n");
  }
  if (!plan.connection.empty()) {
    out.append("Connection: ");
    out.append(plan.connection);
    out.append("\r\n");
  }
  if (plan.chunked) out.append("Transfer-Encoding: chunked\r\n");
  out.append("\r\n");

  if (context.head || !statusAllowsBody(status)) return;
  if (plan.chunked) {
    // An empty body must skip this, because a chunk of size 0 already means the end. A body of
    // 3000 bytes is sent as "bb8", the bytes, then the closing "0" chunk.
    if (!body.empty()) {
      appendNumber(out, body.size(), 16);
      out.append("\r\n");
      out.append(body);
      out.append("\r\n");
    }
    out.append("0\r\n\r\n");
  } else {
    out.append(body);
  }
}

void writeRefusal(RequestError error, std::string& out) {
  int status = 400;
  std::string_view detail;
  switch (error) {
    case RequestError::none:
    case RequestError::badRequest:
      break;
    case RequestError::missingHost:
      detail = "missing required Host header";
      break;
    case RequestError::malformedHost:
      detail = "malformed Host header";
      break;
    case RequestError::invalidHeaderName:
      detail = "invalid header name";
      break;
    case RequestError::invalidHeaderValue:
      detail = "invalid header value";
      break;
    case RequestError::unsupportedVersion:
      status = 505;
      detail = "unsupported protocol version";
      break;
    // Returns early because its body differs from its reason phrase, while the other refusals use
    // one text for both, such as "400 Bad Request: missing required Host header".
    case RequestError::unsupportedTransferEncoding:
      out.append("HTTP/1.1 501 Not Implemented");
      out.append(refusalHeaders);
      out.append("Unsupported transfer encoding");
      return;
  }
  // The same text serves as the reason and as the body.
  std::string text = std::to_string(status) + " " + std::string(statusText(status));
  if (!detail.empty()) text += ": " + std::string(detail);
  out.append("HTTP/1.1 ");
  out.append(text);
  out.append(refusalHeaders);
  out.append(text);
}

}  // namespace mirabolte::http
