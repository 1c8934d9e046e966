// The chunked body walker: chunk sizes, extensions, trailers and the malformed
// bodies it must refuse, each fed whole and split at every byte offset.
#include "http/chunked_body.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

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
  std::size_t consumed;  // for done: where the body ends
  std::uint64_t dataBytes;
};

const Case cases[] = {
    {"0\r\n\r\n", Status::done, 5, 0},
    {"5\r\nhello\r\n0\r\n\r\n", Status::done, 15, 5},
    {"A\r\n0123456789\r\nb\r\n0123456789a\r\n0\r\n\r\n", Status::done, 36, 21},
    {"00000000000000000005\r\nhello\r\n0\r\n\r\n", Status::done, 34, 5},
    {"5;name=value;flag\r\nhello\r\n0;last\r\n\r\n", Status::done, 36, 5},
    {"5 \t;x\r\nhello\r\n0 \r\n\r\n", Status::done, 20, 5},
    {"5\nhello\n0\n\n", Status::done, 11, 5},
    {"0\r\nX-Trailer: 1\r\nX-Other: 2\r\n\r\n", Status::done, 31, 0},
    {"0\r\nX-Trailer: 1\n\n", Status::done, 17, 0},
    {"3\r\nabc\r\n0\r\n\r\nGET / HTTP/1.1\r\n", Status::done, 13, 3},
    {"7fffffffffffffff\r\n", Status::needMore, 18, 0},

    {"", Status::needMore, 0, 0},
    {"5\r\nhel", Status::needMore, 6, 3},
    {"5\r\nhello\r\n", Status::needMore, 10, 5},
    {"0\r\n", Status::needMore, 3, 0},
    {"0\r\nX-Trailer: 1\r\n", Status::needMore, 17, 0},

    {"\r\n", Status::malformed, 1, 0},
    {";x\r\n", Status::malformed, 1, 0},
    {" 5\r\n", Status::malformed, 1, 0},
    {"g\r\n", Status::malformed, 1, 0},
    {"-1\r\n", Status::malformed, 1, 0},
    {"0x5\r\n", Status::malformed, 2, 0},
    {"5 5\r\n", Status::malformed, 3, 0},
    {"5\rX", Status::malformed, 3, 0},
    {"5\r\nhelloX", Status::malformed, 9, 5},
    {"5\r\nhello\rX", Status::malformed, 10, 5},
    {"0\r\n\rX", Status::malformed, 5, 0},
    {"10000000000000000\r\n", Status::malformed, 17, 0},
    {"ffffffffffffffff\r\n", Status::malformed, 16, 0},
    {"1;" + std::string(5000, 'x') + "\r\n", Status::malformed, 4097, 0},
};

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
    EXPECT_EQ(got.consumed, row.consumed) << row.input;
    EXPECT_EQ(got.dataBytes, row.dataBytes) << row.input;
  }
}

TEST(ChunkedBody, WalksAlikeWhenSplitAtAnyByte) {
  for (const Case& row : cases) {
    const std::string_view input = row.input;
    for (std::size_t offset = 1; offset < input.size(); ++offset) {
      const Walk got = walk({input.substr(0, offset), input.substr(offset)});
      EXPECT_EQ(statusName(got.status), statusName(row.status)) << row.input << " at " << offset;
      EXPECT_EQ(got.consumed, row.consumed) << row.input << " at " << offset;
      EXPECT_EQ(got.dataBytes, row.dataBytes) << row.input << " at " << offset;
      if (got.status != row.status || got.consumed != row.consumed) break;
    }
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
