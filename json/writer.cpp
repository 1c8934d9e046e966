#include "json/writer.h"

#include <array>
#include <cstring>

namespace mirabolte::json {
namespace {

// True for the ASCII bytes that are copied as they are.
constexpr std::array<bool, 128> plainAscii = [] {
  std::array<bool, 128> table{};
  for (std::size_t byte = 0x20; byte < 128; ++byte) table[byte] = true;
  for (char special : {'"', '\\', '<', '>', '&'})
    table[static_cast<unsigned char>(special)] = false;
  return table;
}();

constexpr char hexDigits[] = "0123456789abcdef";

bool isContinuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

// Length of the valid UTF-8 sequence that starts at `bytes` (whose first byte
// is 0x80 or above), or 0 when it is not one: stray continuation bytes,
// overlong forms, surrogates, code points above U+10FFFF and sequences cut
// short all count as invalid.
std::size_t utf8SequenceLength(const unsigned char* bytes, std::size_t available) {
  const unsigned char lead = bytes[0];
  std::size_t length = 0;
  unsigned char secondLow = 0x80;
  unsigned char secondHigh = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) secondLow = 0xA0;   // overlong below U+0800
    if (lead == 0xED) secondHigh = 0x9F;  // surrogates U+D800..U+DFFF
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) secondLow = 0x90;   // overlong below U+10000
    if (lead == 0xF4) secondHigh = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (available < length) return 0;
  if (bytes[1] < secondLow || bytes[1] > secondHigh) return 0;
  for (std::size_t index = 2; index < length; ++index) {
    if (!isContinuation(bytes[index])) return 0;
  }
  return length;
}

char* writeUnicodeEscape(char* out, unsigned int codePoint) {
  *out++ = '\\';
  *out++ = 'u';
  for (int shift = 12; shift >= 0; shift -= 4) *out++ = hexDigits[(codePoint >> shift) & 0xF];
  return out;
}

char* writeAsciiEscape(char* out, unsigned char byte) {
  char shortForm = 0;
  switch (byte) {
    case '"':
      shortForm = '"';
      break;
    case '\\':
      shortForm = '\\';
      break;
    case '\b':
      shortForm = 'b';
      break;
    case '\t':
      shortForm = 't';
      break;
    case '\n':
      shortForm = 'n';
      break;
    case '\f':
      shortForm = 'f';
      break;
    case '\r':
      shortForm = 'r';
      break;
    default:
      return writeUnicodeEscape(out, byte);
  }
  *out++ = '\\';
  *out++ = shortForm;
  return out;
}

}  // namespace

std::size_t writeString(std::string_view text, char* out) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  char* cursor = out;
  *cursor++ = '"';
  std::size_t index = 0;
  while (index < size) {
    // Copy the longest run that needs no escaping in one go.
    std::size_t runEnd = index;
    while (runEnd < size && bytes[runEnd] < 0x80 && plainAscii[bytes[runEnd]]) ++runEnd;
    std::memcpy(cursor, text.data() + index, runEnd - index);
    cursor += runEnd - index;
    index = runEnd;
    if (index == size) break;

    const unsigned char byte = bytes[index];
    if (byte < 0x80) {
      cursor = writeAsciiEscape(cursor, byte);
      ++index;
      continue;
    }
    const std::size_t length = utf8SequenceLength(bytes + index, size - index);
    if (length == 0) {
      cursor = writeUnicodeEscape(cursor, 0xFFFD);
      ++index;
    } else if (length == 3 && byte == 0xE2 && bytes[index + 1] == 0x80 &&
               (bytes[index + 2] == 0xA8 || bytes[index + 2] == 0xA9)) {
      // Line and paragraph separators end a JavaScript string literal.
      cursor = writeUnicodeEscape(cursor, bytes[index + 2] == 0xA8 ? 0x2028 : 0x2029);
      index += 3;
    } else {
      std::memcpy(cursor, text.data() + index, length);
      cursor += length;
      index += length;
    }
  }
  *cursor++ = '"';
  return static_cast<std::size_t>(cursor - out);
}

std::size_t maxObjectSize(std::span<const Member> members) {
  std::size_t size = 2;  // the braces
  for (const Member& member : members) {
    size += maxStringSize(member.key.size()) + 1 + maxStringSize(member.value.size()) + 1;
  }
  return size;
}

std::size_t writeObject(std::span<const Member> members, char* out) {
  char* cursor = out;
  *cursor++ = '{';
  for (std::size_t index = 0; index < members.size(); ++index) {
    if (index > 0) *cursor++ = ',';
    cursor += writeString(members[index].key, cursor);
    *cursor++ = ':';
    cursor += writeString(members[index].value, cursor);
  }
  *cursor++ = '}';
  return static_cast<std::size_t>(cursor - out);
}

}  // namespace mirabolte::json
