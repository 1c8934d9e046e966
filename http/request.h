// Request: one parsed HTTP/1.x request head, as views into the connection's
// input. Nothing here owns memory: a Request lives only while its handler runs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace mirabolte::http {

struct Header {
  std::string_view name;   // as sent
  std::string_view value;  // leading and trailing blanks removed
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
  std::span<const Header> headers;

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
