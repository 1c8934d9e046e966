/*
 * Brings request paths into canonical form and decodes single segments, keeping no state. Cleaning
 * first tests whether the path is clean already and rewrites it only if not, so the test and the
 * rewrite must agree on every rule. Both split at literal slashes before any decoding, so "%2F"
 * stays inside its segment. The view returned by cleaning points into the input or the scratch
 * string, and must not outlive either.
 */
#include "http/path.h"

namespace mirabolte::http {
namespace {

int hexValue(char digit) {
  if (digit >= '0' && digit <= '9') return digit - '0';
  if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
  if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
  return -1;
}

// The byte that the escape "%xy" starting at `segment[index]` stands for, or
// -1 when it is not a complete escape.
int escapedByte(std::string_view segment, std::size_t index) {
  // Both digits must lie inside the segment: in "a%4" the escape at index 1 would need index 3,
  // which is the size.
  if (index + 2 >= segment.size()) return -1;
  const int high = hexValue(segment[index + 1]);
  const int low = hexValue(segment[index + 2]);
  return (high < 0 || low < 0) ? -1 : high * 16 + low;
}

bool decodes(std::string_view segment) {
  for (std::size_t index = 0; index < segment.size(); ++index) {
    if (segment[index] != '%') continue;
    if (escapedByte(segment, index) < 0) return false;
    index += 2;
  }
  return true;
}

bool isDotSegment(std::string_view segment) {
  return segment == "." || segment == "..";
}

}  // namespace

bool isCleanPath(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  std::size_t start = 1;
  // Start may equal the size, so that "/a/" yields a last, empty segment, which is allowed.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    // An empty segment is fine only as the last one: the trailing slash.
    if (segment.empty() ? end != path.size() : isDotSegment(segment)) return false;
    start = end + 1;
  }
  return true;
}

std::string_view cleanPath(std::string_view path, std::string& scratch) {
  // `path` must not view `scratch`, which is resized and overwritten below while `path` is still
  // being read.
  if (isCleanPath(path)) return path;
  // The cleaned path is never longer than the path with a "/" put in front,
  // so it is written in place by index into storage sized once.
  scratch.resize(path.size() + 2);
  char* out = scratch.data();
  std::size_t length = 1;
  out[0] = '/';
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    start = end + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      while (length > 1 && out[length - 1] != '/') --length;
      // Drops the slash before the removed segment: "/a/b" shrinks to "/a/" in the loop, then to
      // "/a" here. At the root the length stays 1.
      if (length > 1) --length;
      continue;
    }
    if (length > 1) out[length++] = '/';
    for (const char byte : segment) out[length++] = byte;
  }
  if (!path.empty() && path.back() == '/' && length > 1) out[length++] = '/';
  scratch.resize(length);
  return scratch;
}

bool decodeSegment(std::string_view segment, std::string& out) {
  out.clear();
  for (std::size_t index = 0; index < segment.size(); ++index) {
    if (segment[index] != '%') {
      out.push_back(segment[index]);
      continue;
    }
    const int byte = escapedByte(segment, index);
    if (byte < 0) return false;
    out.push_back(static_cast<char>(byte));
    // Steps over the digits, so a decoded "%" is not read again: "%2541" gives "%41".
    index += 2;
  }
  return true;
}

bool segmentEquals(std::string_view segment, std::string_view text) {
  // Checking the whole segment first means that no escape in the loop below can come back as -1.
  if (!decodes(segment)) return segment == text;
  std::size_t position = 0;
  for (std::size_t index = 0; index < segment.size(); ++index, ++position) {
    if (position == text.size()) return false;
    char byte = segment[index];
    if (byte == '%') {
      byte = static_cast<char>(escapedByte(segment, index));
      index += 2;
    }
    if (byte != text[position]) return false;
  }
  // Text left over means no match: "a%20b" equals "a b" but not "a bc".
  return position == text.size();
}

}  // namespace mirabolte::http
