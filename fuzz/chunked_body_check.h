// Chunked body check: the walker that discards chunked request bodies, fed
// any bytes at all and fed well-formed bodies built from the input.
//
// Any bytes (after the first, which chooses the cuts): fed whole and fed in
// pieces, the walker reaches the same outcome after the same number of bytes
// with the same count of data bytes; it never counts more data than it read;
// while it needs more it takes every byte it is given; once done or broken it
// stays so and takes nothing more.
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

#include "fuzz/pieces.h"
#include "http/chunked_body.h"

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
// (0 ends the body), a style byte and its data bytes.
inline std::string buildBody(std::string_view data, std::uint64_t& dataBytes) {
  std::string body;
  std::size_t at = 0;
  auto next = [&]() -> unsigned char {
    return at < data.size() ? static_cast<unsigned char>(data[at++]) : 0;
  };
  dataBytes = 0;
  for (int chunk = 0; chunk < 64; ++chunk) {
    const unsigned size = next();
    if (size == 0) break;
    const unsigned style = next();
    if (style & 2) body += "00";
    appendHex(body, size, (style & 1) != 0);
    if (style & 4) body += (style & 8) ? " \t" : " ";
    if (style & 16) body += ";name=value";
    if (style & 32) body += ";quoted=\"a;b c\"";
    body += "\r\n";
    for (unsigned i = 0; i < size; ++i) {
      body.push_back(at < data.size() ? data[at++] : 'x');
    }
    dataBytes += size;
    body += "\r\n";
  }
  body += "0\r\n";
  const unsigned trailers = next() % 4;
  for (unsigned i = 0; i < trailers; ++i) body += "Trailer-" + std::to_string(i) + ": v\r\n";
  body += "\r\n";
  return body;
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
