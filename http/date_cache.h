// DateCache: the current time as an HTTP date ("Tue, 15 Dec 2026 16:49:26 GMT"),
// formatted at most once a second. Each loop keeps its own, so no locking.
#pragma once

#include <ctime>
#include <string_view>

namespace mirabolte::http {

// Formats `when` (UTC) into exactly 29 bytes at `out`.
void formatHttpDate(std::time_t when, char* out);

class DateCache {
 public:
  // The date for the current second.
  std::string_view now();

 private:
  std::time_t formattedSecond_ = -1;
  char text_[29] = {};
};

}  // namespace mirabolte::http
