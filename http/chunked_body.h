// ChunkedBodyReader: walks a chunked request body as it arrives, counting its
// data bytes without keeping them. The server uses it to discard bodies that
// handlers leave unread, so it must hold up against any bytes a client sends:
// size lines and trailers are bounded, and nothing is buffered.
//
// The grammar is the strict one of HTTP/1.1: a size of hexadecimal digits
// only; extensions as ";" name ["=" token or quoted-string], with blanks only
// around ";" and "=" and never before the line end; every line ended by CRLF;
// trailer lines as name ":" value. A proxy in front of us that reads a
// sloppy body another way could otherwise slip a request past it, so any
// other byte ends the walk as malformed.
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
  // used; after `done`, the rest of `input` belongs to the next request. After
  // `malformed`, the byte that broke the grammar is the last one consumed.
  Status read(std::string_view input, std::size_t& consumed, std::uint64_t& dataBytes);

  // The longest size line (extensions and CRLF included) and the longest
  // trailer section (through its final CRLF) that are walked.
  static constexpr std::uint32_t maxSizeLineLength = 4096;
  static constexpr std::uint64_t maxTrailerLength = 1048576 + 4096;

 private:
  // Ordered: the size line's states, data, then the trailer section's.
  enum class State : std::uint8_t {
    sizeFirstDigit,
    sizeDigits,
    blanksBeforeSemicolon,  // after the size: only ";" may follow
    extensionNameStart,     // after ";" and any blanks
    extensionName,
    blanksAfterName,      // only ";" or "=" may follow
    extensionValueStart,  // after "=" and any blanks
    extensionToken,
    extensionQuoted,
    extensionQuotedPair,  // after a backslash inside quotes
    afterQuoted,          // just after the closing quote
    blanksAfterValue,     // only ";" may follow
    sizeLineFeed,
    data,
    dataCarriageReturn,
    dataLineFeed,
    trailerLineStart,
    trailerName,
    trailerValue,
    trailerLineFeed,
    trailerEndLineFeed,
    finished,
    broken,
  };

  State step(char c);

  State state_ = State::sizeFirstDigit;
  std::uint32_t lineLength_ = 0;
  std::uint64_t remaining_ = 0;  // chunk size while reading the size, then data left
  std::uint64_t trailerLength_ = 0;
};

}  // namespace mirabolte::http
