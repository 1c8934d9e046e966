// Request: one parsed HTTP/1.x request head, as views into the connection's
// input. Nothing here owns memory: a Request lives only while its handler runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string_view>

namespace mirabolte::http {

struct Header {
  std::string_view name;   // as sent
  std::string_view value;  // leading and trailing blanks removed
};

// The header lines of a request, read one at a time from the head as sent. A
// head may hold a quarter of a million lines; a table of them would cost
// eight times the head, so none is built. Lines are taken as the parser
// accepted them: each holds a colon, none is folded.
class HeaderLines {
 public:
  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = Header;
    using difference_type = std::ptrdiff_t;
    using pointer = const Header*;
    using reference = const Header&;

    Iterator() = default;
    explicit Iterator(std::string_view rest) : rest_(rest) { ++*this; }
    const Header& operator*() const { return header_; }
    const Header* operator->() const { return &header_; }
    Iterator& operator++();
    Iterator operator++(int) {
      Iterator previous = *this;
      ++*this;
      return previous;
    }
    bool operator==(const Iterator& other) const { return atEnd_ == other.atEnd_; }

   private:
    std::string_view rest_;
    Header header_;
    bool atEnd_ = true;
  };

  HeaderLines() = default;
  // `lines`: the lines after the request line, without the blank line.
  explicit HeaderLines(std::string_view lines) : lines_(lines) {}

  Iterator begin() const { return Iterator(lines_); }
  Iterator end() const { return Iterator(); }
  bool empty() const { return lines_.empty(); }

 private:
  std::string_view lines_;
};

enum class BodyKind : std::uint8_t { none, declaredLength, chunked };

struct Request {
  std::string_view method;
  std::string_view target;       // the request target exactly as sent
  std::string_view escapedPath;  // path part of the target as sent ("" for "*" or an authority)
  std::string_view query;        // text after the first "?", without it
  std::string_view host;         // host of an absolute target, else the Host header
  int versionMajor = 1;
  int versionMinor = 1;
  HeaderLines headers;

  BodyKind bodyKind = BodyKind::none;
  std::uint64_t contentLength = 0;  // for BodyKind::declaredLength

  // A handler that consumes the body says so here: the server then reads and
  // discards up to this many bytes of it before answering, and a longer body
  // ends the connection after the answer.
  std::optional<std::uint64_t> bodyReadLimit;

  bool atLeast(int major, int minor) const {
    return versionMajor > major || (versionMajor == major && versionMinor >= minor);
  }
  bool hasBody() const {
    return bodyKind == BodyKind::chunked ||
           (bodyKind == BodyKind::declaredLength && contentLength > 0);
  }
  // Reads and discards up to `limit` bytes of the body (see bodyReadLimit).
  void discardBody(std::uint64_t limit) { bodyReadLimit = limit; }
};

}  // namespace mirabolte::http
