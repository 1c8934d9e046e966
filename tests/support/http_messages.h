// Requests and expected answers shared by the session table and the wire
// tests. Expected answers hold "<date>" where the Date value stands, as
// maskDate() writes it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "cmd/mirabolte/version.h"

namespace mirabolte::testing {

// The most a request line and headers may take.
inline constexpr std::size_t requestHeadLimit = 1048576 + 4096;

inline const std::string getHealth11 = "GET /healthz HTTP/1.1\r\nHost: a\r\n\r\n";

inline std::string postHealth11(std::string_view headers, std::string_view body = {}) {
  return "POST /healthz HTTP/1.1\r\nHost: a\r\n" + std::string(headers) + "\r\n" +
         std::string(body);
}

// An unfinished GET head of exactly `size` bytes: one long header line.
inline std::string openHeadOfSize(std::size_t size) {
  const std::string start = "GET /healthz HTTP/1.1\r\nHost: a\r\nX-Fill: ";
  return start + std::string(size - start.size(), 'f');
}

// A complete GET head of exactly `size` bytes.
inline std::string headOfSize(std::size_t size) {
  return openHeadOfSize(size - 4) + "\r\n\r\n";
}

inline std::string healthBody() {
  return R"({"service":"mirabolte","status":"ok","version":")" + std::string(Version) + "\"}\n";
}

// The health answer with the status line of `protocol`, and the Connection
// header the persistence rules add, if any.
inline std::string healthAnswer(std::string_view protocol, std::string_view connection = {},
                                bool withBody = true) {
  std::string answer = std::string(protocol) +
                       " 200 OK\r\nContent-Type: application/json\r\nDate: <date>\r\n"
                       "Content-Length: " +
                       std::to_string(healthBody().size()) + "\r\n";
  if (!connection.empty()) answer += "Connection: " + std::string(connection) + "\r\n";
  answer += "\r\n";
  if (withBody) answer += healthBody();
  return answer;
}

inline const std::string notFoundAnswer11 =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "X-Content-Type-Options: nosniff\r\nDate: <date>\r\nContent-Length: 19\r\n\r\n"
    "404 page not found\n";

// The server's own refusals: `text` is both the reason and the body.
inline std::string refusal(std::string_view text) {
  return "HTTP/1.1 " + std::string(text) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
         std::string(text);
}

inline const std::string headTooLargeAnswer =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
    "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large";
inline const std::string unsupportedEncodingAnswer =
    "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\nUnsupported transfer encoding";

}  // namespace mirabolte::testing
