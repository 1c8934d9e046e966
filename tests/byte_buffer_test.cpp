// ByteBuffer holds what it was given and no spare room once fitted: the
// memory a waiting client makes the service keep.
#include "http/byte_buffer.h"

#include <gtest/gtest.h>

#include <string>

namespace mirabolte::http {
namespace {

TEST(ByteBuffer, KeepsUnconsumedBytesInOrderAcrossAppends) {
  ByteBuffer buffer;
  ASSERT_TRUE(buffer.append("GET / HT"));
  buffer.consume(4);
  ASSERT_TRUE(buffer.append("TP/1.1\r\n"));
  EXPECT_EQ(buffer.view(), "/ HTTP/1.1\r\n");
  buffer.consume(buffer.size());
  EXPECT_TRUE(buffer.empty());
  EXPECT_EQ(buffer.capacity(), 0u) << "an emptied buffer gives its memory back";
}

TEST(ByteBuffer, FitLeavesNoRoomBeyondWhatIsHeld) {
  ByteBuffer buffer;
  const std::string head(100000, 'a');
  // Grown a piece at a time, as a slow head arrives.
  for (std::size_t at = 0; at < head.size(); at += 4096) {
    ASSERT_TRUE(buffer.append(std::string_view(head).substr(at, 4096)));
  }
  buffer.consume(1000);
  buffer.fit();
  EXPECT_EQ(buffer.capacity(), head.size() - 1000);
  EXPECT_EQ(buffer.view(), std::string_view(head).substr(1000));
}

}  // namespace
}  // namespace mirabolte::http
