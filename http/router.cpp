#include "http/router.h"

#include "http/path.h"

namespace mirabolte::http {
namespace {

// How much of an OPTIONS * body is read and dropped before answering; the
// server closes the connection after the answer when more follows.
constexpr std::uint64_t optionsBodyLimit = 4096;

constexpr char hexDigits[] = "0123456789abcdef";

void serveAsterisk(ResponseWriter& response, Request& request) {
  if (request.method == "OPTIONS") {
    response.setHeader("Content-Length", "0");
    if (request.hasBody()) request.discardBody(optionsBodyLimit);
    return;  // status 200, chosen by the framing
  }
  if (request.atLeast(1, 1)) response.setHeader("Connection", "close");
  response.writeHeader(400);
}

void writeHtmlEscaped(ResponseWriter& response, std::string_view text) {
  std::size_t runStart = 0;
  for (std::size_t index = 0; index < text.size(); ++index) {
    std::string_view entity;
    switch (text[index]) {
      case '&':
        entity = "&amp;";
        break;
      case '<':
        entity = "&lt;";
        break;
      case '>':
        entity = "&gt;";
        break;
      case '"':
        entity = "&#34;";
        break;
      case '\'':
        entity = "&#39;";
        break;
      default:
        continue;
    }
    response.write(text.substr(runStart, index - runStart));
    response.write(entity);
    runStart = index + 1;
  }
  response.write(text.substr(runStart));
}

// Redirects to `target` with 301. Bytes outside ASCII are escaped in Location,
// while the escapes the client sent stay as they were.
void redirect(ResponseWriter& response, const Request& request, std::string_view target) {
  std::string location;
  location.reserve(target.size());
  for (const char byte : target) {
    const auto value = static_cast<unsigned char>(byte);
    if (value < 0x80) {
      location.push_back(byte);
      continue;
    }
    location.push_back('%');
    location.push_back(hexDigits[value >> 4]);
    location.push_back(hexDigits[value & 0xF]);
  }
  response.setHeader("Location", location);
  const bool isGet = request.method == "GET";
  if (isGet || request.method == "HEAD") {
    response.setHeader("Content-Type", "text/html; charset=utf-8");
  }
  response.writeHeader(301);
  if (!isGet) return;
  response.write("<a href=\"");
  writeHtmlEscaped(response, target);
  response.write("\">Moved Permanently</a>.\n\n");
}

void notFound(ResponseWriter& response) {
  response.deleteHeader("Content-Length");
  response.setHeader("Content-Type", "text/plain; charset=utf-8");
  response.setHeader("X-Content-Type-Options", "nosniff");
  response.writeHeader(404);
  response.write("404 page not found\n");
}

// The next "/"-separated segment of `text` from `start`, and where it ends.
std::string_view segmentAt(std::string_view text, std::size_t start, std::size_t& end) {
  end = text.find('/', start);
  if (end == std::string_view::npos) end = text.size();
  return text.substr(start, end - start);
}

// Whether the escaped `path` has exactly the segments of `pattern`, each
// segment of the path compared in its decoded form.
bool matches(std::string_view pattern, std::string_view path) {
  if (pattern.empty() || pattern[0] != '/' || path.empty() || path[0] != '/') return false;
  std::size_t patternStart = 1;
  std::size_t pathStart = 1;
  for (;;) {
    std::size_t patternEnd = 0;
    std::size_t pathEnd = 0;
    const std::string_view patternSegment = segmentAt(pattern, patternStart, patternEnd);
    if (!segmentEquals(segmentAt(path, pathStart, pathEnd), patternSegment)) return false;
    const bool patternDone = patternEnd == pattern.size();
    const bool pathDone = pathEnd == path.size();
    if (patternDone || pathDone) return patternDone && pathDone;
    patternStart = patternEnd + 1;
    pathStart = pathEnd + 1;
  }
}

}  // namespace

void Router::handle(std::string_view pattern, HandlerFunction handler) {
  for (Route& route : routes_) {
    if (route.pattern == pattern) {
      route.handler = handler;
      return;
    }
  }
  routes_.push_back(Route{std::string(pattern), handler});
}

void Router::serve(ResponseWriter& response, Request& request) const {
  if (request.target == "*") {
    serveAsterisk(response, request);
    return;
  }
  const std::string_view path = request.escapedPath;
  // A tunnel's target is not a path to tidy.
  if (request.method != "CONNECT") {
    std::string scratch;
    const std::string_view cleaned = cleanPath(path, scratch);
    if (cleaned != path) {
      std::string target(cleaned);
      if (!request.query.empty()) {
        target.push_back('?');
        target.append(request.query);
      }
      redirect(response, request, target);
      return;
    }
  }
  HandlerFunction handler = nullptr;
  for (const Route& route : routes_) {
    if (matches(route.pattern, path)) {
      handler = route.handler;
      break;
    }
  }
  if (handler == nullptr) {
    notFound(response);
    return;
  }
  handler(response, request);
}

Router& defaultRouter() {
  static Router router;
  return router;
}

void serveDefaultRouter(ResponseWriter& response, Request& request) {
  defaultRouter().serve(response, request);
}

}  // namespace mirabolte::http
