#include "server/byte_buffer.h"

#include <algorithm>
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

std::size_t ByteBuffer::memoryBytes() const {
  return inPages(capacity_) ? wholePages(written_) : capacity_;
}

bool ByteBuffer::grow(std::size_t wanted) {
  if (!inPages(wanted)) return moveTo(smallBlockBytes(wanted));
  // Twice the room, in address space only: remapping moves the page tables
  // of all that is written (another connection's buffer usually sits right
  // after this one), and growing by the page as each KiB of a large head
  // arrives would move them hundreds of times, flushing the TLB each time.
  const std::size_t capacity = wholePages(std::max(wanted, 2 * capacity_));
  if (!inPages(capacity_)) return moveTo(capacity);
  char* moved = remapPages(data_, capacity_, capacity);
  if (moved == nullptr) return false;
  data_ = moved;
  capacity_ = capacity;
  return true;
}

bool ByteBuffer::moveTo(std::size_t capacity) {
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
  written_ = end_;
  return true;
}

bool ByteBuffer::append(std::string_view bytes) {
  if (bytes.empty()) return true;
  if (start_ > 0) moveToFront();
  if (capacity_ - end_ < bytes.size() && !grow(end_ + bytes.size())) return false;
  std::memcpy(data_ + end_, bytes.data(), bytes.size());
  end_ += bytes.size();
  written_ = std::max(written_, end_);
  return true;
}

std::span<char> ByteBuffer::room(std::size_t bytes) {
  if (start_ > 0) moveToFront();
  if (capacity_ - end_ < bytes && !grow(end_ + bytes)) return {};
  return {data_ + end_, capacity_ - end_};
}

void ByteBuffer::added(std::size_t count) {
  end_ += count;
  written_ = std::max(written_, end_);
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
  if (end_ == 0) {
    release();
    return;
  }
  // Shrinking cannot fail in practice; if it does, the room stays.
  if (!inPages(end_)) {
    if (capacity_ != smallBlockBytes(end_)) moveTo(smallBlockBytes(end_));
    return;
  }
  // Room never written costs nothing and stays for what comes next; written
  // pages beyond what is held go back.
  if (wholePages(written_) <= wholePages(end_)) return;
  if (char* kept = remapPages(data_, capacity_, wholePages(end_))) {
    data_ = kept;
    capacity_ = wholePages(end_);
    written_ = end_;
  }
}

void ByteBuffer::release() {
  if (data_ != nullptr) freeStorage(data_, capacity_);
  data_ = nullptr;
  capacity_ = written_ = start_ = end_ = 0;
}

}  // namespace mirabolte::server
