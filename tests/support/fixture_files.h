// Files of a made-up system for units that read the system's files through a
// FileReader (the CPU and memory limits): path to contents.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "server/control_group.h"

namespace mirabolte::testing {

using FixtureFiles = std::map<std::string, std::string>;

// Reads from `files`, which must outlive the reader.
inline server::FileReader readerOf(const FixtureFiles& files) {
  return [&files](const std::string& path) -> std::optional<std::string> {
    const auto found = files.find(path);
    if (found == files.end()) return std::nullopt;
    return found->second;
  };
}

}  // namespace mirabolte::testing
