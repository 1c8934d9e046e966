#include "http/chunked_body.h"

#include <algorithm>

namespace mirabolte::http {
namespace {

// Longer size lines or trailer sections than these are not a body a real
// client sends; refusing them keeps the work per byte bounded.
constexpr std::uint32_t maxSizeLineLength = 4096;
constexpr std::uint64_t maxTrailerLength = 1048576 + 4096;

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

ChunkedBodyReader::Status ChunkedBodyReader::read(std::string_view input, std::size_t& consumed,
                                                  std::uint64_t& dataBytes) {
  std::size_t i = 0;
  while (i < input.size() && state_ != State::finished && state_ != State::broken) {
    if (state_ == State::data) {
      const std::uint64_t available = input.size() - i;
      const std::uint64_t take = std::min(available, remaining_);
      i += static_cast<std::size_t>(take);
      remaining_ -= take;
      dataBytes += take;
      if (remaining_ == 0) state_ = State::dataCarriageReturn;
      continue;
    }
    const char c = input[i++];
    switch (state_) {
      case State::sizeDigits:
      case State::sizeBlanks:
      case State::extension: {
        if (++lineLength_ > maxSizeLineLength) {
          state_ = State::broken;
          break;
        }
        if (c == '\r' || c == '\n') {
          if (!sawDigit_) {
            state_ = State::broken;
          } else if (c == '\r') {
            state_ = State::sizeLineFeed;
          } else {
            lineLength_ = 0;
            state_ = remaining_ == 0 ? State::trailerLineStart : State::data;
          }
          break;
        }
        if (state_ == State::extension) break;
        if (c == ';') {
          state_ = sawDigit_ ? State::extension : State::broken;
          break;
        }
        if (c == ' ' || c == '\t') {
          state_ = sawDigit_ ? State::sizeBlanks : State::broken;
          break;
        }
        const int digit = hexDigit(c);
        if (digit < 0 || state_ == State::sizeBlanks || (remaining_ >> 59) != 0) {
          state_ = State::broken;
          break;
        }
        remaining_ = remaining_ * 16 + static_cast<std::uint64_t>(digit);
        sawDigit_ = true;
        break;
      }
      case State::sizeLineFeed:
        if (c != '\n') {
          state_ = State::broken;
          break;
        }
        lineLength_ = 0;
        state_ = remaining_ == 0 ? State::trailerLineStart : State::data;
        break;
      case State::dataCarriageReturn:
        if (c == '\n') {
          sawDigit_ = false;
          state_ = State::sizeDigits;
        } else {
          state_ = c == '\r' ? State::dataLineFeed : State::broken;
        }
        break;
      case State::dataLineFeed:
        sawDigit_ = false;
        state_ = c == '\n' ? State::sizeDigits : State::broken;
        break;
      case State::trailerLineStart:
        if (c == '\n') {
          state_ = State::finished;
        } else if (c == '\r') {
          state_ = State::trailerEndLineFeed;
        } else {
          state_ = State::trailerLine;
        }
        break;
      case State::trailerLine:
        if (++trailerLength_ > maxTrailerLength) {
          state_ = State::broken;
        } else if (c == '\n') {
          state_ = State::trailerLineStart;
        }
        break;
      case State::trailerEndLineFeed:
        state_ = c == '\n' ? State::finished : State::broken;
        break;
      case State::data:
      case State::finished:
      case State::broken:
        break;
    }
  }
  consumed = i;
  if (state_ == State::finished) return Status::done;
  if (state_ == State::broken) return Status::malformed;
  return Status::needMore;
}

}  // namespace mirabolte::http
