#pragma once

#include <string>
#include <string_view>

namespace davuriderivo::base {

/// The system's description of an error number followed by " (os error N)".
std::string os_error_text(int error_number);

/// "Cannot read the {what} {path}: {os_error_text}": the one form of a read failure of a file the
/// user named or the program reads for them, naming the file and what it was read as.
std::string file_read_error_text(std::string_view what, std::string_view path, int error_number);

}  // namespace davuriderivo::base
