/*
 * Builds the 29-byte HTTP date by writing each field at its fixed offset, and reuses the cached
 * text until the clock shows another second.
 */
#include "http/date_cache.h"

#include <cstring>
#include <ctime>

namespace mirabolte::http {
namespace {

void putTwoDigits(char* out, int value) {
  out[0] = static_cast<char>('0' + value / 10);
  out[1] = static_cast<char>('0' + value % 10);
}

}  // namespace

void formatHttpDate(std::time_t when, char* out) {
  static constexpr char dayNames[] = "SunMonTueWedThuFriSat";
  static constexpr char monthNames[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  std::tm parts{};
  gmtime_r(&when, &parts);
  // Names are three letters each, so weekday 2 starts at offset 6: "Tue".
  std::memcpy(out, dayNames + 3 * parts.tm_wday, 3);
  std::memcpy(out + 3, ", ", 2);
  putTwoDigits(out + 5, parts.tm_mday);
  out[7] = ' ';
  std::memcpy(out + 8, monthNames + 3 * parts.tm_mon, 3);
  out[11] = ' ';
  const int year = parts.tm_year + 1900;
  putTwoDigits(out + 12, (year / 100) % 100);
  putTwoDigits(out + 14, year % 100);
  out[16] = ' ';
  putTwoDigits(out + 17, parts.tm_hour);
  out[19] = ':';
  putTwoDigits(out + 20, parts.tm_min);
  out[22] = ':';
  putTwoDigits(out + 23, parts.tm_sec);
  std::memcpy(out + 25, " GMT", 4);
}

std::string_view DateCache::now() {
  // time() is served from the vDSO: no system call on the hot path.
  const std::time_t second = std::time(nullptr);
  // The test is for a different second, not a later one, so a clock set back also reformats.
  if (second != formattedSecond_) {
    formatHttpDate(second, text_);
    formattedSecond_ = second;
  }
  // The view points into text_, has no terminating zero, and its bytes change when a later call
  // reformats.
  return {text_, sizeof text_};
}

}  // namespace mirabolte::http
