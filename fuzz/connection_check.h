// Connection check: one client's bytes through a whole connection (request
// reading, the default router with the health endpoint, framing), driven
// through Session exactly as the socket loop drives it.
//
// The first byte of the input chooses where the stream is cut; the rest is
// what the client sends, after which it closes. The stream is fed once whole
// and once cut, and the check asks that:
//   - both ways give the same answers (Date values aside) and the same end;
//   - every answer is well framed: a status line, token-named header lines,
//     then a body that is exactly as long as Content-Length or the chunks say,
//     with none for HEAD and for 1xx, 204 and 304; an answer with neither is
//     the last one and the connection then ends;
//   - every request the router saw got exactly one framed answer, or the
//     plain 400 answer when its chunked body broke the grammar;
//   - a request whose body two readers could end in different places
//     (Transfer-Encoding beside Content-Length, or below HTTP/1.1) gets the
//     last answer: the connection ends after it;
//   - "Connection: close" ends the connection, and a connection that the
//     server ends on its own says so on HTTP/1.1;
//   - once closed, a session takes no more bytes and writes nothing more;
//   - unconsumed input never outgrows the head limit;
//   - health and not-found bodies are the exact texts.
//
// Shared by the fuzzer and by the test that replays saved inputs, so it is
// all inline here; it returns "" when all holds, else what broke.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/health_endpoint.h"
#include "fuzz/pieces.h"
#include "http/router.h"
#include "http/session.h"

namespace mirabolte::fuzz {

std::string checkConnection(std::string_view data);

namespace connection_detail {

using http::Session;

// What one run of a connection produced.
struct Transcript {
  std::string output;                  // every byte the session wrote
  std::vector<std::string> methods;    // the requests the router saw, in order
  std::vector<bool> ambiguousFraming;  // for each of them
  Session::Next end = Session::Next::read;
  bool endedWhileReading = false;  // the session, not the client, ended it
  std::string problem;
};

// The router's requests are recorded through this while a run is on. The
// handler is a plain function pointer, so it cannot carry the list itself.
inline Transcript*& recordingTranscript() {
  static Transcript* transcript = nullptr;
  return transcript;
}

// Whether the request's body could end in two places, judged afresh from
// its headers.
inline bool hasAmbiguousFraming(const http::Request& request) {
  auto named = [](std::string_view name, std::string_view wanted) {
    if (name.size() != wanted.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
      const char c = name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] + 32) : name[i];
      if (c != wanted[i]) return false;
    }
    return true;
  };
  bool encoding = false;
  bool length = false;
  for (const http::Header& header : request.headers) {
    encoding = encoding || named(header.name, "transfer-encoding");
    length = length || named(header.name, "content-length");
  }
  const bool below11 = request.versionMajor == 1 && request.versionMinor == 0;
  return encoding && (length || below11);
}

inline void recordingHandler(http::ResponseWriter& response, http::Request& request) {
  recordingTranscript()->methods.emplace_back(request.method);
  recordingTranscript()->ambiguousFraming.push_back(hasAmbiguousFraming(request));
  http::serveDefaultRouter(response, request);
}

// Offers `pending` to the session until it takes no more, as the loop does
// once it has sent what was answered.
inline void offer(Session& session, std::string& pending, http::SessionScratch& scratch,
                  Transcript& transcript) {
  std::string output;
  for (int round = 0; round < 100000; ++round) {
    const std::size_t consumed = session.receive(pending, output, recordingHandler, scratch);
    if (consumed > pending.size()) {
      transcript.problem = "consumed more bytes than it was given";
      return;
    }
    const bool wrote = !output.empty();
    transcript.output += output;
    output.clear();
    pending.erase(0, consumed);
    if (session.next() != Session::Next::read) {
      transcript.endedWhileReading = true;
      pending.clear();
      return;
    }
    if (pending.size() > Session::headLimit) {
      transcript.problem = "kept " + std::to_string(pending.size()) + " unconsumed bytes";
      return;
    }
    if (consumed == 0 && !wrote) return;
  }
  transcript.problem = "the session never stopped taking its input";
}

inline Transcript converse(const std::vector<std::string_view>& pieces) {
  registerHealthEndpoint();
  Transcript transcript;
  recordingTranscript() = &transcript;
  Session session;
  http::SessionScratch scratch;
  std::string pending;
  for (const std::string_view piece : pieces) {
    if (session.next() != Session::Next::read) break;
    pending.append(piece);
    offer(session, pending, scratch, transcript);
    if (!transcript.problem.empty()) break;
  }
  if (transcript.problem.empty()) {
    std::string output;
    session.endOfInput(output, scratch);
    transcript.output += output;
    // Whatever comes after the end must change nothing.
    const std::size_t handled = transcript.methods.size();
    output.clear();
    const std::size_t consumed = session.receive("GET /healthz HTTP/1.1\r\nHost: a\r\n\r\n", output,
                                                 recordingHandler, scratch);
    session.endOfInput(output, scratch);
    if (consumed != 0 || !output.empty() || transcript.methods.size() != handled) {
      transcript.problem = "a closed session took more input or wrote more output";
    }
  }
  transcript.end = session.next();
  recordingTranscript() = nullptr;
  return transcript;
}

// The answers with every Date value replaced, so two runs compare equal.
inline std::string withoutDates(std::string text) {
  static constexpr std::string_view dateLine = "\r\nDate: ";
  for (std::size_t at = text.find(dateLine); at != std::string::npos;
       at = text.find(dateLine, at + 1)) {
    text.replace(at + dateLine.size(),
                 std::min<std::size_t>(29, text.size() - at - dateLine.size()), "<date>");
  }
  return text;
}

inline bool isTokenByte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

struct Answer {
  std::string_view statusLine;
  int status = 0;
  std::vector<std::pair<std::string_view, std::string_view>> headers;
  std::string_view body;
  bool closeDelimited = false;

  std::optional<std::string_view> header(std::string_view name) const {
    std::optional<std::string_view> value;
    for (const auto& [headerName, headerValue] : headers) {
      if (headerName == name) value = headerValue;
    }
    return value;
  }
  std::size_t count(std::string_view name) const {
    std::size_t found = 0;
    for (const auto& header : headers) found += header.first == name;
    return found;
  }
};

inline std::optional<std::string_view> takeLine(std::string_view& rest) {
  const std::size_t end = rest.find("\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view line = rest.substr(0, end);
  rest.remove_prefix(end + 2);
  return line;
}

// Reads a status line and header lines off the front of `rest`.
inline std::string readHead(std::string_view& rest, Answer& answer) {
  const std::optional<std::string_view> statusLine = takeLine(rest);
  if (!statusLine) return "an answer without a complete status line";
  answer.statusLine = *statusLine;
  const std::string_view line = *statusLine;
  if (line.size() < 14 || (line.substr(0, 9) != "HTTP/1.1 " && line.substr(0, 9) != "HTTP/1.0 ") ||
      line[12] != ' ' || line[9] < '1' || line[9] > '5' || line[10] < '0' || line[10] > '9' ||
      line[11] < '0' || line[11] > '9') {
    return "a malformed status line: " + std::string(line);
  }
  for (const char c : line) {
    if (static_cast<unsigned char>(c) < 0x20) return "a control byte in the status line";
  }
  answer.status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
  for (;;) {
    const std::optional<std::string_view> headerLine = takeLine(rest);
    if (!headerLine) return "a head without its blank line";
    if (headerLine->empty()) return "";
    const std::size_t colon = headerLine->find(": ");
    if (colon == std::string_view::npos || colon == 0) {
      return "a malformed header line: " + std::string(*headerLine);
    }
    const std::string_view name = headerLine->substr(0, colon);
    const std::string_view value = headerLine->substr(colon + 2);
    for (const char c : name) {
      if (!isTokenByte(c)) return "a header name that is not a token: " + std::string(name);
    }
    for (const char c : value) {
      if (c == '\r' || c == '\n') return "a line break inside a header value";
    }
    if (!value.empty() && (value.front() == ' ' || value.back() == ' ')) {
      return "an untrimmed header value: " + std::string(name);
    }
    answer.headers.emplace_back(name, value);
  }
}

inline std::string readChunkedBody(std::string_view& rest) {
  for (;;) {
    const std::optional<std::string_view> sizeLine = takeLine(rest);
    if (!sizeLine || sizeLine->empty() || sizeLine->size() > 16) return "a malformed chunk size";
    std::uint64_t size = 0;
    for (const char c : *sizeLine) {
      int digit = -1;
      if (c >= '0' && c <= '9') digit = c - '0';
      if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
      if (digit < 0) return "a chunk size that is not lowercase hexadecimal";
      size = size * 16 + static_cast<std::uint64_t>(digit);
    }
    if (size == 0) {
      return takeLine(rest) == std::string_view() ? "" : "a last chunk without its blank line";
    }
    if (rest.size() < size + 2 || rest.substr(size, 2) != "\r\n") return "a chunk cut short";
    rest.remove_prefix(size + 2);
  }
}

// Splits the output into answers and checks each one's framing.
inline std::string checkFraming(const Transcript& transcript) {
  std::string_view rest = transcript.output;
  std::size_t handled = 0;
  bool lastWasClose = false;
  bool lastIs11 = false;
  bool lastNoticeClose = false;
  bool lastMustEnd = false;
  const std::string health = expectedHealthBody();
  while (!rest.empty()) {
    if (lastWasClose) return "output after an answer that ended the connection";
    if (lastMustEnd) return "output after the answer to a request with ambiguous framing";
    Answer answer;
    if (std::string problem = readHead(rest, answer); !problem.empty()) return problem;
    if (answer.status == 100) {
      if (!answer.headers.empty()) return "an interim answer with headers";
      if (rest.empty()) return "an interim answer with no final answer after it";
      continue;
    }
    if (answer.status < 200) return "an unexpected interim status";
    // Framed answers carry a Date; the server's refusals do not. Every framed
    // answer but 417 (which is sent without calling the router) belongs to
    // the next request the router saw.
    const bool framed = answer.header("Date").has_value();
    bool head = false;
    std::optional<std::size_t> routed;
    if (framed && answer.status != 417) {
      if (handled == transcript.methods.size()) return "a framed answer no request asked for";
      routed = handled;
      head = transcript.methods[handled++] == "HEAD";
    } else if (!framed && handled < transcript.methods.size()) {
      // The router answered, but the request's body then broke its framing:
      // the plain 400 answer stands in for what the router wrote.
      if (answer.statusLine != "HTTP/1.1 400 Bad Request") {
        return "a request the router saw answered by " + std::string(answer.statusLine);
      }
      routed = handled++;
    }
    lastMustEnd = routed && *routed < transcript.ambiguousFraming.size() &&
                  transcript.ambiguousFraming[*routed];
    if (answer.count("Content-Length") > 1 || answer.count("Transfer-Encoding") > 1 ||
        answer.count("Date") > 1 || answer.count("Connection") > 1) {
      return "a framing header given twice";
    }
    const std::optional<std::string_view> length = answer.header("Content-Length");
    const std::optional<std::string_view> encoding = answer.header("Transfer-Encoding");
    if (length && encoding) return "both Content-Length and Transfer-Encoding";
    const bool bodyless = head || answer.status == 204 || answer.status == 304;
    const std::string_view bodyStart = rest;
    if (bodyless) {
      if (encoding && answer.status != 304) return "chunked framing on an answer without a body";
    } else if (encoding) {
      if (*encoding != "chunked") return "an unknown transfer encoding";
      if (std::string problem = readChunkedBody(rest); !problem.empty()) return problem;
    } else if (length) {
      std::uint64_t size = 0;
      if (length->empty() || length->size() > 18) return "a malformed Content-Length";
      for (const char c : *length) {
        if (c < '0' || c > '9') return "a malformed Content-Length";
        size = size * 10 + static_cast<std::uint64_t>(c - '0');
      }
      if (size > rest.size()) return "a body shorter than its Content-Length";
      rest.remove_prefix(size);
    } else {
      answer.closeDelimited = true;
      rest = {};
    }
    answer.body = bodyStart.substr(0, bodyStart.size() - rest.size());

    if (!framed) {
      // A refusal: fixed headers, then its text until the close.
      if (answer.headers.size() != 2 ||
          answer.header("Content-Type") != "text/plain; charset=utf-8" ||
          answer.header("Connection") != "close" || !answer.closeDelimited) {
        return "a refusal with unexpected headers: " + std::string(answer.statusLine);
      }
      const std::string_view text = answer.statusLine.substr(9);
      if (answer.body != text &&
          !(answer.status == 501 && answer.body == "Unsupported transfer encoding")) {
        return "a refusal whose body is not its status text";
      }
    } else if (answer.closeDelimited && transcript.end == Session::Next::read) {
      return "an answer without a length on a connection left open";
    }
    if (framed && !bodyless && !encoding) {
      if (answer.header("Content-Type") == "application/json" && answer.body != health) {
        return "a health answer with the body: " + std::string(answer.body);
      }
      if (answer.status == 404 && answer.body != "404 page not found\n") {
        return "a not-found answer with the body: " + std::string(answer.body);
      }
    }
    lastWasClose = answer.header("Connection") == "close" || answer.closeDelimited;
    lastIs11 = answer.statusLine.substr(0, 8) == "HTTP/1.1";
    lastNoticeClose = answer.header("Connection") == "close";
  }
  if (handled != transcript.methods.size()) {
    return std::to_string(transcript.methods.size() - handled) +
           " request(s) the router saw got no answer";
  }
  if (lastWasClose && transcript.end == Session::Next::read) {
    return "the connection stayed open after Connection: close";
  }
  if (lastMustEnd && transcript.end == Session::Next::read) {
    return "the connection stayed open after a request with ambiguous framing";
  }
  if (transcript.endedWhileReading) {
    if (transcript.output.empty()) return "the server ended the connection without a word";
    if (lastIs11 && !lastNoticeClose)
      return "an HTTP/1.1 connection ended without Connection: close";
  }
  return "";
}

inline const char* endName(Session::Next next) {
  switch (next) {
    case Session::Next::read:
      return "read";
    case Session::Next::close:
      return "close";
    case Session::Next::closeAfterPause:
      return "closeAfterPause";
  }
  return "?";
}

}  // namespace connection_detail

inline std::string checkConnection(std::string_view data) {
  using namespace connection_detail;
  if (data.empty()) return "";
  const auto seed = static_cast<std::uint8_t>(data[0]);
  const std::string_view stream = data.substr(1);

  const Transcript whole = converse({stream});
  if (!whole.problem.empty()) return "fed whole: " + whole.problem;
  if (std::string problem = checkFraming(whole); !problem.empty()) return "fed whole: " + problem;

  const Transcript cut = converse(cutIntoPieces(stream, seed));
  if (!cut.problem.empty()) return "fed in pieces: " + cut.problem;
  if (withoutDates(cut.output) != withoutDates(whole.output) || cut.methods != whole.methods ||
      cut.ambiguousFraming != whole.ambiguousFraming || cut.end != whole.end) {
    return "fed in pieces, the answers differ from those to the whole stream:\n--- whole (" +
           std::string(endName(whole.end)) + ")\n" + withoutDates(whole.output) +
           "\n--- in pieces (" + endName(cut.end) + ")\n" + withoutDates(cut.output);
  }
  return "";
}

}  // namespace mirabolte::fuzz
