// ByteBuffer: a growable run of bytes read from a socket, consumed from the
// front. Unlike std::string it never zero-fills space it is about to read into.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>

namespace mirabolte::http {

class ByteBuffer {
 public:
  std::string_view view() const { return {data_.get() + start_, end_ - start_}; }
  bool empty() const { return start_ == end_; }
  std::size_t size() const { return end_ - start_; }

  void append(std::string_view bytes) {
    std::memcpy(spaceFor(bytes.size()), bytes.data(), bytes.size());
    end_ += bytes.size();
  }
  // Space for at least `wanted` more bytes; commit() what was written there.
  char* spaceFor(std::size_t wanted) {
    if (capacity_ - end_ >= wanted) return data_.get() + end_;
    const std::size_t used = size();
    if (capacity_ - used >= wanted && start_ > 0) {
      std::memmove(data_.get(), data_.get() + start_, used);
    } else {
      std::size_t capacity = capacity_ == 0 ? 4096 : capacity_;
      while (capacity - used < wanted) capacity *= 2;
      auto grown = std::make_unique_for_overwrite<char[]>(capacity);
      if (used > 0) std::memcpy(grown.get(), data_.get() + start_, used);
      data_ = std::move(grown);
      capacity_ = capacity;
    }
    start_ = 0;
    end_ = used;
    return data_.get() + end_;
  }
  std::size_t spaceLeft() const { return capacity_ - end_; }
  void commit(std::size_t count) { end_ += count; }
  void consume(std::size_t count) {
    start_ += count;
    if (start_ == end_) start_ = end_ = 0;
  }
  // Gives the memory back; an idle connection holds none.
  void release() {
    data_.reset();
    capacity_ = start_ = end_ = 0;
  }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

}  // namespace mirabolte::http
