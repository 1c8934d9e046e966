// JSON string check: the writer's output for any bytes, decoded again by a
// strict JSON string reader written here from the JSON grammar.
//   - The output fits the room maxStringSize promises (the buffer is exactly
//     that large, so the address sanitizer sees any overrun).
//   - It is one valid JSON string, in valid UTF-8, holding no raw control
//     byte, no "<", ">" or "&", and no raw U+2028 or U+2029.
//   - Decoded, it is the input with each byte that does not begin a valid
//     UTF-8 sequence replaced by U+FFFD.
//   - An object of one member (the input split at its first zero byte) is
//     the braces around the two strings and a colon.
//
// Shared by the fuzzer and by the test that replays saved inputs; returns ""
// when all holds, else what broke.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/writer.h"

namespace mirabolte::fuzz {

std::string checkJsonString(std::string_view text);

namespace json_detail {

// The code point of the well-formed UTF-8 sequence at the front of `text`
// and its length, or nothing. Decodes the value and then rules out overlong
// forms, surrogates and values past U+10FFFF.
inline std::optional<std::pair<std::uint32_t, std::size_t>> decodeUtf8(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  std::size_t length = 0;
  std::uint32_t value = 0;
  if (lead < 0x80) return std::pair<std::uint32_t, std::size_t>{lead, 1};
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    value = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    value = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    value = lead & 0x07;
  } else {
    return std::nullopt;
  }
  if (text.size() < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (byte & 0x3F);
  }
  static constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < smallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return std::nullopt;
  }
  return std::pair<std::uint32_t, std::size_t>{value, length};
}

inline void appendUtf8(std::string& out, std::uint32_t value) {
  if (value < 0x80) {
    out.push_back(static_cast<char>(value));
  } else if (value < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (value >> 6)));
    out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
  } else if (value < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (value >> 12)));
    out.push_back(static_cast<char>(0x80 | ((value >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (value >> 18)));
    out.push_back(static_cast<char>(0x80 | ((value >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((value >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
  }
}

// `text` with each byte that does not begin a valid sequence made U+FFFD.
inline std::string withReplacements(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    if (const auto decoded = decodeUtf8(text)) {
      out.append(text.substr(0, decoded->second));
      text.remove_prefix(decoded->second);
    } else {
      appendUtf8(out, 0xFFFD);
      text.remove_prefix(1);
    }
  }
  return out;
}

inline std::optional<std::uint32_t> hexQuad(std::string_view text) {
  if (text.size() < 4) return std::nullopt;
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const char c = text[i];
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<std::uint32_t>(digit);
  }
  return value;
}

// Decodes the JSON string that is the whole of `json`; sets `problem` when
// it is not one, or breaks a rule the writer promises beyond JSON.
inline std::string decodeJsonString(std::string_view json, std::string& problem) {
  std::string out;
  if (json.size() < 2 || json.front() != '"' || json.back() != '"') {
    problem = "not enclosed in quotation marks";
    return out;
  }
  std::string_view rest = json.substr(1, json.size() - 2);
  while (!rest.empty()) {
    const char c = rest.front();
    if (c == '"') {
      problem = "an unescaped quotation mark inside";
      return out;
    }
    if (c == '<' || c == '>' || c == '&') {
      problem = "an unescaped HTML character";
      return out;
    }
    if (c != '\\') {
      const auto decoded = decodeUtf8(rest);
      if (!decoded) {
        problem = "output that is not valid UTF-8";
        return out;
      }
      if (decoded->first < 0x20 || decoded->first == 0x2028 || decoded->first == 0x2029) {
        problem = "a raw control character or line separator";
        return out;
      }
      out.append(rest.substr(0, decoded->second));
      rest.remove_prefix(decoded->second);
      continue;
    }
    if (rest.size() < 2) {
      problem = "a backslash at the end";
      return out;
    }
    const char escaped = rest[1];
    rest.remove_prefix(2);
    static constexpr std::string_view shortForms = "\"\\/bfnrt";
    static constexpr std::string_view meanings = "\"\\/\b\f\n\r\t";
    if (const std::size_t at = shortForms.find(escaped); at != std::string_view::npos) {
      out.push_back(meanings[at]);
      continue;
    }
    const std::optional<std::uint32_t> unit = escaped == 'u' ? hexQuad(rest) : std::nullopt;
    if (!unit) {
      problem = "a malformed escape";
      return out;
    }
    rest.remove_prefix(4);
    std::uint32_t value = *unit;
    if (value >= 0xD800 && value <= 0xDBFF) {
      const std::optional<std::uint32_t> low =
          rest.substr(0, 2) == "\\u" ? hexQuad(rest.substr(2)) : std::nullopt;
      if (!low || *low < 0xDC00 || *low > 0xDFFF) {
        problem = "a lone high surrogate";
        return out;
      }
      rest.remove_prefix(6);
      value = 0x10000 + ((value - 0xD800) << 10) + (*low - 0xDC00);
    } else if (value >= 0xDC00 && value <= 0xDFFF) {
      problem = "a lone low surrogate";
      return out;
    }
    appendUtf8(out, value);
  }
  return out;
}

inline std::string written(std::string_view text) {
  // Exactly the promised room, on the heap, so an overrun is caught.
  std::vector<char> buffer(json::maxStringSize(text.size()));
  const std::size_t size = json::writeString(text, buffer.data());
  return std::string(buffer.data(), std::min(size, buffer.size()));
}

}  // namespace json_detail

inline std::string checkJsonString(std::string_view text) {
  using namespace json_detail;
  const std::string json = written(text);
  std::string problem;
  const std::string decoded = decodeJsonString(json, problem);
  if (!problem.empty()) return problem + " in " + json;
  if (decoded != withReplacements(text)) return "decodes to something else than its input: " + json;

  const std::size_t zero = std::min(text.find('\0'), text.size());
  const json::Member member{text.substr(0, zero), text.substr(std::min(zero + 1, text.size()))};
  std::vector<char> buffer(json::maxObjectSize({&member, 1}));
  const std::size_t size = json::writeObject({&member, 1}, buffer.data());
  if (std::string_view(buffer.data(), size) !=
      "{" + written(member.key) + ":" + written(member.value) + "}") {
    return "an object that is not its member's strings in braces";
  }
  return "";
}

}  // namespace mirabolte::fuzz
