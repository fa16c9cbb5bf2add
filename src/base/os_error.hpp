#pragma once

#include <string>

namespace davuriderivo::base {

/// The system's description of an error number followed by " (os error N)".
std::string os_error_text(int error_number);

}  // namespace davuriderivo::base
