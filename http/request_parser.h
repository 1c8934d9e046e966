// Request head parsing: a pure function over the bytes of one request head,
// returning views into them. Finding where a head ends is separate and
// resumable, so a head that arrives a byte at a time is scanned once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/request.h"

namespace mirabolte::http {

// Why a request head was refused. Each has its own answer from the server.
enum class RequestError : std::uint8_t {
  none,
  badRequest,                   // malformed line, method, target, version, Host count, length
  missingHost,                  // version 1.1 or later without Host
  malformedHost,                // Host value holds a byte a host cannot hold
  invalidHeaderName,            // a name byte that is not a token byte
  invalidHeaderValue,           // a control byte in a value
  unsupportedVersion,           // major version other than 1
  unsupportedTransferEncoding,  // anything but a single "chunked" from 1.1 on
};

struct ParsedRequest {
  Request request;
  bool wantsClose = false;        // Connection holds "close" (or the preface form)
  bool wantsKeepAlive = false;    // Connection holds "keep-alive"
  bool expectsContinue = false;   // Expect holds "100-continue"
  bool unmetExpectation = false;  // Expect holds something else
  bool http2Preface = false;      // "PRI * HTTP/2.0"
  // Transfer-Encoding beside Content-Length, or on a version below 1.1: a
  // proxy in front may have found the body's end elsewhere than we do, so
  // nothing after this request can be trusted to be the next one.
  bool ambiguousFraming = false;
};

// Length of the head at the start of `input` through the blank line that ends
// it, or 0 while it is incomplete. `scanned` carries the search position from
// one call to the next for the same head; start it at 0.
std::size_t findHeadEnd(std::string_view input, std::size_t& scanned);

// Parses a complete head into views of it.
RequestError parseRequestHead(std::string_view head, ParsedRequest& out);

// Whether a comma/space/tab separated header value holds `token`, ignoring case.
bool hasToken(std::string_view value, std::string_view token);

}  // namespace mirabolte::http
