// ByteBuffer holds what it was given and little room once fitted (the rest of
// its block or of its last page): the memory a waiting client makes the
// service keep.
#include "server/byte_buffer.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "server/system_memory.h"

namespace mirabolte::server {
namespace {

TEST(ByteBuffer, KeepsUnconsumedBytesInOrderAcrossAppends) {
  ByteBuffer buffer;
  ASSERT_TRUE(buffer.append("GET / HT"));
  buffer.consume(4);
  ASSERT_TRUE(buffer.append("TP/1.1\r\n"));
  EXPECT_EQ(buffer.view(), "/ HTTP/1.1\r\n");
  buffer.consume(buffer.size());
  EXPECT_TRUE(buffer.empty());
  EXPECT_EQ(buffer.memoryBytes(), 0u) << "an emptied buffer gives its memory back";
}

// Grown a piece at a time, as a slow head arrives, then partly consumed: a
// buffer keeps what is left and at most the rest of its block (under a KiB) or
// of its last page (from largeBufferBytes on), and one that shrank out of pages
// comes back to a block.
TEST(ByteBuffer, FitLeavesNoRoomBeyondWhatIsHeld) {
  struct Case {
    std::size_t arrived;
    std::size_t piece;
    std::size_t consumed;
  };
  const Case cases[] = {
      {300, 100, 0},          // under a KiB
      {5000, 1000, 4500},     // back under a KiB
      {20000, 1000, 500},     // small throughout
      {100000, 4096, 1000},   // grows into pages
      {100000, 4096, 90000},  // back out of them
      {40000, 40000, 0},      // in pages from the first append
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.arrived << " bytes, " << c.consumed << " consumed");
    std::string arrived;
    for (std::size_t at = 0; at < c.arrived; ++at) arrived += static_cast<char>('a' + at % 26);
    ByteBuffer buffer;
    for (std::size_t at = 0; at < arrived.size(); at += c.piece) {
      ASSERT_TRUE(buffer.append(std::string_view(arrived).substr(at, c.piece)));
    }
    buffer.consume(c.consumed);
    buffer.fit();
    const std::size_t held = c.arrived - c.consumed;
    EXPECT_EQ(buffer.view(), std::string_view(arrived).substr(c.consumed));
    if (held < largeBufferBytes) {
      EXPECT_GE(buffer.memoryBytes(), held);
      EXPECT_LT(buffer.memoryBytes() - held, 256u);
    } else {
      EXPECT_EQ(buffer.memoryBytes(), wholePages(held));
      EXPECT_LT(buffer.memoryBytes() - held, wholePages(1)) << "more than a page of room";
    }
  }
}

// Heads near the limit that arrive a KiB at a time on many connections at
// once, each buffer fitted after each piece as a loop does while it waits for
// the rest: once in pages, a buffer must not be remapped (its page tables
// moved, since its neighbours sit right after it) for every page that
// arrives, only as it doubles.
TEST(ByteBuffer, GrowsLargeHeadsByDoublingNotByThePage) {
  const std::string piece(1024, 'h');
  std::vector<ByteBuffer> buffers(16);
  std::vector<const char*> places(buffers.size(), nullptr);
  int mostMoves = 0;
  std::vector<int> moves(buffers.size(), 0);
  for (std::size_t arrived = 0; arrived < 1000000; arrived += piece.size()) {
    for (std::size_t i = 0; i < buffers.size(); ++i) {
      ASSERT_TRUE(buffers[i].append(piece));
      buffers[i].fit();
      const char* place = buffers[i].view().data();
      if (buffers[i].size() > largeBufferBytes && place != places[i]) ++moves[i];
      places[i] = place;
      mostMoves = std::max(mostMoves, moves[i]);
    }
  }
  for (const ByteBuffer& buffer : buffers) {
    EXPECT_EQ(buffer.size(), 1000448u);
    EXPECT_EQ(buffer.memoryBytes(), wholePages(buffer.size())) << "room beyond the last page kept";
  }
  // Into pages at 32 KiB, then doubling: six moves at most.
  EXPECT_LE(mostMoves, 6) << "a buffer moved " << mostMoves << " times while growing to a MB";
}

// The room a large buffer keeps is address space only: no page of it is in
// memory until written, whether by an append or by a read straight into it.
TEST(ByteBuffer, RoomTakesNoMemoryUntilWritten) {
#ifdef __SANITIZE_THREAD__
  GTEST_SKIP() << "under the thread sanitizer a buffer grows by a new mapping and a copy of it all";
#endif
  const std::size_t page = wholePages(1);
  auto residentPages = [page](std::span<char> bytes) {
    // Whole pages only: the first page of the room may hold written bytes.
    const auto first = reinterpret_cast<std::uintptr_t>(bytes.data()) + page - 1;
    char* start = reinterpret_cast<char*>(first - first % page);
    const std::size_t length = (bytes.data() + bytes.size() - start) / page * page;
    std::vector<unsigned char> resident(length / page);
    EXPECT_EQ(mincore(start, length, resident.data()), 0);
    return std::count_if(resident.begin(), resident.end(), [](unsigned char p) { return p & 1; });
  };
  std::string arrived;
  for (std::size_t at = 0; at < 200000; ++at) arrived += static_cast<char>('a' + at % 26);
  ByteBuffer buffer;
  for (std::size_t at = 0; at < 100000; at += 1000) {
    ASSERT_TRUE(buffer.append(std::string_view(arrived).substr(at, 1000)));
    buffer.fit();
  }
  std::span<char> room = buffer.room(50000);
  ASSERT_GE(room.size(), 50000u);
  EXPECT_EQ(residentPages(room), 0) << "of " << room.size() << " bytes of room";

  std::memcpy(room.data(), arrived.data() + 100000, 50000);
  buffer.added(50000);
  buffer.fit();
  EXPECT_EQ(buffer.view(), std::string_view(arrived).substr(0, 150000));
  EXPECT_EQ(buffer.memoryBytes(), wholePages(150000));
  room = buffer.room(1);
  EXPECT_EQ(residentPages(room), 0) << "of " << room.size() << " bytes of room";
}

}  // namespace
}  // namespace mirabolte::server
