// Version: the version text this build reports, fixed when it is built.
#pragma once

#include <string_view>

namespace mirabolte {

extern const std::string_view Version;

}  // namespace mirabolte
