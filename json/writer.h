// JSON writing without the heap: strings and flat objects of string members,
// written into a buffer the caller sizes with the max...Size functions.
//
// Escapes: quotation mark and backslash get a backslash; \b \t \n \f \r; the
// other control bytes \u00xx; "<", ">" and "&" as \u003c, \u003e and \u0026 so
// the output is safe to embed in HTML; U+2028 and U+2029 as \u2028 and \u2029
// for JavaScript; each byte that does not begin a valid UTF-8 sequence as
// \ufffd. Everything else, DEL included, is copied unchanged.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace mirabolte::json {

// Room that writeString needs for `textSize` bytes of text: every byte may
// become six, plus the two quotation marks.
constexpr std::size_t maxStringSize(std::size_t textSize) {
  return 6 * textSize + 2;
}

// Writes `text` as a quoted JSON string at `out` and returns the bytes written.
// `out` must hold maxStringSize(text.size()) bytes.
std::size_t writeString(std::string_view text, char* out);

struct Member {
  std::string_view key;
  std::string_view value;
};

// Room that writeObject needs for `members`.
std::size_t maxObjectSize(std::span<const Member> members);

// Writes `members` as one JSON object with no spaces, in the order given
// (callers list keys in ascending byte order, as a sorted map would), and
// returns the bytes written. `out` must hold maxObjectSize(members) bytes.
std::size_t writeObject(std::span<const Member> members, char* out);

}  // namespace mirabolte::json
