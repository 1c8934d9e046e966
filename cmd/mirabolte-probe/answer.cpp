/*
 * Turns the bytes received so far into a status and a body view, or says that more are needed.
 * Nothing is kept between calls, so readAnswer takes the bytes from the first one on and reads the
 * head again each time. It finds the blank line, gives the first line to statusOf and the other
 * head lines to framingOf, and lets the framing decide where the body ends. A malformed head is an
 * error as soon as it is complete, whether or not the body has come.
 */
#include "cmd/mirabolte-probe/answer.h"

#include <string>

#include "cmd/mirabolte-probe/ascii_case.h"

namespace mirabolte::probe {
namespace {

constexpr std::string_view lineEnd = "\r\n";
constexpr std::string_view headEnd = "\r\n\r\n";

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// "HTTP/1.x NNN" and then a space or the end of the line.
std::optional<int> statusOf(std::string_view statusLine) {
  constexpr std::string_view prefix = "HTTP/1.";
  // Twelve bytes is the shortest line with a three-digit status, so the fixed indexes below stay
  // in range: in "HTTP/1.1 200", 7 is the minor version, 8 the space and 9 to 11 the digits.
  if (statusLine.size() < 12 || statusLine.substr(0, prefix.size()) != prefix) return {};
  if (!isDigit(statusLine[7]) || statusLine[8] != ' ') return {};
  if (statusLine.size() > 12 && statusLine[12] != ' ') return {};
  int status = 0;
  for (char c : statusLine.substr(9, 3)) {
    if (!isDigit(c)) return {};
    status = status * 10 + (c - '0');
  }
  return status;
}

struct BodyFraming {
  std::optional<std::size_t> contentLength;  // none: the body runs to the close
  bool chunked = false;
};

Result<BodyFraming> framingOf(std::string_view headerLines) {
  BodyFraming framing;
  while (!headerLines.empty()) {
    const std::size_t end = headerLines.find(lineEnd);
    const std::string_view line = headerLines.substr(0, end);
    // The last header line has no line end, because the head was cut before the blank line. There
    // `end` is npos, and removing all that is left ends the loop.
    headerLines.remove_prefix(end == std::string_view::npos ? headerLines.size() : end + 2);

    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return Error{"malformed header line in the answer"};
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trimmed(line.substr(colon + 1));
    if (equalIgnoringCase(name, "Transfer-Encoding")) {
      framing.chunked = true;
    } else if (equalIgnoringCase(name, "Content-Length")) {
      // Nine digits give at most 999999999, so the sum below cannot overflow. The digit test also
      // refuses signs and inner blanks.
      if (value.empty() || value.size() > 9 ||
          value.find_first_not_of("0123456789") != std::string_view::npos) {
        return Error{"malformed Content-Length in the answer"};
      }
      std::size_t length = 0;
      for (char c : value) length = length * 10 + static_cast<std::size_t>(c - '0');
      framing.contentLength = length;
    }
  }
  return framing;
}

}  // namespace

Result<std::optional<Answer>> readAnswer(std::string_view received, bool peerClosed) {
  const std::size_t headLength = received.find(headEnd);
  if (headLength == std::string_view::npos) {
    if (peerClosed) return Error{"connection closed before a complete answer"};
    return std::optional<Answer>{};
  }

  const std::string_view head = received.substr(0, headLength);
  const std::size_t statusLineEnd = head.find(lineEnd);
  const std::optional<int> status = statusOf(head.substr(0, statusLineEnd));
  if (!status) return Error{"malformed status line in the answer"};

  const Result<BodyFraming> framing =
      framingOf(statusLineEnd == std::string_view::npos ? std::string_view{}
                                                        : head.substr(statusLineEnd + 2));
  if (!framing) return Error{framing.error()};
  if (framing->chunked)
    return Error{"the answer has a Transfer-Encoding, which the probe does not read"};

  std::string_view body = received.substr(headLength + headEnd.size());
  // With a length, bytes past it are cut off and the answer can be complete before the close;
  // without one, only the close completes it.
  if (framing->contentLength) {
    if (body.size() < *framing->contentLength) {
      if (peerClosed) return Error{"connection closed before the whole body arrived"};
      return std::optional<Answer>{};
    }
    body = body.substr(0, *framing->contentLength);
  } else if (!peerClosed) {
    return std::optional<Answer>{};
  }
  return std::optional<Answer>{Answer{*status, body}};
}

}  // namespace mirabolte::probe
