/*
 * Walks the body as a state machine whose state outlives each call, so input may be split at any
 * byte. read() skips chunk data in bulk and passes the framing bytes, within length limits, to
 * step(), which returns the next state and builds the chunk size in remaining_. A size above zero
 * leads to data, its CRLF and the next size line; zero leads to the trailers and the end.
 */
#include "http/chunked_body.h"

#include <algorithm>

namespace mirabolte::http {
namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

// Semicolon, equals sign, colon and double quote are left out, so none of them can be part of a
// name or token.
bool isTokenByte(char c) {
  static constexpr std::string_view others = "!#$%&'*+-.^_`|~";
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         others.find(c) != std::string_view::npos;
}

// Visible ASCII and the bytes above it, which field values and quoted
// strings may hold.
bool isVisibleOrHigh(char c) {
  // char may be signed; without the cast, bytes from 0x80 up could compare as negative and be
  // refused.
  const auto byte = static_cast<unsigned char>(c);
  return (byte > 0x20 && byte < 0x7f) || byte >= 0x80;
}

}  // namespace

ChunkedBodyReader::State ChunkedBodyReader::step(char c) {
  switch (state_) {
    case State::sizeFirstDigit:
    case State::sizeDigits: {
      const int digit = hexDigit(c);
      if (digit >= 0) {
        // Sizes from 2^63 on are refused before they could overflow.
        if ((remaining_ >> 59) != 0) return State::broken;
        // Digits arrive highest first: "1a" gives 1, then 1 * 16 + 10 = 26.
        remaining_ = remaining_ * 16 + static_cast<std::uint64_t>(digit);
        return State::sizeDigits;
      }
      if (state_ == State::sizeFirstDigit) return State::broken;
      if (c == '\r') return State::sizeLineFeed;
      if (c == ';') return State::extensionNameStart;
      // A blank commits the line to an extension: "5 ;x" goes on, while "5 " followed by CR is
      // malformed.
      return isBlank(c) ? State::blanksBeforeSemicolon : State::broken;
    }
    case State::blanksBeforeSemicolon:
    case State::blanksAfterValue:
      if (c == ';') return State::extensionNameStart;
      return isBlank(c) ? state_ : State::broken;
    case State::extensionNameStart:
      if (isBlank(c)) return state_;
      return isTokenByte(c) ? State::extensionName : State::broken;
    case State::extensionName:
      if (isTokenByte(c)) return state_;
      if (c == '\r') return State::sizeLineFeed;
      if (c == ';') return State::extensionNameStart;
      if (c == '=') return State::extensionValueStart;
      return isBlank(c) ? State::blanksAfterName : State::broken;
    case State::blanksAfterName:
      if (c == ';') return State::extensionNameStart;
      if (c == '=') return State::extensionValueStart;
      return isBlank(c) ? state_ : State::broken;
    case State::extensionValueStart:
      if (isBlank(c)) return state_;
      if (c == '"') return State::extensionQuoted;
      return isTokenByte(c) ? State::extensionToken : State::broken;
    case State::extensionToken:
      if (isTokenByte(c)) return state_;
      if (c == '\r') return State::sizeLineFeed;
      if (c == ';') return State::extensionNameStart;
      return isBlank(c) ? State::blanksAfterValue : State::broken;
    case State::extensionQuoted:
      if (c == '"') return State::afterQuoted;
      if (c == '\\') return State::extensionQuotedPair;
      return isBlank(c) || isVisibleOrHigh(c) ? state_ : State::broken;
    // The byte after a backslash is taken literally, so an escaped quote does not close the
    // string; CR and LF are still refused.
    case State::extensionQuotedPair:
      return isBlank(c) || isVisibleOrHigh(c) ? State::extensionQuoted : State::broken;
    case State::afterQuoted:
      if (c == '\r') return State::sizeLineFeed;
      if (c == ';') return State::extensionNameStart;
      return isBlank(c) ? State::blanksAfterValue : State::broken;
    case State::sizeLineFeed:
      if (c != '\n') return State::broken;
      // The next size line gets a fresh length allowance. remaining_ needs no reset, since data
      // counts it back to zero before another size is read.
      lineLength_ = 0;
      return remaining_ == 0 ? State::trailerLineStart : State::data;
    case State::dataCarriageReturn:
      return c == '\r' ? State::dataLineFeed : State::broken;
    case State::dataLineFeed:
      return c == '\n' ? State::sizeFirstDigit : State::broken;
    case State::trailerLineStart:
      // A blank first byte would fold the line onto the one before.
      if (c == '\r') return State::trailerEndLineFeed;
      return isTokenByte(c) ? State::trailerName : State::broken;
    case State::trailerName:
      if (c == ':') return State::trailerValue;
      return isTokenByte(c) ? state_ : State::broken;
    case State::trailerValue:
      if (c == '\r') return State::trailerLineFeed;
      return isBlank(c) || isVisibleOrHigh(c) ? state_ : State::broken;
    case State::trailerLineFeed:
      return c == '\n' ? State::trailerLineStart : State::broken;
    case State::trailerEndLineFeed:
      return c == '\n' ? State::finished : State::broken;
    // read() handles data itself and stops at the two final states, so it does not call step() in
    // these.
    case State::data:
    case State::finished:
    case State::broken:
      break;
  }
  return state_;
}

ChunkedBodyReader::Status ChunkedBodyReader::read(std::string_view input, std::size_t& consumed,
                                                  std::uint64_t& dataBytes) {
  std::size_t i = 0;
  while (i < input.size() && state_ != State::finished && state_ != State::broken) {
    if (state_ == State::data) {
      const std::uint64_t available = input.size() - i;
      // With 10 bytes left in the chunk and 4 in the input, 4 are taken and the state stays data
      // for the next call.
      const std::uint64_t take = std::min(available, remaining_);
      i += static_cast<std::size_t>(take);
      remaining_ -= take;
      dataBytes += take;
      if (remaining_ == 0) state_ = State::dataCarriageReturn;
      continue;
    }
    // Longer size lines or trailer sections than these are not a body a real
    // client sends; refusing them keeps the work per byte bounded. (The
    // states before `data` read the size line, those after its CRLF the
    // trailers.)
    if (state_ < State::data && ++lineLength_ > maxSizeLineLength) {
      // Byte 4096 of a size line still passes and the next one breaks the walk. Chunk data and the
      // CRLF after it count towards neither limit.
      state_ = State::broken;
    } else if (state_ > State::dataLineFeed && ++trailerLength_ > maxTrailerLength) {
      // This count runs over the whole trailer section, not per line, so many short lines reach
      // the limit too.
      state_ = State::broken;
    } else {
      state_ = step(input[i]);
    }
    ++i;
  }
  consumed = i;
  // Calling again after an end state consumes nothing and gives the same status.
  if (state_ == State::finished) return Status::done;
  if (state_ == State::broken) return Status::malformed;
  return Status::needMore;
}

}  // namespace mirabolte::http
