/*
 * Turns the kernel's somaxconn text and release string into a listen backlog, using 128 when the
 * text yields no usable number. Reading the system is kept apart from deciding, so the decision
 * rests on two strings alone.
 */
#include "net/backlog.h"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <string>

namespace mirabolte::net {
namespace {

constexpr int defaultBacklog = 128;
constexpr long unusableBacklog = 16'777'215;
// Kernels before 4.1 keep the backlog in 16 bits.
constexpr int oldKernelBacklogLimit = 65'535;

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Leading digits of `text` as a number; stops growing once past `ceiling`.
long leadingNumber(std::string_view& text, long ceiling) {
  long value = 0;
  while (!text.empty() && isDigit(text.front())) {
    // The test comes before the multiplication, so value never exceeds ten times the ceiling plus
    // 9; later digits are still removed, leaving text at the first non-digit.
    if (value <= ceiling) value = value * 10 + (text.front() - '0');
    text.remove_prefix(1);
  }
  return value;
}

bool isKernelBefore4_1(std::string_view release) {
  // An unreadable release counts as new, so no cap applies; a bare "4" counts as old.
  if (release.empty() || !isDigit(release.front())) return false;
  const long major = leadingNumber(release, 1000);
  if (major != 4) return major < 4;
  if (release.empty() || release.front() != '.') return true;
  release.remove_prefix(1);
  if (release.empty() || !isDigit(release.front())) return true;
  return leadingNumber(release, 1000) < 1;
}

}  // namespace

int listenBacklog(std::string_view somaxconnContents, std::string_view kernelRelease) {
  const size_t start = somaxconnContents.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return defaultBacklog;
  somaxconnContents.remove_prefix(start);
  const long value = leadingNumber(somaxconnContents, unusableBacklog);
  // Zero also covers text with no leading digit, such as "-1".
  if (value == 0 || value >= unusableBacklog) return defaultBacklog;
  // In 16 bits 65,536 would wrap to 0.
  if (value > oldKernelBacklogLimit && isKernelBefore4_1(kernelRelease)) {
    return oldKernelBacklogLimit;
  }
  return static_cast<int>(value);
}

int systemListenBacklog() {
  std::string contents;
  const int fd = open("/proc/sys/net/core/somaxconn", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char buffer[64];
    const ssize_t count = read(fd, buffer, sizeof buffer);
    if (count > 0) contents.assign(buffer, static_cast<size_t>(count));
    close(fd);
  }
  // Must outlive release, which points into it.
  utsname system{};
  const std::string_view release = uname(&system) == 0 ? system.release : "";
  return listenBacklog(contents, release);
}

}  // namespace mirabolte::net
