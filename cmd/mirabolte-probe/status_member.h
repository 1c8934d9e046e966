// Finds the "status" member of the health body, a JSON object, without
// building the object: members are stepped over until the key turns up.
#pragma once

#include <string_view>

#include "base/result.h"

namespace mirabolte::probe {

// The value of the top-level "status" member, which must be a string, as it
// is written between its quotation marks (escapes left as they are).
Result<std::string_view> statusMember(std::string_view jsonBody);

}  // namespace mirabolte::probe
