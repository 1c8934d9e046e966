// Path check: path cleaning, percent-decoding of segments, and dispatch by
// the default router of a request whose target comes from the input.
//
// The first byte picks the method; the rest is the request target.
//   - Cleaning gives a clean path (a leading "/", no empty inner segment, no
//     "." or ".."), at most one byte longer, and leaves a clean path alone.
//   - A segment that decodes is equal to what it decodes to; one that does
//     not is equal to itself.
//   - A request line with this target that the parser takes is dispatched:
//     the status is one the router gives; a redirect's Location is printable
//     ASCII and leads to a target that is not redirected again; the redirect
//     page cannot be broken out of; a path that decodes to "/healthz" and
//     needs no cleaning gets the health answer; 404 has its fixed body.
//
// Shared by the fuzzer and by the test that replays saved inputs; returns ""
// when all holds, else what broke.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/health_endpoint.h"
#include "http/path.h"
#include "http/request_parser.h"
#include "http/router.h"

namespace mirabolte::fuzz {

std::string checkPath(std::string_view data);

namespace path_detail {

inline std::vector<std::string_view> segmentsOf(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    segments.push_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) return segments;
    start = slash + 1;
  }
}

inline std::string checkCleaning(std::string_view path) {
  std::string scratch;
  const std::string_view cleaned = http::cleanPath(path, scratch);
  if (cleaned.empty() || cleaned[0] != '/') return "a cleaned path without its leading slash";
  if (cleaned.size() > path.size() + 1) return "cleaning grew the path by more than a slash";
  const std::vector<std::string_view> segments = segmentsOf(cleaned.substr(1));
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const bool last = i + 1 == segments.size();
    if ((segments[i].empty() && !last) || segments[i] == "." || segments[i] == "..") {
      return "cleaning left a segment to clean: " + std::string(cleaned);
    }
  }
  if (!http::isCleanPath(cleaned)) return "a cleaned path that is not clean";
  std::string again;
  if (http::cleanPath(cleaned, again) != cleaned) return "cleaning a cleaned path changed it";
  if (http::isCleanPath(path) && cleaned != path) return "cleaning changed a clean path";
  for (const std::string_view segment : segmentsOf(path)) {
    std::string decoded;
    if (http::decodeSegment(segment, decoded)) {
      if (!http::segmentEquals(segment, decoded)) return "a segment unequal to its decoding";
      if (decoded.size() > segment.size()) return "decoding grew a segment";
    } else if (!http::segmentEquals(segment, segment)) {
      return "a segment that does not decode is unequal to itself";
    }
  }
  return "";
}

struct Dispatched {
  bool parsed = false;
  http::Request request;
  http::ResponseWriter response;
  std::string head;
};

inline void dispatch(std::string_view method, std::string_view target, Dispatched& out) {
  out.head = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: h\r\n\r\n";
  http::ParsedRequest parsed;
  out.parsed = http::parseRequestHead(out.head, parsed) == http::RequestError::none;
  if (!out.parsed) return;
  out.request = parsed.request;
  http::serveDefaultRouter(out.response, out.request);
}

inline std::string checkDispatch(std::string_view method, std::string_view target) {
  Dispatched first;
  dispatch(method, target, first);
  if (!first.parsed) return "";
  const http::ResponseWriter& response = first.response;
  const int status = response.statusChosen() ? response.status() : 200;
  const bool tunnel = method == "CONNECT";
  switch (status) {
    case 200:
    case 400:
    case 404:
      break;
    case 301: {
      if (tunnel) return "a CONNECT target was redirected";
      const std::optional<std::string_view> location = response.header("Location");
      if (!location || location->empty() || (*location)[0] != '/') {
        return "a redirect without a path in Location";
      }
      for (const char c : *location) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x21 || byte > 0x7e) return "a Location byte that is not printable ASCII";
      }
      if (method == "GET") {
        const std::string_view body = response.body();
        const std::string_view open = "<a href=\"";
        const std::string_view close = "\">Moved Permanently</a>.\n\n";
        if (body.substr(0, open.size()) != open || body.size() < open.size() + close.size() ||
            body.substr(body.size() - close.size()) != close) {
          return "a redirect page of another shape";
        }
        const std::string_view link =
            body.substr(open.size(), body.size() - open.size() - close.size());
        if (link.find_first_of("\"<>'") != std::string_view::npos) {
          return "the target breaks out of the redirect page's link";
        }
      } else if (!response.body().empty()) {
        return "a redirect body for " + std::string(method);
      }
      Dispatched second;
      dispatch(method, *location, second);
      if (!second.parsed) return "the parser refuses the redirect's own Location";
      if (second.response.status() == 301) {
        return "redirected twice: " + std::string(target) + " then " + std::string(*location);
      }
      break;
    }
    default:
      return "an unexpected status " + std::to_string(status);
  }
  const std::string_view path = first.request.escapedPath;
  std::string scratch;
  const bool clean = tunnel || http::cleanPath(path, scratch) == path;
  std::string decoded;
  if (target != "*" && clean && http::decodeSegment(path, decoded) && decoded == "/healthz" &&
      status != 200) {
    return "a path that decodes to /healthz got " + std::to_string(status);
  }
  if (status == 200 && target != "*" && response.body() != expectedHealthBody()) {
    return "a 200 answer without the health body";
  }
  if (status == 404 && response.body() != "404 page not found\n") {
    return "a 404 without its fixed body";
  }
  return "";
}

}  // namespace path_detail

inline std::string checkPath(std::string_view data) {
  using namespace path_detail;
  if (data.empty()) return "";
  static constexpr std::string_view methods[] = {"GET",     "HEAD",   "POST", "CONNECT",
                                                 "OPTIONS", "DELETE", "PRI",  "get"};
  registerHealthEndpoint();
  const std::string_view method = methods[static_cast<unsigned char>(data[0]) % 8];
  const std::string_view target = data.substr(1);
  std::string_view path = target.substr(0, target.find('?'));
  if (std::string problem = checkCleaning(path); !problem.empty()) return problem;
  return checkDispatch(method, target);
}

}  // namespace mirabolte::fuzz
