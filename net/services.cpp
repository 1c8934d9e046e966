/*
 * Builds a table of TCP service names and looks ports up in it. Services text is taken line by
 * line, stripped of comments and split into fields; a line with a usable TCP port then writes its
 * name and aliases over the built-in entries. The system's table is made on first use and shared
 * read-only afterwards. A services file that cannot be opened reads as empty text, which leaves
 * just the built-in entries.
 */
#include "net/services.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <vector>

namespace mirabolte::net {
namespace {

constexpr size_t longestServiceName = 25;

// Known even where the system has no services file, as in a bare container.
ServiceTable builtInServices() {
  return {{"ftp", 21},    {"ftps", 990},  {"gopher", 70},       {"http", 80},  {"https", 443},
          {"imap2", 143}, {"imap3", 220}, {"imaps", 993},       {"pop3", 110}, {"pop3s", 995},
          {"smtp", 25},   {"ssh", 22},    {"submissions", 465}, {"telnet", 23}};
}

bool isFieldSeparator(char c) {
  return c == ' ' || c == '\t' || c == '\r';
}

// The whitespace-separated fields of one line.
std::vector<std::string_view> fieldsOf(std::string_view line) {
  // The views point into the caller's text and are valid only as long as it is.
  std::vector<std::string_view> fields;
  size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && isFieldSeparator(line[at])) ++at;
    const size_t start = at;
    while (at < line.size() && !isFieldSeparator(line[at])) ++at;
    // Trailing separators leave start at the end of the line, and this check keeps them from
    // adding an empty field.
    if (at > start) fields.push_back(line.substr(start, at - start));
  }
  return fields;
}

// "80/tcp" gives 80; a port of another protocol, or a malformed one, nothing.
std::optional<std::uint16_t> tcpPort(std::string_view portAndProtocol) {
  const size_t slash = portAndProtocol.find('/');
  if (slash == std::string_view::npos || portAndProtocol.substr(slash + 1) != "tcp") {
    return std::nullopt;
  }
  const std::string_view digits = portAndProtocol.substr(0, slash);
  unsigned value = 0;
  // Parsing stops without an error at the first non-digit, so "80x" is caught by comparing end,
  // while 70000 fits an unsigned and is caught by the range check.
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || digits.front() == '+' || error != std::errc() ||
      end != digits.data() + digits.size() || value == 0 || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::string readWholeFile(const char* path) {
  std::string contents;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return contents;
  char buffer[16384];
  for (;;) {
    const ssize_t count = read(fd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    // End of file and a read error both stop here, keeping what was read so far.
    if (count <= 0) break;
    contents.append(buffer, static_cast<size_t>(count));
  }
  close(fd);
  return contents;
}

}  // namespace

ServiceTable parseServices(std::string_view servicesText) {
  ServiceTable services = builtInServices();
  while (!servicesText.empty()) {
    // Without a newline find gives npos, so both steps are clamped: for a last line "ssh 22/tcp",
    // lineEnd is 10 and 10 characters are removed, not 11.
    const size_t lineEnd = std::min(servicesText.find('\n'), servicesText.size());
    std::string_view line = servicesText.substr(0, lineEnd);
    servicesText.remove_prefix(std::min(lineEnd + 1, servicesText.size()));
    line = line.substr(0, std::min(line.find('#'), line.size()));

    const std::vector<std::string_view> fields = fieldsOf(line);
    if (fields.size() < 2) continue;
    const std::optional<std::uint16_t> port = tcpPort(fields[1]);
    if (!port) continue;
    // Later lines win: "http 8080/tcp www" changes http from 80 to 8080 and gives www the same
    // port.
    services.insert_or_assign(std::string(fields[0]), *port);
    for (size_t alias = 2; alias < fields.size(); ++alias) {
      services.insert_or_assign(std::string(fields[alias]), *port);
    }
  }
  return services;
}

const ServiceTable& systemServices() {
  static const ServiceTable services = parseServices(readWholeFile("/etc/services"));
  return services;
}

std::optional<std::uint16_t> lookupService(const ServiceTable& services, std::string_view name) {
  if (name.size() > longestServiceName) return std::nullopt;
  std::string lowered(name);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const auto found = services.find(lowered);
  if (found == services.end()) return std::nullopt;
  return found->second;
}

}  // namespace mirabolte::net
