/*
 * Turns the bytes of a request head into a ParsedRequest. findHeadEnd looks for the closing blank
 * line in input that may still be growing, and parseRequestHead then works on the complete head.
 * It splits the request line, has parseTarget fill in path, query and host, and walks the header
 * lines once with takeLine, noting those that bear on host, framing and connection handling. Most
 * verdicts on the noted values wait until the walk is over, and their order decides which
 * RequestError a head with several problems gets. The results are views, so the head's bytes must
 * stay in place while they are used.
 */
#include "http/request_parser.h"

#include <array>
#include <cstring>
#include <limits>

namespace mirabolte::http {
namespace {

using CharTable = std::array<bool, 256>;

constexpr CharTable makeTable(std::string_view members, bool alphanumerics) {
  CharTable table{};
  // The cast keeps the index in 0 to 255: where char is signed, a byte from 0x80 up would
  // otherwise give a negative index.
  for (char c : members) table[static_cast<unsigned char>(c)] = true;
  if (alphanumerics) {
    for (int c = '0'; c <= '9'; ++c) table[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  }
  return table;
}

constexpr CharTable tokenBytes = makeTable("!#$%&'*+-.^_`|~", true);
constexpr CharTable hostBytes = makeTable("!$%&'()*+,-.:;=[]_~", true);

bool isToken(std::string_view text) {
  // An empty text passes the loop below untouched, so it needs its own refusal; this is what
  // rejects an empty method or a header line starting with a colon.
  if (text.empty()) return false;
  for (char c : text) {
    if (!tokenBytes[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

bool isControlByte(unsigned char c) {
  return c < 0x20 || c == 0x7f;
}

// Tab is the one control byte let through. Bytes from 0x80 up also pass, so a value need not be
// ASCII.
bool isValidValue(std::string_view value) {
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (isControlByte(byte) && byte != '\t') return false;
  }
  return true;
}

// An empty host passes, so a "Host:" line with no value counts as present and well formed.
bool isValidHost(std::string_view host) {
  for (char c : host) {
    if (!hostBytes[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Folds only A to Z, whatever the locale; other bytes must match exactly.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "HTTP/" digit "." digit.
bool parseVersion(std::string_view text, int& major, int& minor) {
  if (text.size() != 8 || text.substr(0, 5) != "HTTP/" || text[6] != '.') return false;
  if (text[5] < '0' || text[5] > '9' || text[7] < '0' || text[7] > '9') return false;
  major = text[5] - '0';
  minor = text[7] - '0';
  return true;
}

// Whether every "%" in a path starts an escape of two hexadecimal digits. The
// path is not decoded here: the router compares decoded segments itself.
bool hasSoundEscapes(std::string_view escaped) {
  // The search resumes three bytes on, past the whole escape: in "%2541" the "%25" is accepted and
  // "41" is then plain text.
  for (std::size_t i = escaped.find('%'); i != std::string_view::npos;
       i = escaped.find('%', i + 3)) {
    if (i + 2 >= escaped.size() || hexValue(escaped[i + 1]) < 0 || hexValue(escaped[i + 2]) < 0) {
      return false;
    }
  }
  return true;
}

// Splits an authority ("user@host:port") down to its host:port and checks it.
bool parseAuthority(std::string_view authority, std::string_view& host) {
  // The last "@" ends the user part, so "user@host:80" leaves "host:80".
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  for (char c : authority) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == ' ' || byte == '"' || byte == '<' || byte == '>' || byte == '\\' || byte == '^' ||
        byte == '`' || byte == '{' || byte == '|' || byte == '}') {
      return false;
    }
  }
  // A port after the last colon outside brackets must be all digits.
  const std::size_t closeBracket = authority.rfind(']');
  const std::size_t colon = authority.rfind(':');
  // Colons inside brackets belong to the address. In "[::1]" the last colon (2) is before the
  // bracket (4), so there is no port; in "[::1]:8080" the colon (5) is after it and "8080" is
  // checked. An empty port, as in "host:", passes.
  if (colon != std::string_view::npos &&
      (closeBracket == std::string_view::npos || colon > closeBracket)) {
    for (char c : authority.substr(colon + 1)) {
      if (c < '0' || c > '9') return false;
    }
  }
  host = authority;
  return true;
}

// The request target in origin form ("/path?query"), absolute form
// ("http://host/path?query"), authority form (CONNECT "host:port") or "*".
bool parseTarget(std::string_view target, bool connect, Request& request) {
  if (target.empty()) return false;
  for (char c : target) {
    if (isControlByte(static_cast<unsigned char>(c))) return false;
  }
  if (target == "*") {
    request.escapedPath = target;
    return true;
  }
  std::string_view rest = target;
  // A target starting with "/" is read as origin form below, even for CONNECT.
  if (rest.front() != '/') {
    if (connect) {
      // "host:port": there is no path.
      return parseAuthority(rest, request.host) && !request.host.empty();
    }
    // scheme ":" ...
    std::size_t i = 0;
    while (i < rest.size() && rest[i] != ':') {
      const char c = rest[i];
      const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
      // A scheme must start with a letter; digits, "+", "-" and "." are accepted from the second
      // byte on.
      if (!letter && !(i > 0 && other)) return false;
      ++i;
    }
    if (i == 0 || i == rest.size()) return false;
    rest.remove_prefix(i + 1);
    const std::size_t question = rest.find('?');
    if (question != std::string_view::npos) {
      request.query = rest.substr(question + 1);
      rest = rest.substr(0, question);
    }
    if (rest.substr(0, 2) == "//") {
      rest.remove_prefix(2);
      const std::size_t slash = rest.find('/');
      const std::string_view authority = rest.substr(0, slash);
      if (!parseAuthority(authority, request.host)) return false;
      // Without a slash the path is empty; calling substr with npos would throw.
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    } else if (rest.empty() || rest.front() != '/') {
      // An opaque target ("scheme:text") names no path.
      rest = std::string_view();
    }
    request.escapedPath = rest;
    return hasSoundEscapes(rest);
  }
  const std::size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    request.query = rest.substr(question + 1);
    rest = rest.substr(0, question);
  }
  request.escapedPath = rest;
  return hasSoundEscapes(rest);
}

bool parseContentLength(std::string_view text, std::uint64_t& length) {
  // Nineteen digits are as many as the int64 maximum has, and even nineteen nines fit in 64
  // unsigned bits, so the loop cannot overflow before the range check after it. Leading zeros
  // count towards the limit.
  if (text.empty() || text.size() > 19) return false;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
  length = value;
  return true;
}

// Takes the next line (without its line end) off the front of `rest`.
std::string_view takeLine(std::string_view& rest) {
  const std::size_t newline = rest.find('\n');
  std::string_view line = rest.substr(0, newline);
  // The last line may lack a line feed; then everything is consumed, which lets loops that run
  // until `rest` is empty finish.
  rest.remove_prefix(newline == std::string_view::npos ? rest.size() : newline + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

bool hasToken(std::string_view value, std::string_view token) {
  std::size_t start = 0;
  while (start < value.size()) {
    std::size_t end = start;
    // Each separator ends a piece, so "keep-alive, close" is compared as "keep-alive", an empty
    // piece and "close". Pieces must match whole: "closed" does not hold "close".
    while (end < value.size() && value[end] != ',' && value[end] != ' ' && value[end] != '\t') {
      ++end;
    }
    if (equalsIgnoringCase(value.substr(start, end - start), token)) return true;
    start = end + 1;
  }
  return false;
}

std::size_t findHeadEnd(std::string_view input, std::size_t& scanned) {
  const char* data = input.data();
  std::size_t position = scanned;
  while (position < input.size()) {
    const void* found = std::memchr(data + position, '\n', input.size() - position);
    if (found == nullptr) {
      scanned = input.size();
      return 0;
    }
    const std::size_t newline = static_cast<std::size_t>(static_cast<const char*>(found) - data);
    if (newline + 1 >= input.size()) {
      // The bytes that decide whether this line feed ends the head have not arrived, so the next
      // call must start at it again, not after it.
      scanned = newline;
      return 0;
    }
    if (data[newline + 1] == '\n') return newline + 2;
    if (data[newline + 1] == '\r') {
      if (newline + 2 >= input.size()) {
        scanned = newline;
        return 0;
      }
      // For "GET / HTTP/1.1\r\n\r\n" the first line feed is at 15 and the second at 17, so the
      // length returned is 18. A bare line feed is accepted as a line end too.
      if (data[newline + 2] == '\n') return newline + 3;
    }
    position = newline + 1;
  }
  scanned = position;
  return 0;
}

RequestError parseRequestHead(std::string_view head, ParsedRequest& out) {
  // Clears whatever an earlier head left in `out`, since the flags below are only ever set, not
  // cleared.
  out = ParsedRequest{};
  Request& request = out.request;
  std::string_view rest = head;

  // Request line: method SP target SP version.
  const std::string_view requestLine = takeLine(rest);
  const std::size_t firstSpace = requestLine.find(' ');
  if (firstSpace == std::string_view::npos) return RequestError::badRequest;
  // Any further space ends up in the version, which must be exactly eight bytes, so "GET /a b
  // HTTP/1.1" is refused.
  const std::size_t secondSpace = requestLine.find(' ', firstSpace + 1);
  if (secondSpace == std::string_view::npos) return RequestError::badRequest;
  request.method = requestLine.substr(0, firstSpace);
  request.target = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
  const std::string_view version = requestLine.substr(secondSpace + 1);
  if (!isToken(request.method)) return RequestError::badRequest;
  if (!parseVersion(version, request.versionMajor, request.versionMinor)) {
    return RequestError::badRequest;
  }
  const bool connect = request.method == "CONNECT";
  if (!parseTarget(request.target, connect, request)) {
    return RequestError::badRequest;
  }
  out.http2Preface = request.method == "PRI" && request.target == "*" && version == "HTTP/2.0";

  // Header lines. Problems with a name or value are answered only after the
  // checks that come first, so remember the first one and go on.
  RequestError headerProblem = RequestError::none;
  std::size_t hostCount = 0;
  std::string_view hostValue;
  std::size_t transferEncodingCount = 0;
  std::string_view transferEncoding;
  bool haveLength = false;
  bool lengthsDiffer = false;
  std::string_view lengthText;
  bool haveExpect = false;
  std::string_view expect;
  const std::string_view headerLines = rest;
  std::size_t headerLinesSize = headerLines.size();
  while (!rest.empty()) {
    const std::size_t lineStart = headerLines.size() - rest.size();
    const std::string_view line = takeLine(rest);
    if (line.empty()) {
      // Leaves the blank line out of the lines kept for HeaderLines, whose iterator expects a
      // colon in each line.
      headerLinesSize = lineStart;
      break;
    }
    // A line folded onto the previous one is obsolete and refused.
    if (line.front() == ' ' || line.front() == '\t') return RequestError::badRequest;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return RequestError::badRequest;
    const Header header{line.substr(0, colon), trimBlanks(line.substr(colon + 1))};
    if (headerProblem == RequestError::none) {
      if (!isToken(header.name)) {
        headerProblem = RequestError::invalidHeaderName;
      } else if (!isValidValue(header.value)) {
        headerProblem = RequestError::invalidHeaderValue;
      }
    }

    const std::string_view name = header.name;
    if (equalsIgnoringCase(name, "Host")) {
      if (hostCount++ == 0) hostValue = header.value;
    } else if (equalsIgnoringCase(name, "Connection")) {
      // Connection may appear on several lines; the flags add up over all of them, and both can be
      // set.
      if (hasToken(header.value, "close")) out.wantsClose = true;
      if (hasToken(header.value, "keep-alive")) out.wantsKeepAlive = true;
    } else if (equalsIgnoringCase(name, "Content-Length")) {
      // Repeated lengths are compared as text, so "5" twice is accepted but "5" and "05" differ.
      if (haveLength && header.value != lengthText) lengthsDiffer = true;
      if (!haveLength) lengthText = header.value;
      haveLength = true;
    } else if (equalsIgnoringCase(name, "Transfer-Encoding")) {
      if (transferEncodingCount++ == 0) transferEncoding = header.value;
    } else if (equalsIgnoringCase(name, "Expect")) {
      if (!haveExpect) expect = header.value;
      haveExpect = true;
    }
  }
  request.headers = HeaderLines(headerLines.substr(0, headerLinesSize));

  // Two Host lines are refused even when their values are equal.
  if (hostCount > 1) return RequestError::badRequest;

  // Framing of the body.
  out.ambiguousFraming = transferEncodingCount > 0 && (haveLength || !request.atLeast(1, 1));
  // Below 1.1 Transfer-Encoding does not frame the body; a Content-Length, if there is one, does.
  if (transferEncodingCount > 0 && request.atLeast(1, 1)) {
    if (transferEncodingCount != 1 || !equalsIgnoringCase(transferEncoding, "chunked")) {
      return RequestError::unsupportedTransferEncoding;
    }
    request.bodyKind = BodyKind::chunked;
  } else if (haveLength) {
    if (lengthsDiffer || !parseContentLength(lengthText, request.contentLength)) {
      return RequestError::badRequest;
    }
    request.bodyKind = BodyKind::declaredLength;
  }

  // The preface carries version 2.0, so it needs an exemption here and in the Host check that
  // follows.
  if (request.versionMajor != 1 && !out.http2Preface) return RequestError::unsupportedVersion;
  if (request.atLeast(1, 1) && hostCount == 0 && !connect && !out.http2Preface) {
    return RequestError::missingHost;
  }
  if (hostCount == 1 && !isValidHost(hostValue)) return RequestError::malformedHost;
  // Reported last: a 1.1 request with a bad header name and no Host gets missingHost.
  if (headerProblem != RequestError::none) return headerProblem;

  // The host of an absolute or CONNECT target takes precedence over the Host header.
  if (request.host.empty()) request.host = hostValue;
  if (out.http2Preface) {
    // The preface is answered and the connection ends there.
    out.wantsClose = true;
    // Drops any framing the header lines declared, so hasBody() is false for the preface.
    request.bodyKind = BodyKind::none;
  }
  if (haveExpect) {
    // Only the first Expect line was kept. An empty value sets neither flag.
    if (hasToken(expect, "100-continue")) {
      out.expectsContinue = true;
    } else if (!expect.empty()) {
      out.unmetExpectation = true;
    }
  }
  return RequestError::none;
}

}  // namespace mirabolte::http
