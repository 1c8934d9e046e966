// ByteBuffer: bytes a connection must keep between reads (a request not yet
// complete, answers the client has not taken yet), consumed from the front.
// It holds what it was given and little spare room: a client that sends a head
// of B bytes and waits makes us keep B bytes, not the next power of two. A
// buffer under a KiB rounds up to one of a few block sizes (at most 255 bytes
// more); one of largeBufferBytes and more is whole pages from the system, grown
// by remapping, which moves page tables rather than bytes, and given back the
// moment it is let go.
#pragma once

#include <cstddef>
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
  // Bytes held, consumed ones included until the next fit().
  std::size_t capacity() const { return capacity_; }

  // False when memory ran out; the buffer is then unchanged.
  bool append(std::string_view bytes);
  void consume(std::size_t count);
  // Drops the consumed front and any room beyond the block that what is held
  // needs.
  void fit();
  // Gives the memory back.
  void release();

 private:
  bool resize(std::size_t wanted);
  void moveToFront();

  char* data_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

}  // namespace mirabolte::server
