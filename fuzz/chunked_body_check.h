// Chunked body check: the walker that discards chunked request bodies, fed
// any bytes at all and fed well-formed bodies built from the input.
//
// Any bytes (after the first, which chooses the cuts): fed whole and fed in
// pieces, the walker reaches the same outcome after the same number of bytes
// with the same count of data bytes; it never counts more data than it read;
// while it needs more it takes every byte it is given; once done or broken it
// stays so and takes nothing more. Its outcome is the one a second, plainly
// written reading of the grammar gives: a body ends where that reading ends
// it, and a body it refuses is refused at the same byte. A request carrying
// a refused body gets the plain 400 answer and nothing else, whatever
// follows it, and its connection ends.
//
// A body built from the input (chunk sizes, hexadecimal letter case, leading
// zeros, blanks, extensions, trailers), with bytes of the next request after
// it: the walker finishes exactly at the body's end with the data counted
// right, whole and in pieces.
//
// Shared by the fuzzer and by the test that replays saved inputs; returns ""
// when all holds, else what broke.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/health_endpoint.h"
#include "fuzz/pieces.h"
#include "http/chunked_body.h"
#include "http/framing.h"
#include "http/router.h"
#include "http/session.h"

namespace mirabolte::fuzz {

std::string checkChunkedBody(std::string_view data);

namespace chunked_detail {

using http::ChunkedBodyReader;
using Status = ChunkedBodyReader::Status;

struct Outcome {
  Status status = Status::needMore;
  std::size_t consumed = 0;
  std::uint64_t dataBytes = 0;
  std::string problem;
};

inline const char* statusName(Status status) {
  switch (status) {
    case Status::needMore:
      return "needMore";
    case Status::done:
      return "done";
    case Status::malformed:
      return "malformed";
  }
  return "?";
}

inline std::string describe(const Outcome& outcome) {
  return std::string(statusName(outcome.status)) + " after " + std::to_string(outcome.consumed) +
         " bytes with " + std::to_string(outcome.dataBytes) + " data bytes";
}

inline Outcome walk(const std::vector<std::string_view>& pieces) {
  ChunkedBodyReader reader;
  Outcome outcome;
  for (const std::string_view piece : pieces) {
    std::size_t consumed = 0;
    const std::uint64_t before = outcome.dataBytes;
    outcome.status = reader.read(piece, consumed, outcome.dataBytes);
    if (consumed > piece.size()) outcome.problem = "consumed more than it was given";
    if (outcome.dataBytes - before > consumed) outcome.problem = "counted more data than it read";
    outcome.consumed += consumed;
    if (outcome.status == Status::needMore) {
      if (consumed != piece.size()) outcome.problem = "needs more but left bytes unread";
      continue;
    }
    std::size_t again = 0;
    std::uint64_t dataAgain = outcome.dataBytes;
    if (reader.read("0\r\n\r\n", again, dataAgain) != outcome.status || again != 0 ||
        dataAgain != outcome.dataBytes) {
      outcome.problem = "read on after it had finished";
    }
    break;
  }
  return outcome;
}

// The grammar read a second way, straight from its rules over the whole
// input, with the walker's two length bounds: where the body ends, or the
// byte that breaks it (consumed counts through that byte), or that it needs
// more.
class ReferenceReading {
 public:
  explicit ReferenceReading(std::string_view input) : input_(input) {}

  Outcome run() {
    Outcome outcome;
    for (;;) {
      const std::size_t lineStart = at_;
      Step step = sizeLine();
      if (Step bounded = bound(step, lineStart, ChunkedBodyReader::maxSizeLineLength);
          bounded != Step::ok) {
        return finish(bounded, outcome);
      }
      if (size_ == 0) break;
      const std::uint64_t available = input_.size() - at_;
      if (size_ >= available) {
        outcome.dataBytes += available;
        at_ = input_.size();
        return finish(Step::more, outcome);
      }
      outcome.dataBytes += size_;
      at_ += static_cast<std::size_t>(size_);
      if (step = lineEnd(); step != Step::ok) return finish(step, outcome);
    }
    const std::size_t trailerStart = at_;
    return finish(bound(trailers(), trailerStart, ChunkedBodyReader::maxTrailerLength), outcome);
  }

 private:
  enum class Step { ok, more, fault };

  // A line longer than `limit` breaks at its limit, whatever comes after.
  Step bound(Step step, std::size_t start, std::uint64_t limit) {
    const std::size_t reached = step == Step::ok ? at_ - 1 : at_;
    if (reached - start < limit || (step == Step::more && input_.size() - start == limit)) {
      return step;
    }
    at_ = start + static_cast<std::size_t>(limit);
    return Step::fault;
  }

  Outcome finish(Step step, Outcome outcome) const {
    if (step == Step::more) {
      outcome.status = Status::needMore;
      outcome.consumed = input_.size();
    } else if (step == Step::fault) {
      outcome.status = Status::malformed;
      outcome.consumed = at_ + 1;
    } else {
      outcome.status = Status::done;
      outcome.consumed = at_;
    }
    return outcome;
  }

  bool atEnd() const { return at_ >= input_.size(); }
  unsigned char peek() const { return static_cast<unsigned char>(input_[at_]); }

  static bool isTchar(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  }
  static bool isVchar(unsigned char c) { return c >= 0x21 && c <= 0x7e; }
  static bool isObsText(unsigned char c) { return c >= 0x80; }
  static bool isBlank(unsigned char c) { return c == ' ' || c == '\t'; }

  std::size_t blanks() {
    const std::size_t start = at_;
    while (!atEnd() && isBlank(peek())) ++at_;
    return at_ - start;
  }

  Step token() {
    if (atEnd()) return Step::more;
    if (!isTchar(peek())) return Step::fault;
    while (!atEnd() && isTchar(peek())) ++at_;
    return atEnd() ? Step::more : Step::ok;
  }

  // DQUOTE *( qdtext / quoted-pair ) DQUOTE, the opening quote at hand.
  Step quotedString() {
    ++at_;
    for (;;) {
      if (atEnd()) return Step::more;
      const unsigned char c = peek();
      if (c == '"') {
        ++at_;
        return atEnd() ? Step::more : Step::ok;
      }
      if (c == '\\') {
        ++at_;
        if (atEnd()) return Step::more;
        const unsigned char escaped = peek();
        if (!isBlank(escaped) && !isVchar(escaped) && !isObsText(escaped)) return Step::fault;
      } else if (!(c == '\t' || c == ' ' || c == 0x21 || (c >= 0x23 && c <= 0x5b) ||
                   (c >= 0x5d && c <= 0x7e) || isObsText(c))) {
        return Step::fault;
      }
      ++at_;
    }
  }

  // CR LF, with `at_` on the CR.
  Step lineEnd() {
    for (const char expected : {'\r', '\n'}) {
      if (atEnd()) return Step::more;
      if (peek() != static_cast<unsigned char>(expected)) return Step::fault;
      ++at_;
    }
    return Step::ok;
  }

  // chunk-size [ chunk-ext ] CRLF, where
  // chunk-ext = *( BWS ";" BWS ext-name [ BWS "=" BWS ext-val ] ).
  Step sizeLine() {
    size_ = 0;
    std::size_t digits = 0;
    for (; !atEnd(); ++at_, ++digits) {
      const std::string_view hex = "0123456789abcdef";
      const unsigned char c = peek();
      const std::size_t digit = hex.find(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
      if (digit == std::string_view::npos) break;
      // Sizes must stay below 2^63.
      constexpr std::uint64_t largest = (std::uint64_t{1} << 63) - 1;
      if (size_ > (largest - digit) / 16) return Step::fault;
      size_ = size_ * 16 + digit;
    }
    if (atEnd()) return Step::more;
    if (digits == 0) return Step::fault;
    std::size_t blankCount = blanks();
    for (;;) {
      if (atEnd()) return Step::more;
      if (peek() == '\r' && blankCount == 0) return lineEnd();
      if (peek() != ';') return Step::fault;
      ++at_;
      blanks();
      if (Step step = token(); step != Step::ok) return step;
      blankCount = blanks();
      if (atEnd()) return Step::more;
      if (peek() != '=') continue;
      ++at_;
      blanks();
      if (atEnd()) return Step::more;
      const Step value = peek() == '"' ? quotedString() : token();
      if (value != Step::ok) return value;
      blankCount = blanks();
    }
  }

  // *( field-name ":" OWS field-value OWS CRLF ) CRLF
  Step trailers() {
    for (;;) {
      if (atEnd()) return Step::more;
      if (peek() == '\r') return lineEnd();
      if (Step step = token(); step != Step::ok) return step;
      if (peek() != ':') return Step::fault;
      ++at_;
      while (!atEnd() && (isBlank(peek()) || isVchar(peek()) || isObsText(peek()))) ++at_;
      if (Step step = lineEnd(); step != Step::ok) return step;
    }
  }

  std::string_view input_;
  std::size_t at_ = 0;
  std::uint64_t size_ = 0;
};

inline void appendHex(std::string& out, std::uint64_t value, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string text;
  do {
    text.insert(text.begin(), digits[value % 16]);
    value /= 16;
  } while (value > 0);
  out += text;
}

// A well-formed chunked body built from `data`: each chunk takes a size byte
// (0 ends the body), a style byte and its data bytes; the last chunk takes a
// style byte, and a count of trailers.
inline std::string buildBody(std::string_view data, std::uint64_t& dataBytes) {
  std::string body;
  std::size_t at = 0;
  auto next = [&]() -> unsigned char {
    return at < data.size() ? static_cast<unsigned char>(data[at++]) : 0;
  };
  // Extensions in the forms the grammar allows, blanks only around ";" and
  // "=", never before the line's end.
  auto appendExtensions = [&](unsigned style) {
    const bool anyExtension = (style & (16 | 32 | 64)) != 0;
    if (anyExtension && (style & 4)) body += (style & 8) ? " \t" : " ";
    if (style & 16) body += ";name=value";
    if (style & 32) body += (style & 8) ? "; quoted =\t\"a;b \\\" \xe9\"" : ";quoted=\"\"";
    if (style & 64) body += (style & 4) ? " ;flag" : ";flag";
  };
  dataBytes = 0;
  for (int chunk = 0; chunk < 64; ++chunk) {
    const unsigned size = next();
    if (size == 0) break;
    const unsigned style = next();
    if (style & 2) body += "00";
    appendHex(body, size, (style & 1) != 0);
    appendExtensions(style);
    body += "\r\n";
    for (unsigned i = 0; i < size; ++i) {
      body.push_back(at < data.size() ? data[at++] : 'x');
    }
    dataBytes += size;
    body += "\r\n";
  }
  const unsigned lastStyle = next();
  body += (lastStyle & 2) ? "000" : "0";
  appendExtensions(lastStyle);
  body += "\r\n";
  const unsigned trailers = next() % 4;
  for (unsigned i = 0; i < trailers; ++i) {
    body += "Trailer-" + std::to_string(i) + ((i & 1) ? ":\t v  w \r\n" : ":v\r\n");
  }
  body += "\r\n";
  return body;
}

// A chunked request with `body`, then a request that must not be answered
// if the body is refused, fed to a session whole or in pieces.
inline std::string answersToChunkedRequest(std::string_view body, std::uint8_t seed, bool whole,
                                           http::Session::Next& end) {
  registerHealthEndpoint();
  const std::string stream =
      "POST /healthz HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" +
      std::string(body) + "GET /healthz HTTP/1.1\r\nHost: a\r\n\r\n";
  http::Session session;
  http::SessionScratch scratch;
  std::string pending;
  std::string output;
  const std::vector<std::string_view> pieces =
      whole ? std::vector<std::string_view>{stream} : cutIntoPieces(stream, seed);
  for (const std::string_view piece : pieces) {
    if (session.next() != http::Session::Next::read) break;
    pending.append(piece);
    pending.erase(0, session.receive(pending, output, http::serveDefaultRouter, scratch));
  }
  end = session.next();
  return output;
}

}  // namespace chunked_detail

inline std::string checkChunkedBody(std::string_view data) {
  using namespace chunked_detail;
  if (data.empty()) return "";
  const auto seed = static_cast<std::uint8_t>(data[0]);
  const std::string_view stream = data.substr(1);

  const Outcome whole = walk({stream});
  if (!whole.problem.empty()) return "any bytes, whole: " + whole.problem;
  const Outcome cut = walk(cutIntoPieces(stream, seed));
  if (!cut.problem.empty()) return "any bytes, in pieces: " + cut.problem;
  if (cut.status != whole.status || cut.consumed != whole.consumed ||
      cut.dataBytes != whole.dataBytes) {
    return "any bytes: whole gave " + describe(whole) + ", in pieces " + describe(cut);
  }

  const Outcome reference = ReferenceReading(stream).run();
  if (reference.status != whole.status || reference.consumed != whole.consumed ||
      reference.dataBytes != whole.dataBytes) {
    return "any bytes: the walker gave " + describe(whole) + ", the grammar " + describe(reference);
  }

  if (whole.status == Status::malformed) {
    std::string refusal;
    http::writeRefusal(http::RequestError::badRequest, refusal);
    for (const bool fedWhole : {true, false}) {
      http::Session::Next end = http::Session::Next::read;
      const std::string answers = answersToChunkedRequest(stream, seed, fedWhole, end);
      if (answers != refusal || end != http::Session::Next::close) {
        return std::string("a refused body, fed ") + (fedWhole ? "whole" : "in pieces") +
               ", was answered otherwise than by one 400 and the close:\n" + answers;
      }
    }
  }

  std::uint64_t expectedData = 0;
  const std::string body = buildBody(stream, expectedData);
  const std::string withNext = body + "GET / HTTP/1.1\r\n";
  for (const Outcome& built : {walk({withNext}), walk(cutIntoPieces(withNext, seed))}) {
    if (!built.problem.empty()) return "a built body: " + built.problem;
    if (built.status != Status::done || built.consumed != body.size() ||
        built.dataBytes != expectedData) {
      return "a built body of " + std::to_string(body.size()) + " bytes with " +
             std::to_string(expectedData) + " data bytes gave " + describe(built) + ":\n" + body;
    }
  }
  return "";
}

}  // namespace mirabolte::fuzz
