#include "cmd/mirabolte-probe/status_member.h"

#include <cstddef>
#include <optional>

namespace mirabolte::probe {
namespace {

// A cursor over the body; every step checks the end, so a truncated or
// hostile body ends the scan rather than overrunning it.
struct Scanner {
  std::string_view text;
  std::size_t at = 0;

  bool atEnd() const { return at >= text.size(); }
  char peek() const { return atEnd() ? '\0' : text[at]; }

  void skipSpace() {
    while (!atEnd() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++at;
  }

  bool take(char expected) {
    if (atEnd() || text[at] != expected) return false;
    ++at;
    return true;
  }

  // A string's contents between its quotation marks.
  std::optional<std::string_view> string() {
    if (!take('"')) return {};
    const std::size_t start = at;
    while (!atEnd()) {
      const char c = text[at++];
      if (c == '"') return text.substr(start, at - 1 - start);
      if (c == '\\') ++at;
    }
    return {};
  }

  // Any value: a string, an object or array (brackets counted, strings inside
  // skipped whole), or a number or literal.
  bool skipValue() {
    if (peek() == '"') return string().has_value();
    if (peek() == '{' || peek() == '[') {
      std::size_t depth = 0;
      while (!atEnd()) {
        const char c = peek();
        if (c == '"') {
          if (!string()) return false;
          continue;
        }
        ++at;
        if (c == '{' || c == '[') ++depth;
        if ((c == '}' || c == ']') && --depth == 0) return true;
      }
      return false;
    }
    const std::size_t start = at;
    while (!atEnd() && peek() != ',' && peek() != '}' && peek() != ']' && peek() != ' ' &&
           peek() != '\t' && peek() != '\n' && peek() != '\r') {
      ++at;
    }
    return at > start;
  }
};

}  // namespace

Result<std::string_view> statusMember(std::string_view jsonBody) {
  Scanner scanner{jsonBody};
  scanner.skipSpace();
  if (!scanner.take('{')) return Error{"the body is not a JSON object"};
  scanner.skipSpace();
  if (scanner.take('}')) return Error{"the body has no \"status\" member"};

  while (true) {
    scanner.skipSpace();
    const std::optional<std::string_view> key = scanner.string();
    scanner.skipSpace();
    if (!key || !scanner.take(':')) return Error{"the body is not valid JSON"};
    scanner.skipSpace();
    if (*key == "status") {
      const std::optional<std::string_view> value = scanner.string();
      if (!value) return Error{"the body's \"status\" is not a string"};
      return *value;
    }
    if (!scanner.skipValue()) return Error{"the body is not valid JSON"};
    scanner.skipSpace();
    if (scanner.take('}')) return Error{"the body has no \"status\" member"};
    if (!scanner.take(',')) return Error{"the body is not valid JSON"};
  }
}

}  // namespace mirabolte::probe
