// The standard logger: one line per message on standard error, stamped with
// the local date and time ("2026/12/15 16:49:26 message"), written whole in
// one write under a lock so lines from different threads never interleave.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace mirabolte::logger {

void logLine(std::string_view message);

// Reads the local time zone (TZ, else /etc/localtime) now rather than at the
// first line: a line written months later, after the service has given up the
// filesystem or run out of descriptors, still carries the local time.
void loadLocalTimeZone();

// The line logLine writes for `message` at time `when`: stamp, space,
// message, and a line end unless the message already ends in one.
std::string formatLine(std::string_view message, std::time_t when);

}  // namespace mirabolte::logger
