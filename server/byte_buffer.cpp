#include "server/byte_buffer.h"

#include <cstdlib>
#include <cstring>

#include "server/system_memory.h"

namespace mirabolte::server {
namespace {

bool inPages(std::size_t capacity) {
  return capacity >= largeBufferBytes;
}

void freeStorage(char* data, std::size_t capacity) {
  if (inPages(capacity)) {
    unmapPages(data, capacity);
  } else {
    std::free(data);
  }
}

}  // namespace

bool ByteBuffer::resize(std::size_t wanted) {
  if (wanted == 0) {
    release();
    return true;
  }
  const std::size_t capacity = inPages(wanted) ? wholePages(wanted) : smallBlockBytes(wanted);
  if (capacity == capacity_) return true;
  if (inPages(capacity) && inPages(capacity_)) {
    char* moved = remapPages(data_, capacity_, capacity);
    if (moved == nullptr) return false;
    data_ = moved;
    capacity_ = capacity;
    return true;
  }
  // A new block and a copy, never realloc: shrinking a block in place, or
  // growing it into a free neighbour, splits off a leftover piece of any size,
  // and such pieces stay in the freeing thread's cache of small blocks for
  // good, each pinning a page of the heap (and its top) that trimming cannot
  // give back. A copy here is under largeBufferBytes.
  char* moved = inPages(capacity) ? mapPages(capacity) : static_cast<char*>(std::malloc(capacity));
  if (moved == nullptr) return false;
  if (end_ > 0) std::memcpy(moved, data_, end_);
  freeStorage(data_, capacity_);
  data_ = moved;
  capacity_ = capacity;
  return true;
}

bool ByteBuffer::append(std::string_view bytes) {
  if (bytes.empty()) return true;
  if (start_ > 0) moveToFront();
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
  // Shrinking cannot fail in practice; if it does, the room stays.
  if (capacity_ != end_) resize(end_);
}

void ByteBuffer::release() {
  if (data_ != nullptr) freeStorage(data_, capacity_);
  data_ = nullptr;
  capacity_ = start_ = end_ = 0;
}

}  // namespace mirabolte::server
