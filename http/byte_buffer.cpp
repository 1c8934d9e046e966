/*
 * Keeps the unread bytes between start_ and end_ of one heap block. Appending slides them to the
 * front before growing the block to the exact size needed; consuming the last byte frees it.
 */
#include "http/byte_buffer.h"

#include <cstdlib>
#include <cstring>

namespace mirabolte::http {

bool ByteBuffer::resize(std::size_t capacity) {
  if (capacity == 0) {
    release();
    return true;
  }
  void* grown = std::realloc(data_, capacity);
  // On failure realloc leaves the old block alone, so the buffer keeps its bytes.
  if (grown == nullptr) return false;
  data_ = static_cast<char*>(grown);
  capacity_ = capacity;
  return true;
}

bool ByteBuffer::append(std::string_view bytes) {
  if (bytes.empty()) return true;
  if (start_ > 0) moveToFront();
  // With 7 bytes held and a capacity of 10, appending 5 resizes to 12.
  if (capacity_ - end_ < bytes.size() && !resize(end_ + bytes.size())) return false;
  std::memcpy(data_ + end_, bytes.data(), bytes.size());
  end_ += bytes.size();
  return true;
}

void ByteBuffer::consume(std::size_t count) {
  start_ += count;
  if (start_ == end_) release();
}

void ByteBuffer::moveToFront() {
  const std::size_t used = size();
  if (used > 0) std::memmove(data_, data_ + start_, used);
  start_ = 0;
  end_ = used;
}

void ByteBuffer::fit() {
  if (start_ > 0) moveToFront();
  // Shrinking in place cannot fail in practice; if it does, the room stays.
  if (capacity_ != end_) resize(end_);
}

void ByteBuffer::release() {
  std::free(data_);
  data_ = nullptr;
  capacity_ = start_ = end_ = 0;
}

}  // namespace mirabolte::http
