// Request path helpers for the router: the canonical form of a path and the
// percent-decoding of one path segment. Pure functions; none allocates when
// the caller's string already has room.
#pragma once

#include <string>
#include <string_view>

namespace mirabolte::http {

// Whether cleanPath would return `path` unchanged.
bool isCleanPath(std::string_view path);

// The canonical form of `path`: "" becomes "/", a leading "/" is added when
// missing, runs of "/" become one, "." segments go, ".." removes the segment
// before it (never rising above the root), and a trailing "/" is kept unless
// the result is "/". Returns `path` itself when it is already clean, else the
// cleaned text written into `scratch`.
std::string_view cleanPath(std::string_view path, std::string& scratch);

// Percent-decodes one path segment into `out`. False, with `out` unspecified,
// when a "%" is not followed by two hexadecimal digits.
bool decodeSegment(std::string_view segment, std::string& out);

// Whether `segment` decodes to `text`; a segment that does not decode is
// compared as it is. Builds nothing.
bool segmentEquals(std::string_view segment, std::string_view text);

}  // namespace mirabolte::http
