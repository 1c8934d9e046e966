#include "log/logger.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace mirabolte::logger {
namespace {

std::mutex& writeLock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

std::string formatLine(std::string_view message, std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char stamp[64];
  const int stampLength =
      std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                    local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string line;
  line.reserve(static_cast<size_t>(stampLength) + message.size() + 1);
  line.append(stamp, static_cast<size_t>(stampLength));
  line.append(message);
  if (!message.ends_with('\n')) line.push_back('\n');
  return line;
}

void loadLocalTimeZone() {
  // localtime_r keeps the zone that tzset read and looks no further.
  tzset();
}

void logLine(std::string_view message) {
  const std::string line = formatLine(message, std::time(nullptr));
  std::lock_guard<std::mutex> guard(writeLock());
  // One write in the normal case; the loop only finishes a short write. A
  // line that cannot go (its reader has gone) is dropped.
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t written = write(STDERR_FILENO, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    rest.remove_prefix(static_cast<size_t>(written));
  }
}

}  // namespace mirabolte::logger
