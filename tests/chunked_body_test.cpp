// The chunked body walker: chunk sizes, extensions, trailers and the malformed
// bodies it must refuse at the very byte that breaks the grammar, each fed
// whole and split at every byte offset.
#include "http/chunked_body.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "fuzz/chunked_body_check.h"

namespace mirabolte::http {
namespace {

using Status = ChunkedBodyReader::Status;

struct Walk {
  Status status = Status::needMore;
  std::size_t consumed = 0;
  std::uint64_t dataBytes = 0;
};

// Feeds the pieces in order, each from where the last one stopped.
Walk walk(std::initializer_list<std::string_view> pieces) {
  ChunkedBodyReader reader;
  Walk result;
  for (const std::string_view piece : pieces) {
    std::size_t consumed = 0;
    result.status = reader.read(piece, consumed, result.dataBytes);
    result.consumed += consumed;
    if (result.status != Status::needMore) break;
  }
  return result;
}

struct Case {
  std::string input;
  Status status;
  std::size_t consumed;  // done: where the body ends; malformed: just past the fault
  std::uint64_t dataBytes;
};

// For a body that takes its whole input.
constexpr std::size_t whole = static_cast<std::size_t>(-1);

const Case cases[] = {
    {"0\r\n\r\n", Status::done, whole, 0},
    {"5\r\nhello\r\n0\r\n\r\n", Status::done, whole, 5},
    {"A\r\n0123456789\r\nb\r\n0123456789a\r\n0\r\n\r\n", Status::done, whole, 21},
    {"00000000000000000005\r\nhello\r\n000\r\n\r\n", Status::done, whole, 5},
    {"5;name=value;flag\r\nhello\r\n0;last\r\n\r\n", Status::done, whole, 5},
    // Blanks around ";" and "=", never at the line's end.
    {"5 \t; x = y ;z\t=\t\"q\" ;w\r\nhello\r\n0 ;e\r\n\r\n", Status::done, whole, 5},
    {"5;a=\"x\\\"y;z \\\xff\";b=\"\"\r\nhello\r\n0\r\n\r\n", Status::done, whole, 5},
    {"0\r\nX-Trailer: 1\r\nX-Other:\t two  words \xc3\xa9 \r\nX-Empty:\r\n\r\n", Status::done,
     whole, 0},
    {"3\r\nabc\r\n0\r\n\r\nGET / HTTP/1.1\r\n", Status::done, 13, 3},
    {"7fffffffffffffff\r\n", Status::needMore, 18, 0},

    {"", Status::needMore, 0, 0},
    {"5\r\nhel", Status::needMore, 6, 3},
    {"5\r\nhello\r\n", Status::needMore, 10, 5},
    {"0\r\n", Status::needMore, 3, 0},
    {"0\r\nX-Trailer: 1\r\n", Status::needMore, 17, 0},
    {"5;a=\"x;y", Status::needMore, 8, 0},

    // The size: hexadecimal digits only, below 2^63.
    {"\r\n", Status::malformed, 1, 0},
    {";x\r\n", Status::malformed, 1, 0},
    {" 5\r\n", Status::malformed, 1, 0},
    {"+5\r\n", Status::malformed, 1, 0},
    {"-1\r\n", Status::malformed, 1, 0},
    {"g\r\n", Status::malformed, 1, 0},
    {"0x5\r\n", Status::malformed, 2, 0},
    {"5 5\r\n", Status::malformed, 3, 0},
    {"5 \r\n", Status::malformed, 3, 0},
    {"5\t\r\n", Status::malformed, 3, 0},
    {"8000000000000000\r\n", Status::malformed, 16, 0},
    {"ffffffffffffffff\r\n", Status::malformed, 16, 0},
    {"10000000000000000\r\n", Status::malformed, 17, 0},
    {"1;" + std::string(5000, 'x') + "\r\n", Status::malformed, 4097, 0},
    // Extensions.
    {"5;\r\n", Status::malformed, 3, 0},
    {"5; \r\n", Status::malformed, 4, 0},
    {"5;=b\r\n", Status::malformed, 3, 0},
    {"5;bad[=x\r\n", Status::malformed, 6, 0},
    {"5;a\x01\r\n", Status::malformed, 4, 0},
    {"5;a \r\n", Status::malformed, 5, 0},
    {"5;a=\r\n", Status::malformed, 5, 0},
    {"5;a=b c\r\n", Status::malformed, 7, 0},
    {"5;a=b \r\n", Status::malformed, 7, 0},
    {"5;a=b=c\r\n", Status::malformed, 6, 0},
    {"5;a=\"x\x01\"\r\n", Status::malformed, 7, 0},
    {"5;a=\"x\x7f\"\r\n", Status::malformed, 7, 0},
    {"5;a=\"\\\x01\"\r\n", Status::malformed, 7, 0},
    {"5;a=\"x\r\n", Status::malformed, 7, 0},
    {"5;a=\"x\"y\r\n", Status::malformed, 8, 0},
    {"5;a=\"x\" \r\n", Status::malformed, 9, 0},
    // Line ends: CRLF, and CRLF after the data.
    {"5\nhello", Status::malformed, 2, 0},
    {"5\rX", Status::malformed, 3, 0},
    {"5;a\n", Status::malformed, 4, 0},
    {"5\r\nhelloX", Status::malformed, 9, 5},
    {"5\r\nhello\n0\r\n\r\n", Status::malformed, 9, 5},
    {"5\r\nhello\rX", Status::malformed, 10, 5},
    {"0\r\n\n", Status::malformed, 4, 0},
    {"0\r\n\rX", Status::malformed, 5, 0},
    // Trailer lines: a token name, ":", a value without control bytes.
    {"0\r\nX: 1\n\r\n", Status::malformed, 8, 0},
    {"0\r\nX\r\n\r\n", Status::malformed, 5, 0},
    {"0\r\n: v\r\n\r\n", Status::malformed, 4, 0},
    {"0\r\nX A: v\r\n\r\n", Status::malformed, 5, 0},
    {"0\r\nX : v\r\n\r\n", Status::malformed, 5, 0},
    {"0\r\nX: a\r\n b\r\n\r\n", Status::malformed, 10, 0},
    {"0\r\nX: a\x01\r\n\r\n", Status::malformed, 8, 0},
};

std::size_t expectedConsumed(const Case& row) {
  return row.consumed == whole ? row.input.size() : row.consumed;
}

std::string statusName(Status status) {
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

TEST(ChunkedBody, WalksEachBody) {
  for (const Case& row : cases) {
    const Walk got = walk({row.input});
    EXPECT_EQ(statusName(got.status), statusName(row.status)) << row.input;
    EXPECT_EQ(got.consumed, expectedConsumed(row)) << row.input;
    EXPECT_EQ(got.dataBytes, row.dataBytes) << row.input;
  }
}

TEST(ChunkedBody, WalksAlikeWhenSplitAtAnyByte) {
  for (const Case& row : cases) {
    const std::string_view input = row.input;
    for (std::size_t offset = 1; offset < input.size(); ++offset) {
      const Walk got = walk({input.substr(0, offset), input.substr(offset)});
      EXPECT_EQ(statusName(got.status), statusName(row.status)) << row.input << " at " << offset;
      EXPECT_EQ(got.consumed, expectedConsumed(row)) << row.input << " at " << offset;
      EXPECT_EQ(got.dataBytes, row.dataBytes) << row.input << " at " << offset;
      if (got.status != row.status || got.consumed != expectedConsumed(row)) break;
    }
  }
}

// The fuzzer judges the walker by a second reading of the grammar; that
// reading must itself give these answers, or the fuzzer proves nothing.
TEST(ChunkedBody, FuzzersSecondReadingAgrees) {
  for (const Case& row : cases) {
    const fuzz::chunked_detail::Outcome got =
        fuzz::chunked_detail::ReferenceReading(row.input).run();
    EXPECT_EQ(statusName(got.status), statusName(row.status)) << row.input;
    EXPECT_EQ(got.consumed, expectedConsumed(row)) << row.input;
    EXPECT_EQ(got.dataBytes, row.dataBytes) << row.input;
  }
}

// Trailers are bounded like a request head, so a client cannot make the
// server walk an endless one.
TEST(ChunkedBody, RefusesEndlessTrailers) {
  ChunkedBodyReader reader;
  std::uint64_t dataBytes = 0;
  std::size_t consumed = 0;
  ASSERT_EQ(reader.read("0\r\n", consumed, dataBytes), Status::needMore);
  const std::string line = "X-Trailer: " + std::string(1000, 't') + "\r\n";
  Status status = Status::needMore;
  for (int i = 0; i < 2000 && status == Status::needMore; ++i) {
    status = reader.read(line, consumed, dataBytes);
  }
  EXPECT_EQ(statusName(status), "malformed");
}

}  // namespace
}  // namespace mirabolte::http
