// The system's error texts in the lower-case wording the service prints, such
// as "address already in use" or "too many open files".
#pragma once

#include <string>

namespace mirabolte::net {

std::string systemErrorText(int errorNumber);

}  // namespace mirabolte::net
