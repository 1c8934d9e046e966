// SpilledBytes: what a connection keeps from one pass of its loop to the
// next: bytes that arrived but were not consumed, and answers the client has
// not taken yet. Both are rare (a request split across reads, a client slow
// to read), so they live apart and only while in use: an idle connection
// holds one null pointer.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "server/byte_buffer.h"

namespace mirabolte::server {

class SpilledBytes {
 public:
  // Made on first use.
  ByteBuffer& inbox() { return buffers().inbox; }
  ByteBuffer& outbox() { return buffers().outbox; }

  bool any() const { return buffers_ != nullptr; }
  bool hasInbox() const { return buffers_ && !buffers_->inbox.empty(); }
  bool hasOutbox() const { return buffers_ && !buffers_->outbox.empty(); }
  std::size_t inboxSize() const { return buffers_ ? buffers_->inbox.size() : 0; }
  // What they cost, for the loop's count of memory to give back.
  std::size_t heldBytes() const {
    return buffers_
               ? sizeof(Buffers) + buffers_->inbox.memoryBytes() + buffers_->outbox.memoryBytes()
               : 0;
  }

  // After a session consumed `consumed` bytes of `input`: drops them from
  // the inbox when `input` is the inbox's, or else keeps the rest for the
  // next read when the session reads on. Adds the bytes newly kept to
  // `kept`; false when memory ran out.
  bool keepRest(std::string_view input, std::size_t consumed, bool fromInbox, bool readsOn,
                std::size_t& kept) {
    if (fromInbox) {
      inbox().consume(consumed);
      return true;
    }
    if (consumed == input.size() || !readsOn) return true;
    kept += input.size() - consumed;
    return inbox().append(input.substr(consumed));
  }

  // Between requests: keeps what the client sent of its next one, no more.
  void fit() {
    if (!buffers_ || hasOutbox()) return;
    if (buffers_->inbox.empty()) {
      buffers_.reset();
    } else {
      buffers_->inbox.fit();
    }
  }
  void release() { buffers_.reset(); }

 private:
  struct Buffers {
    ByteBuffer inbox;
    ByteBuffer outbox;
  };
  Buffers& buffers() {
    if (!buffers_) buffers_ = std::make_unique<Buffers>();
    return *buffers_;
  }

  std::unique_ptr<Buffers> buffers_;
};

}  // namespace mirabolte::server
