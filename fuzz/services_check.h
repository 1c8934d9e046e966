// Services check: the services-file parser, given any text as the file.
//   - The built-in names stay, whatever the text overrides.
//   - Every entry has a port from 1 to 65535 and a name without blanks,
//     line breaks or "#".
//   - Lookup finds every entry whose name is 25 bytes or shorter and has no
//     capital letters, and finds nothing longer.
//   - A well-formed line added at the end adds its names, and a comment line
//     changes nothing.
//
// Shared by the fuzzer and by the test that replays saved inputs; returns ""
// when all holds, else what broke.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/services.h"

namespace mirabolte::fuzz {

inline std::string checkServices(std::string_view text) {
  const net::ServiceTable table = net::parseServices(text);
  for (const char* builtIn : {"ftp", "ftps", "gopher", "http", "https", "imap2", "imap3", "imaps",
                              "pop3", "pop3s", "smtp", "ssh", "submissions", "telnet"}) {
    if (!table.contains(builtIn)) return "the built-in name " + std::string(builtIn) + " is gone";
  }
  for (const auto& [name, port] : table) {
    if (port == 0) return "an entry with port 0: " + name;
    if (name.empty() || name.find_first_of(" \t\r\n#") != std::string::npos) {
      return "an entry with a malformed name: " + name;
    }
    const std::optional<std::uint16_t> found = net::lookupService(table, name);
    const bool lookable =
        name.size() <= 25 && name.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string::npos;
    if (lookable && found != port) return "lookup misses the entry " + name;
    if (name.size() > 25 && found) return "lookup finds a name longer than 25 bytes: " + name;
  }

  const net::ServiceTable added =
      net::parseServices(std::string(text) + "\nfuzz-added 4321/tcp fuzz-alias\n");
  if (added.size() < table.size() || !added.contains("fuzz-added") ||
      added.at("fuzz-added") != 4321 || added.at("fuzz-alias") != 4321) {
    return "a line added at the end was not taken";
  }
  if (net::parseServices(std::string(text) + "\n# fuzz-comment 99/tcp\n") != table) {
    return "a comment line changed the table";
  }
  return "";
}

}  // namespace mirabolte::fuzz
