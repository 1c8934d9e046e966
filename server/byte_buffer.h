// ByteBuffer: bytes a connection must keep between reads (a request not yet
// complete, answers the client has not taken yet), consumed from the front.
// It keeps in memory what it was given and little more: a client that sends a
// head of B bytes and waits makes us keep B bytes, not the next power of two.
// A buffer under a KiB rounds up to one of a few block sizes (at most 255
// bytes more). One of largeBufferBytes and more is whole pages from the
// system, given back the moment it is let go; its address space grows to
// twice what it holds, but a page of it takes memory only once written, so a
// head that arrives a KiB at a time is remapped a few times, not once per
// page.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace mirabolte::server {

class ByteBuffer {
 public:
  ByteBuffer() = default;
  ~ByteBuffer() { release(); }
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;

  std::string_view view() const { return {data_ + start_, end_ - start_}; }
  bool empty() const { return start_ == end_; }
  std::size_t size() const { return end_ - start_; }
  // The memory it keeps: its block, or the pages it has written, consumed
  // bytes included until the next fit().
  std::size_t memoryBytes() const;

  // False when memory ran out; the buffer is then unchanged.
  bool append(std::string_view bytes);
  // Room at the end for a read straight into the buffer: at least `bytes`,
  // all the room there is when more; empty when memory ran out. The bytes
  // read there count once added() says how many.
  std::span<char> room(std::size_t bytes);
  void added(std::size_t count);
  void consume(std::size_t count);
  // Drops the consumed front and the memory beyond the block or the page that
  // what is held needs.
  void fit();
  // Gives the memory back.
  void release();

 private:
  bool grow(std::size_t wanted);
  // Moves what is held into storage of `capacity` bytes.
  bool moveTo(std::size_t capacity);
  void moveToFront();

  char* data_ = nullptr;
  // Bytes of storage: a block, or address space in whole pages.
  std::size_t capacity_ = 0;
  // In pages: the most that has been written since they were mapped or last
  // trimmed; pages beyond it have never been touched.
  std::size_t written_ = 0;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

}  // namespace mirabolte::server
