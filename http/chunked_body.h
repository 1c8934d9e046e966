// ChunkedBodyReader: walks a chunked request body as it arrives, counting its
// data bytes without keeping them. The server uses it to discard bodies that
// handlers leave unread, so it must hold up against any bytes a client sends:
// size lines and trailers are bounded, and nothing is buffered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace mirabolte::http {

class ChunkedBodyReader {
 public:
  enum class Status : std::uint8_t { needMore, done, malformed };

  // Consumes bytes from the front of `input`, adding the number of body data
  // bytes among them to `dataBytes`. `consumed` tells how many input bytes were
  // used; after `done`, the rest of `input` belongs to the next request.
  Status read(std::string_view input, std::size_t& consumed, std::uint64_t& dataBytes);

 private:
  enum class State : std::uint8_t {
    sizeDigits,
    sizeBlanks,
    extension,
    sizeLineFeed,
    data,
    dataCarriageReturn,
    dataLineFeed,
    trailerLineStart,
    trailerLine,
    trailerEndLineFeed,
    finished,
    broken,
  };
  State state_ = State::sizeDigits;
  bool sawDigit_ = false;
  std::uint32_t lineLength_ = 0;
  std::uint64_t remaining_ = 0;  // chunk size while reading the size, then data left
  std::uint64_t trailerLength_ = 0;
};

}  // namespace mirabolte::http
